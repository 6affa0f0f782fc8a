// Start-up time of the client: process start to the workspace shown, for a
// signed-in test-mode session with 3 channels of 100 messages each, measured
// beside an empty Qt Quick window started the same way in the same run.
//
//   bench_startup [rounds]
// Needs port 8787 free (the client's test mode always uses it). Run under
// Xvfb for the GPU backend, or with QT_QPA_PLATFORM=offscreen
// QT_QUICK_BACKEND=software for the software one.

#include "bench_support.h"
#include "test_support.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QUuid>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace hollowmere;
using namespace hollowmere::bench;
using namespace hollowmere::test;

namespace {

// The baseline: the smallest Qt Quick program that shows a window, reporting
// its first frame the way the client reports its workspace.
int emptyWindow(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  QQuickWindow window;
  window.resize(1280, 800);
  window.setColor(Qt::white);
  QObject::connect(
      &window, &QQuickWindow::frameSwapped, &app,
      [&] {
        std::printf("Window ready\n");
        std::fflush(stdout);
        app.quit();
      },
      Qt::SingleShotConnection);
  window.show();
  return app.exec();
}

QCoro::Task<> post(ChatApi* api, QString channel, int count) {
  for (int i = 0; i < count; ++i) {
    const QJsonObject payload{{QStringLiteral("body"), QStringLiteral("Message %1 in %2").arg(i).arg(channel)},
                              {QStringLiteral("clientId"), QUuid::createUuid().toString(QUuid::WithoutBraces)}};
    const QString path = QStringLiteral("/api/channels/") + channel + QStringLiteral("/messages");
    const QString method = QStringLiteral("POST");
    co_await api->request(path, method, payload);
  }
}

// Milliseconds from starting the program to the first line starting with
// `readyLine` on its standard output, or -1.
qint64 timeToReady(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment,
                   const QByteArray& readyLine) {
  QProcess process;
  process.setProgram(program);
  process.setArguments(arguments);
  process.setProcessEnvironment(environment);
  process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  QElapsedTimer clock;
  clock.start();
  process.start();
  qint64 readyAt = -1;
  QByteArray out;
  while (readyAt < 0 && process.state() != QProcess::NotRunning && clock.elapsed() < 60000) {
    process.waitForReadyRead(100);
    out += process.readAllStandardOutput();
    if (out.startsWith(readyLine) || out.contains("\n" + readyLine)) readyAt = clock.elapsed();
  }
  if (!process.waitForFinished(10000)) {
    process.kill();
    process.waitForFinished(5000);
  }
  return readyAt;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && qstrcmp(argv[1], "--empty-window") == 0) return emptyWindow(argc, argv);

  QGuiApplication app(argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  qputenv("HOLLOWMERE_SERVER_BIN", HOLLOWMERE_SERVER_BIN);

  ServerFixture server;
  if (!server.start(8787)) {
    std::fprintf(stderr, "the server did not start on 127.0.0.1:8787 (is the port busy?)\n");
    return 1;
  }
  MemoryStore store;
  auto me = testModeState(server, store);
  if (!signIn(*me, false)) {
    std::fprintf(stderr, "sign-in failed\n");
    return 1;
  }
  for (const QString& channel : {QStringLiteral("general"), QStringLiteral("projects"), QStringLiteral("ideas")}) {
    const auto posted = run(post(me->api(), channel, 100), 120000);
    if (posted.error) {
      std::fprintf(stderr, "posting failed: %s\n", qPrintable(posted.errorText()));
      return 1;
    }
  }

  QTemporaryDir shots;
  QProcessEnvironment clientEnvironment = QProcessEnvironment::systemEnvironment();
  clientEnvironment.insert(QStringLiteral("HOLLOWMERE_TEST_MODE"), QStringLiteral("true"));
  clientEnvironment.insert(QStringLiteral("HOLLOWMERE_TEST_PROFILE"), QString());
  clientEnvironment.insert(QStringLiteral("HOLLOWMERE_READY_SCREENSHOT"), shots.filePath(QStringLiteral("ready.png")));
  const QProcessEnvironment plain = QProcessEnvironment::systemEnvironment();

  std::vector<qint64> client, empty;
  for (int round = 0; round < rounds; ++round) {
    const qint64 e =
        timeToReady(QCoreApplication::applicationFilePath(), {QStringLiteral("--empty-window")}, plain, "Window ready");
    const qint64 c = timeToReady(QStringLiteral(HOLLOWMERE_CLIENT_BIN), {}, clientEnvironment, "Workspace ready");
    if (e < 0 || c < 0) {
      std::fprintf(stderr, "round %d: a program did not report ready (empty %lld, client %lld)\n", round + 1, e, c);
      return 1;
    }
    std::printf("round %d: empty window %lld ms, workspace %lld ms\n", round + 1, e, c);
    empty.push_back(e);
    client.push_back(c);
  }
  const double e = median(empty), c = median(client);
  std::printf("median: empty window %.0f ms, workspace shown %.0f ms, ratio %.2f (goal <= 2)\n", e, c, c / e);
  return 0;
}
