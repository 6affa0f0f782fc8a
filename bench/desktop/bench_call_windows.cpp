// The call windows on loopback through the real server and its media worker:
// the time from opening the replay dialog of a ready call to its first
// picture on screen, and the GUI thread's time per displayed picture while
// the call window shows a 720p call (both tiles live).
#include "call_test_support.h"
#include "call_window_support.h"

#include "calls/call_replay_dialog.h"
#include "calls/video_frame_item.h"

#include <QGuiApplication>
#include <QElapsedTimer>
#include <QtQml/qqmlextensionplugin.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

// Links the QML modules in statically so the "qrc:/" import path can resolve them.
Q_IMPORT_QML_PLUGIN(Hollowmere_WorkspacePlugin)
Q_IMPORT_QML_PLUGIN(Hollowmere_CallsPlugin)

using namespace hollowmere;
using namespace hollowmere::test;

namespace {

// CPU time of the calling thread in ms. main calls it on the GUI thread, so it measures that
// thread alone.
double threadCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// Sorts a copy and prints nothing for an empty list. The median is the upper middle element, so
// with 4 values it is index 2.
void report(const char* what, std::vector<double> values) {
  std::sort(values.begin(), values.end());
  if (values.empty()) return;
  std::printf("%s: median %.0f ms, min %.0f ms, max %.0f ms (%zu runs)\n", what, values[values.size() / 2],
              values.front(), values.back(), values.size());
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication application(argc, argv);
  const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
  const int seconds = argc > 2 ? std::max(1, atoi(argv[2])) : 10;
  qputenv("HOLLOWMERE_SERVER_BIN", HOLLOWMERE_SERVER_BIN);
  qputenv("HOLLOWMERE_FAKE_MEDIA", "1");
  qputenv("HOLLOWMERE_ICE_LOCAL_ADDRESSES", "127.0.0.1");
  QTemporaryDir pending;
  ServerFixture server;
  // Recording needs the media worker. callRecordingEnabled() is checked so a missing worker is
  // reported as a setup failure.
  server.mediaWorker = true;
  CallSide me, partner;
  if (!server.start() || !me.open(server, false, pending.path()) || !partner.open(server, true, pending.path()) ||
      !me.chat->callRecordingEnabled()) {
    std::fprintf(stderr, "could not start the server with its media worker, or sign in\n");
    return 1;
  }
  QQmlEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/"));
  const QVariant chat = QVariant::fromValue(me.chat.get());

  // A recorded call of about five seconds.
  if (run(me.calls->start()).error || !waitFor([&] { return partner.calls->incoming(); }) ||
      run(partner.calls->answer(true)).error ||
      !waitFor([&] { return me.calls->recording() && partner.calls->recording(); }, 15000)) {
    std::fprintf(stderr, "the recorded call did not start\n");
    return 1;
  }
  // About five seconds of recorded call.
  QTest::qWait(5000);
  // The id is read before hanging up, so the replay can still be looked up afterwards.
  const QString id = me.callId();
  run(me.calls->hangUp());
  // Waits up to 60 s for the server to report the replay ready.
  if (!waitFor(
          [&] {
            return me.request(QStringLiteral("/api/calls/") + id).value(QStringLiteral("replay_status")) ==
                   QJsonValue(QStringLiteral("ready"));
          },
          60000)) {
    std::fprintf(stderr, "the replay did not become ready\n");
    return 1;
  }

  std::vector<double> firstPicture;
  for (int i = 0; i < runs; ++i) {
    // A fresh dialog window for each run, so every measurement starts cold.
    DialogWindow view;
    QElapsedTimer clock;
    clock.start();
    QObject* dialog =
        view.open(engine, "CallReplayDialog", {{QStringLiteral("chat"), chat}, {QStringLiteral("callId"), id}});
    if (!dialog) return 1;
    bool drawn = false;
    VideoFrameItem* video = nullptr;
    QObject::connect(&view.window, &QQuickWindow::frameSwapped, &view.window, [&] {
      // Looks up the item on each swap until it is found, because it may not exist yet when the
      // first frames are drawn. After that the pointer is reused.
      video = video ? video : qobject_cast<VideoFrameItem*>(view.find(QStringLiteral("replayVideo")));
      // Once set, `drawn` stays true. A picture counts as shown when a swap happens after the
      // video item has taken at least one frame.
      drawn = drawn || (video && video->framesTaken() > 0);
    });
    if (!waitFor([&] { return drawn; }, 10000)) {
      std::fprintf(stderr, "no picture\n");
      return 1;
    }
    firstPicture.push_back(double(clock.elapsed()));
    QMetaObject::invokeMethod(dialog, "close");
    // 300 ms for the closed dialog to go away before the next run.
    QTest::qWait(300);
  }
  report("replay dialog opened to its first picture on screen", firstPicture);

  // A 720p call shown in the call window.
  if (run(me.calls->start()).error || !waitFor([&] { return partner.calls->incoming(); }) ||
      run(partner.calls->answer(true)).error ||
      !waitFor([&] { return me.calls->mediaConnected() && me.calls->remoteFrames() > 10; }, 15000)) {
    std::fprintf(stderr, "the call did not connect\n");
    return 1;
  }
  DialogWindow view;
  // A 1280×1000 window fits both tiles. A null result ends the program with 1.
  if (!view.open(engine, "VideoCallDialog",
                 {{QStringLiteral("chat"), chat}, {QStringLiteral("calls"), QVariant::fromValue(me.calls.get())}},
                 QSize(1280, 1000)))
    return 1;
  // One second for the window to settle before measuring.
  QTest::qWait(1000);
  auto* own = qobject_cast<VideoFrameItem*>(view.find(QStringLiteral("ownVideo")));
  auto* remote = qobject_cast<VideoFrameItem*>(view.find(QStringLiteral("partnerVideo")));
  if (!own || !remote) return 1;
  // Read once, only for the printed size. A null value prints 0x0.
  const auto remoteFrame = me.calls->remoteFrame();
  int swaps = 0;
  QObject::connect(&view.window, &QQuickWindow::frameSwapped, &view.window, [&] { ++swaps; });
  // Sums both tiles, so `taken` counts every picture displayed during the measured wait.
  const std::uint64_t takenBefore = own->framesTaken() + remote->framesTaken();
  const double cpuBefore = threadCpuMs();
  QElapsedTimer clock;
  clock.start();
  QTest::qWait(seconds * 1000);
  const double cpu = threadCpuMs() - cpuBefore;
  const double elapsed = double(clock.elapsed());
  const std::uint64_t taken = own->framesTaken() + remote->framesTaken() - takenBefore;
  std::printf(
      "720p call window (%dx%d remote pictures): %llu pictures displayed in %.1f s (%.1f/s), %d window frames\n",
      remoteFrame ? remoteFrame->width : 0, remoteFrame ? remoteFrame->height : 0,
      static_cast<unsigned long long>(taken), elapsed / 1000, double(taken) * 1000 / elapsed, swaps);
  // CPU per displayed picture: 2000 ms over 500 pictures gives 4.00 ms, and 0 when none were
  // displayed.
  std::printf("GUI thread: %.0f ms of CPU in %.1f s (%.1f %%), %.2f ms per displayed picture\n", cpu, elapsed / 1000,
              cpu * 100 / elapsed, taken ? cpu / double(taken) : 0.0);
  // For a person to look at: the call window as this backend drew it.
  saveScreenshot(&view.window, QStringLiteral("bench-call-window"));
  run(me.calls->hangUp());
  return 0;
}
