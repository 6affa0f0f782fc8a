// The projects view over 200 projects of 50 notes each (or the counts given),
// against a real server: the time from the server's answer to the view shown,
// for the list and for one project's detail, and the resident memory added.
//
//   HOLLOWMERE_SERVER_BIN=... bench_projects_view [projects] [notes]
// Run with QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software for the
// software backend, or under Xvfb for the GPU one.

#include "bench_support.h"
#include "test_support.h"

#include "projects_view.h"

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

Q_IMPORT_QML_PLUGIN(Hollowmere_WorkspacePlugin)
Q_IMPORT_QML_PLUGIN(Hollowmere_ProjectsPlugin)

using namespace hollowmere;
using namespace hollowmere::bench;
using namespace hollowmere::test;

namespace {
// Eight note kinds, cycled by note number.
const char* const kinds[] = {"status",  "decision", "commitment", "progress",
                             "blocker", "question", "idea",       "suggestion"};

// Walks a flat index over projects × notes. With 50 notes, i = 123 is project 2, note 23. Every
// third note has an owner, every fifth a due day, and every tenth is pending with a question.
// Lanes stride by `step` as in the message fill.
QCoro::Task<> fillSome(ChatApi* api, QStringList projects, int notes, int first, int step) {
  for (int i = first; i < projects.size() * notes; i += step) {
    const QString project = projects.at(i / notes);
    const int n = i % notes;
    const QJsonObject body{
        {QStringLiteral("kind"), QLatin1String(kinds[n % 8])},
        {QStringLiteral("text"),
         QStringLiteral("Note %1: a line of the kind a partner writes about the work, long enough to wrap once.")
             .arg(n)},
        {QStringLiteral("owner"), n % 3 == 0 ? QJsonValue(QStringLiteral("Sam")) : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("due"), n % 5 == 0 ? QJsonValue(QStringLiteral("Friday")) : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("status"), n % 10 == 0 ? QStringLiteral("pending") : QStringLiteral("active")},
        {QStringLiteral("question"), n % 10 == 0 ? QStringLiteral("Which week?") : QString()},
        {QStringLiteral("clientId"), QUuid::createUuid().toString(QUuid::WithoutBraces)}};
    const QString path = QStringLiteral("/api/projects/") + project + QStringLiteral("/items");
    const QString method = QStringLiteral("POST");
    co_await api->request(path, method, body);
  }
}

QCoro::Task<> fill(ChatApi* api, QStringList projects, int notes) {
  // Eight lanes, each awaiting its posts one at a time, interleaved across the flat index.
  constexpr int lanes = 8;
  std::vector<QCoro::Task<>> running;
  for (int lane = 0; lane < lanes; ++lane) running.push_back(fillSome(api, projects, notes, lane, lanes));
  for (auto& task : running) co_await std::move(task);
}

// From the moment `ready` first holds (the answer applied) to the next frame.
struct Shown {
  // Both fields stay -1 until their event is seen.
  qint64 answerMs = -1;
  qint64 shownMs = -1;
};
// answerMs is the first `changed` signal at which ready() holds. shownMs is the first swap after
// that. Waits up to 60 s. Both connections are removed before returning, because their lambdas
// refer to the local `shown` and would otherwise write to it after it is gone.
Shown measure(QQuickWindow& window, ProjectsViewState& view, const std::function<bool()>& ready, QElapsedTimer& clock) {
  Shown shown;
  auto c1 = QObject::connect(&view, &ProjectsViewState::changed, &window, [&] {
    if (shown.answerMs < 0 && ready()) shown.answerMs = clock.elapsed();
  });
  auto c2 = QObject::connect(&window, &QQuickWindow::frameSwapped, &window, [&] {
    if (shown.answerMs >= 0 && shown.shownMs < 0) shown.shownMs = clock.elapsed();
  });
  (void)QTest::qWaitFor([&] { return shown.shownMs >= 0; }, 60000);
  QObject::disconnect(c1);
  QObject::disconnect(c2);
  return shown;
}
}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Defaults are 200 projects with 50 notes each. atoi is used, with no lower bound.
  const int projectCount = argc > 1 ? std::atoi(argv[1]) : 200;
  const int notes = argc > 2 ? std::atoi(argv[2]) : 50;
#ifdef HOLLOWMERE_SERVER_BIN
  if (qEnvironmentVariableIsEmpty("HOLLOWMERE_SERVER_BIN")) qputenv("HOLLOWMERE_SERVER_BIN", HOLLOWMERE_SERVER_BIN);
#endif
  ServerFixture server;
  if (!server.start()) {
    std::fprintf(stderr, "server did not start\n");
    return 1;
  }
  MemoryStore store;
  auto me = testModeState(server, store);
  if (!signIn(*me, false)) {
    std::fprintf(stderr, "sign-in failed\n");
    return 1;
  }
  QElapsedTimer clock;
  clock.start();
  QStringList projects;
  // Projects are created one at a time. Their ids are kept in creation order for the fill and for
  // choosing the detail project.
  for (int p = 0; p < projectCount; ++p) {
    const auto made =
        run(me->api()->request(QStringLiteral("/api/projects"), QStringLiteral("POST"),
                               QJsonObject{{QStringLiteral("name"), QStringLiteral("Project %1").arg(p)},
                                           {QStringLiteral("goal"), QStringLiteral("Goal of project %1").arg(p)}}));
    // An empty value means the request failed. Its error text is printed.
    if (!made.value) {
      std::fprintf(stderr, "create failed: %s\n", qPrintable(made.errorText()));
      return 1;
    }
    projects << made.value->toObject().value(QStringLiteral("id")).toString();
  }
  const auto filled = run(fill(me->api(), projects, notes), 30 * 60 * 1000);
  if (filled.error) {
    std::fprintf(stderr, "fill failed: %s\n", qPrintable(filled.errorText()));
    return 1;
  }
  std::printf("made %d projects with %d notes each in %.1f s\n", projectCount, notes, clock.elapsed() / 1000.0);

  QQmlEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/"));
  QQuickWindow window;
  window.resize(1000, 900);
  window.show();
  (void)QTest::qWaitForWindowExposed(&window);
  QTest::qWait(300);
  const double before = residentMiB();

  QQmlComponent component(&engine);
  component.setData("import QtQuick\nimport Hollowmere.Projects\nProjectsView {}", QUrl());
  clock.restart();
  // The clock restarts just before creation, so answerMs includes building the view and its
  // request. root is declared after engine, window and component, so it is destroyed first.
  std::unique_ptr<QObject> root(
      component.createWithInitialProperties({{QStringLiteral("chat"), QVariant::fromValue(me.get())}}));
  if (!root) {
    std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
    return 1;
  }
  auto* item = qobject_cast<QQuickItem*>(root.get());
  item->setParentItem(window.contentItem());
  item->setSize(window.size());
  // The view's state object. Its `changed` signal drives measure().
  auto* view = root->property("viewState").value<ProjectsViewState*>();
  const Shown list = measure(
      window, *view, [&] { return view->overview().has_value(); }, clock);
  QTest::qWait(300);
  const double withList = residentMiB();
  std::printf("list of %d: answer after %lld ms, shown %lld ms after the answer; RSS %.1f -> %.1f MiB (+%.1f)\n",
              projectCount, list.answerMs, list.shownMs - list.answerMs, before, withList, withList - before);

  clock.restart();
  // Opens the middle project: with 200 projects that is index 100.
  view->open(projects.at(projectCount / 2));
  const Shown detail = measure(
      window, *view, [&] { return view->hasDetail(); }, clock);
  QTest::qWait(300);
  const double withDetail = residentMiB();
  std::printf(
      "detail of %d notes: answer after %lld ms, shown %lld ms after the answer; RSS %.1f MiB (+%.1f over the list)\n",
      notes, detail.answerMs, detail.shownMs - detail.answerMs, withDetail, withDetail - withList);

  // Returning destroys root before the component, window and engine.
  return 0;
}
