// Opens panes of one conversation holding 10,000 messages (or the count given
// as the first argument) against a real server, and reports resident memory,
// the time to show, and frame times while scrolling through the whole list.
//
//   HOLLOWMERE_SERVER_BIN=... bench_channel_pane [messages] [panes]
// Run under Xvfb for the GPU backend, or with QT_QPA_PLATFORM=offscreen
// QT_QUICK_BACKEND=software for the software one.

#include "bench_support.h"
#include "test_support.h"

#include "channel_pane.h"

#include <QElapsedTimer>
#include <QFile>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QUuid>
#include <QtQml/qqmlextensionplugin.h>

#include <algorithm>
#include <cstdio>
#include <vector>

// Links the Workspace QML module in statically so the inline component can import it.
Q_IMPORT_QML_PLUGIN(Hollowmere_WorkspacePlugin)

using namespace hollowmere;
using namespace hollowmere::bench;
using namespace hollowmere::test;

namespace {

// Posts messages first, first + step, … up to `count`, awaiting each post before sending the next.
// Every seventh index (i % 7 == 0) gets a long text that wraps. Each post has a fresh UUID as its
// clientId.
QCoro::Task<> fillSome(ChatApi* api, int first, int count, int step) {
  for (int i = first; i < count; i += step) {
    const QString body = (i % 7 == 0)
                             ? QStringLiteral(
                                   "Message %1 with a longer text that wraps over more than one line in a pane of "
                                   "ordinary width, as real conversations do now and then.")
                                   .arg(i)
                             : QStringLiteral("Message %1").arg(i);
    const QJsonObject payload{{QStringLiteral("body"), body},
                              {QStringLiteral("clientId"), QUuid::createUuid().toString(QUuid::WithoutBraces)}};
    const QString path = QStringLiteral("/api/channels/general/messages");
    const QString method = QStringLiteral("POST");
    co_await api->request(path, method, payload);
  }
}

// Several posts in flight at once: the server answers each after its write.
QCoro::Task<> fill(ChatApi* api, int count) {
  // The eight lanes interleave indexes: lane 0 posts 0, 8, 16 …, lane 1 posts 1, 9 …. With 10,000
  // messages each lane posts 1,250.
  constexpr int lanes = 8;
  std::vector<QCoro::Task<>> running;
  for (int lane = 0; lane < lanes; ++lane) running.push_back(fillSome(api, lane, count, lanes));
  for (auto& task : running) co_await std::move(task);
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  // Line buffering, so each result line appears as soon as it is printed even when output goes to
  // a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int messages = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int paneCount = argc > 2 ? std::atoi(argv[2]) : 5;
#ifdef HOLLOWMERE_SERVER_BIN
  // The compiled-in path is used only when the environment does not already name a server.
  if (qEnvironmentVariableIsEmpty("HOLLOWMERE_SERVER_BIN")) qputenv("HOLLOWMERE_SERVER_BIN", HOLLOWMERE_SERVER_BIN);
#endif
  ServerFixture server;
  if (!server.start()) {
    std::fprintf(stderr, "server did not start\n");
    return 1;
  }
  // Each state has its own store, so what one has cached does not show up in the other.
  MemoryStore myStore, partnerStore;
  auto me = testModeState(server, myStore);
  auto partner = testModeState(server, partnerStore);
  // The partner writes from another conversation, so its own state does not
  // hold the ten thousand messages it posts; "me" signs in afterwards.
  if (!signIn(*partner, true) || run(partner->selectChannel(QStringLiteral("ideas"))).error) {
    std::fprintf(stderr, "sign-in failed\n");
    return 1;
  }
  QElapsedTimer clock;
  clock.start();
  // The fill may take up to 30 minutes (30 × 60 × 1000 ms).
  const auto filled = run(fill(partner->api(), messages), 30 * 60 * 1000);
  if (filled.error) {
    std::fprintf(stderr, "fill failed: %s\n", qPrintable(filled.errorText()));
    return 1;
  }
  std::printf("posted %d messages in %.1f s\n", messages, clock.elapsed() / 1000.0);
  if (!signIn(*me, false)) {
    std::fprintf(stderr, "sign-in failed\n");
    return 1;
  }
  // A short settle before the baseline memory sample.
  QTest::qWait(500);
  std::printf("RSS before panes: %.1f MiB (anonymous %.1f MiB)\n", residentMiB(), anonymousMiB());

  QQmlEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/"));
  QQuickWindow window;
  window.resize(420, 800);
  window.show();
  QQmlComponent component(&engine);
  // One inline component, instantiated once per pane.
  component.setData("import QtQuick\nimport Hollowmere.Workspace\nChannelPane {}", QUrl());
  const QJsonObject general{{QStringLiteral("id"), QStringLiteral("general")},
                            {QStringLiteral("name"), QStringLiteral("general")}};

  QList<QQuickItem*> panes;
  // For each pane: create it active, attach and size it, wait up to 20 s for the newest page, then
  // load older pages until none remain. It prints the time to the first page, the time to the full
  // history, and memory at that point.
  for (int p = 0; p < paneCount; ++p) {
    clock.restart();
    QObject* made = component.createWithInitialProperties({{QStringLiteral("workspace"), QVariant::fromValue(me.get())},
                                                           {QStringLiteral("channel"), general},
                                                           {QStringLiteral("active"), true}});
    auto* pane = qobject_cast<QQuickItem*>(made);
    if (!pane) {
      std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
      return 1;
    }
    // setParentItem sets only the visual parent, not QObject ownership. That is why main deletes
    // the panes itself at the end.
    pane->setParentItem(window.contentItem());
    pane->setSize(QSizeF(420, 800));
    // Only the first pane is visible, so only it draws while scrolling. The hidden panes still
    // hold their messages for the memory figures.
    pane->setVisible(p == 0);
    auto* state = pane->property("paneState").value<ChannelPaneState*>();
    (void)QTest::qWaitFor([&] { return state->messages()->count() > 0; }, 20000);
    const qint64 firstPage = clock.elapsed();
    while (state->hasOlder()) {
      const int before = state->messages()->count();
      state->loadOlderNow();
      (void)QTest::qWaitFor([&] { return state->messages()->count() > before || !state->hasOlder(); }, 20000);
    }
    QTest::qWait(50);
    std::printf(
        "pane %d: newest page shown after %lld ms, all %d messages after %lld ms; RSS %.1f MiB (anonymous %.1f MiB)\n",
        p + 1, firstPage, state->messages()->count(), clock.elapsed(), residentMiB(), anonymousMiB());
    panes.append(pane);
  }

  // Scroll the first pane from the newest to the oldest message, 40 px a frame.
  QQuickItem* list = panes.first()->findChild<QQuickItem*>(QStringLiteral("messageList"));
  QList<qint64> frames;
  QElapsedTimer frameClock;
  // A frame time is the gap between two consecutive swaps. When the clock is invalid, the next
  // swap only restarts it and records nothing.
  QObject::connect(&window, &QQuickWindow::frameSwapped, &window, [&] {
    if (frameClock.isValid()) frames.append(frameClock.nsecsElapsed());
    frameClock.restart();
  });
  clock.restart();
  // Scrolls from the current position up to originY in 40 px steps. It stops within 1 px of the
  // top, or after 600,000 ms (10 minutes).
  const double top = list->property("originY").toDouble();
  while (list->property("contentY").toDouble() > top + 1 && clock.elapsed() < 600000) {
    list->setProperty("contentY", std::max(top, list->property("contentY").toDouble() - 40));
    window.update();
    // A step that changes nothing draws no frame: the wait for it is no frame time.
    if (!QTest::qWaitFor([&, n = frames.size()] { return frames.size() > n; }, 1000)) frameClock.invalidate();
  }
  // After sorting, the median is index n / 2 and p99 is floor(0.99 n): 1000 frames gives index
  // 990. The "over 16 ms" count compares against 16,000,000 ns.
  std::sort(frames.begin(), frames.end());
  if (!frames.isEmpty()) {
    const auto ms = [](qint64 ns) { return ns / 1e6; };
    std::printf("scrolled in %lld ms, %lld frames: median %.2f ms, p99 %.2f ms, max %.2f ms, over 16 ms: %lld\n",
                clock.elapsed(), qint64(frames.size()), ms(frames[frames.size() / 2]),
                ms(frames[qsizetype(frames.size() * 0.99)]), ms(frames.last()),
                qint64(std::count_if(frames.begin(), frames.end(), [](qint64 f) { return f > 16000000; })));
  }
  std::printf("RSS at the end: %.1f MiB (anonymous %.1f MiB) with %d panes\n", residentMiB(), anonymousMiB(),
              paneCount);
  // The panes are deleted here, while the engine and window they depend on still exist.
  qDeleteAll(panes);
  return 0;
}
