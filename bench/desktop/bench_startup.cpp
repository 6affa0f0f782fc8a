// Start-up time and memory of the client: process start to the workspace
// shown, and the resident memory then, for a signed-in test-mode session with
// 3 channels of 100 messages each, measured beside an empty Qt Quick window
// started the same way in the same run.
//
//   bench_startup [rounds]
// HOLLOWMERE_CLIENT_BIN chooses another client program than the one built beside it.
// Needs port 8787 free (the client's test mode always uses it). Run under
// Xvfb for the GPU backend, or with QT_QPA_PLATFORM=offscreen
// QT_QUICK_BACKEND=software for the software one.

#include "bench_support.h"
#include "test_support.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QRegularExpression>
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

// Says "Window ready" with the resident memory at the window's first frame,
// the way the client reports its workspace, and ends the program.
void reportFirstFrame(QQuickWindow* window) {
  QObject::connect(
      window, &QQuickWindow::frameSwapped, qApp,
      [] {
        std::printf("Window ready, resident %.1f MiB\n", residentMiB());
        std::fflush(stdout);
        QCoreApplication::quit();
      },
      Qt::SingleShotConnection);
}

// The baseline: the smallest Qt Quick program that shows a window.
int emptyWindow(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  QQuickWindow window;
  window.resize(1280, 800);
  window.setColor(Qt::white);
  reportFirstFrame(&window);
  window.show();
  return app.exec();
}

// What the toolkit itself costs: the smallest window made of QML with the Basic
// style's controls and text, the pieces every view of the client is built from.
int controlsWindow(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  QQuickStyle::setStyle(QStringLiteral("Basic"));
  QQmlApplicationEngine engine;
  QObject::connect(&engine, &QQmlApplicationEngine::objectCreated, &app, [&](QObject* root) {
    if (auto* window = qobject_cast<QQuickWindow*>(root)) reportFirstFrame(window);
    else app.exit(1);
  });
  engine.loadData(
      "import QtQuick\nimport QtQuick.Controls.Basic\n"
      "ApplicationWindow { width: 1280; height: 800; visible: true\n"
      "  Column { anchors.centerIn: parent; spacing: 8\n"
      "    Label { text: \"Sign in\" } TextField { placeholderText: \"Password\" } Button { text: \"Continue\" } } }");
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

struct Ready {
  qint64 ms = -1;
  double residentMiB = -1;
};

// The program's resident memory when it said it was ready: from its own line
// when it says it ("resident 12.3 MiB"), else read from outside at once.
double residentFrom(const QByteArray& line, qint64 pid) {
  static const QRegularExpression said(QStringLiteral("resident ([0-9.]+) MiB"));
  const QRegularExpressionMatch match = said.match(QString::fromUtf8(line));
  if (match.hasMatch()) return match.captured(1).toDouble();
  QFile status(QStringLiteral("/proc/%1/status").arg(pid));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& field : status.readAll().split('\n'))
    if (field.startsWith("VmRSS:")) return field.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
  return -1;
}

// Milliseconds from starting the program to the first line starting with
// `readyLine` on its standard output, and its resident memory then.
Ready timeToReady(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment,
                  const QByteArray& readyLine) {
  QProcess process;
  process.setProgram(program);
  process.setArguments(arguments);
  process.setProcessEnvironment(environment);
  process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  QElapsedTimer clock;
  clock.start();
  process.start();
  Ready ready;
  QByteArray out;
  while (ready.ms < 0 && process.state() != QProcess::NotRunning && clock.elapsed() < 60000) {
    process.waitForReadyRead(100);
    out += process.readAllStandardOutput();
    const qsizetype at = out.startsWith(readyLine) ? 0 : out.indexOf("\n" + readyLine);
    if (at < 0) continue;
    ready.ms = clock.elapsed();
    const QByteArray line = out.mid(at).trimmed().split('\n').first();
    ready.residentMiB = residentFrom(line, process.processId());
  }
  if (!process.waitForFinished(10000)) {
    process.kill();
    process.waitForFinished(5000);
  }
  return ready;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && qstrcmp(argv[1], "--empty-window") == 0) return emptyWindow(argc, argv);
  if (argc > 1 && qstrcmp(argv[1], "--controls-window") == 0) return controlsWindow(argc, argv);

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

  // Another build of the client can be measured in the same run.
  const QString clientProgram = qEnvironmentVariableIsEmpty("HOLLOWMERE_CLIENT_BIN")
                                    ? QStringLiteral(HOLLOWMERE_CLIENT_BIN)
                                    : qEnvironmentVariable("HOLLOWMERE_CLIENT_BIN");
  std::vector<qint64> client, empty, controls;
  std::vector<double> clientResident, emptyResident, controlsResident;
  const QString self = QCoreApplication::applicationFilePath();
  for (int round = 0; round < rounds; ++round) {
    const Ready e = timeToReady(self, {QStringLiteral("--empty-window")}, plain, "Window ready");
    const Ready k = timeToReady(self, {QStringLiteral("--controls-window")}, plain, "Window ready");
    const Ready c = timeToReady(clientProgram, {}, clientEnvironment, "Workspace ready");
    if (e.ms < 0 || k.ms < 0 || c.ms < 0) {
      std::fprintf(stderr, "round %d: a program did not report ready (empty %lld, controls %lld, client %lld)\n",
                   round + 1, e.ms, k.ms, c.ms);
      return 1;
    }
    std::printf(
        "round %d: empty window %lld ms (%.1f MiB), controls window %lld ms (%.1f MiB), workspace %lld ms "
        "(%.1f MiB)\n",
        round + 1, e.ms, e.residentMiB, k.ms, k.residentMiB, c.ms, c.residentMiB);
    empty.push_back(e.ms);
    controls.push_back(k.ms);
    client.push_back(c.ms);
    emptyResident.push_back(e.residentMiB);
    controlsResident.push_back(k.residentMiB);
    clientResident.push_back(c.residentMiB);
  }
  const double e = median(empty), k = median(controls), c = median(client);
  std::printf(
      "median: empty window %.0f ms, controls window %.0f ms (%.2f), workspace shown %.0f ms, ratio %.2f "
      "(goal <= 2)\n",
      e, k, k / e, c, c / e);
  const double er = median(emptyResident), kr = median(controlsResident), cr = median(clientResident);
  std::printf(
      "median resident: empty window %.1f MiB, controls window %.1f MiB (%.1f more), workspace %.1f MiB, "
      "%.1f MiB more (goal <= 25 MB)\n",
      er, kr, kr - er, cr, cr - er);
  return 0;
}
