// The projects view against the real server: its state part (loads, events,
// changes, the note retry rule) and its QML offscreen with the software
// renderer. Screenshots go to HOLLOWMERE_SCREENSHOTS for a person to look at.

#include "test_support.h"
#include "window_support.h"

#include "model_script.h"
#include "project_editors.h"
#include "projects_view.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryFile>
#include <QTest>
#include <QtQuickTest/quicktest.h>
#include <QUuid>
#include <QtQml/qqmlextensionplugin.h>

// Checks ProjectsViewState and the QML ProjectsView against started servers: loading, reacting to
// events, saving changes, retrying notes, and the offscreen view clicked through. Most slots share
// one server, store and signed-in chat set up in initTestCase. Because these slots run in order on
// that shared server, request counts are compared against snapshots taken inside each slot. Slots
// that need a scripted model, a key on the server or an empty server start their own fixtures.
// noteBody and itemWithText build and find notes, layout flattens sections into comparable lines,
// and settled and quiet wait for the view to be idle. ViewWindow loads the real view offscreen and
// clicks it as a pointer would.
Q_IMPORT_QML_PLUGIN(Hollowmere_WorkspacePlugin)
Q_IMPORT_QML_PLUGIN(Hollowmere_ProjectsPlugin)

using namespace hollowmere;
using namespace hollowmere::test;
using hollowmere::projects::isArchived;

namespace {
// Builds a note body with no owner and no due date. It defaults to active status with an empty
// question, which is the shape saveNote and the items endpoint accept.
QJsonObject noteBody(const QString& kind, const QString& text, const QString& status = QStringLiteral("active"),
                     const QString& question = QString()) {
  return QJsonObject{{QStringLiteral("kind"), kind},
                     {QStringLiteral("text"), text},
                     {QStringLiteral("owner"), QJsonValue::Null},
                     {QStringLiteral("due"), QJsonValue::Null},
                     {QStringLiteral("status"), status},
                     {QStringLiteral("question"), question}};
}

// Returns the first item in the detail whose text matches, or an empty object. Callers test for a
// missing note with isEmpty().
QJsonObject itemWithText(const QJsonObject& detail, const QString& text) {
  for (const QJsonValue& item : detail.value(QStringLiteral("items")).toArray())
    if (item.toObject().value(QStringLiteral("text")).toString() == text) return item.toObject();
  return {};
}

// Section titles with the note texts under each.
QStringList layout(const ProjectsViewState& view) {
  QStringList lines;
  for (const QVariant& section : view.sections()) {
    const QVariantMap map = section.toMap();
    QStringList notes;
    for (const QVariant& note : map.value(QStringLiteral("notes")).toList())
      notes << note.toMap().value(QStringLiteral("text")).toString();
    lines << map.value(QStringLiteral("title")).toString() + QStringLiteral(": ") + notes.join(QStringLiteral(", "));
  }
  return lines;
}
// The real view in an offscreen window, clicked and typed into as a person would.
struct ViewWindow {
  QQmlEngine engine;
  QQuickWindow window;
  std::unique_ptr<QObject> root;
  ProjectsViewState* view = nullptr;
  QString error;

  // Returns false with error set when the QML cannot be made ready or created. Returns false
  // without a message when the window is not exposed or has no viewState.
  bool open(ChatState* chat) {
    engine.addImportPath(QStringLiteral("qrc:/"));
    window.resize(900, 1000);
    window.setColor(QColor(0xF8, 0xF9, 0xF6));
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nimport Hollowmere.Projects\nProjectsView {}", QUrl());
    // Readiness is checked straight after setData, without waiting for loading as the settings
    // dialog's window does.
    if (!component.isReady()) {
      error = component.errorString();
      return false;
    }
    // The chat is given at creation, so the view can start loading through it on its own.
    root.reset(component.createWithInitialProperties({{QStringLiteral("chat"), QVariant::fromValue(chat)}}));
    if (!root) {
      error = component.errorString();
      return false;
    }
    auto* item = qobject_cast<QQuickItem*>(root.get());
    item->setParentItem(window.contentItem());
    item->setSize(window.size());
    window.show();
    // Read after show(). A null view makes open() fail.
    view = root->property("viewState").value<ProjectsViewState*>();
    return QTest::qWaitForWindowExposed(&window) && view;
  }
  QQuickItem* find(const QString& name) { return findItem(window.contentItem(), name, true); }
  // A press on a page that is still being laid out or still moving stops the
  // page instead of reaching the button, as it would for a person.
  bool click(QQuickItem* target) {
    // A missing target or unfinished layout returns false, so the caller's QVERIFY reports it.
    if (!target || !QQuickTest::qWaitForPolish(&window)) return false;
    auto* scroll = findItem(window.contentItem(), QStringLiteral("projectsScroll"), false);
    // When no scroll container is found, the flickable is null and the wait for movement is
    // skipped.
    auto* flickable = scroll ? scroll->property("contentItem").value<QQuickItem*>() : nullptr;
    // Waits up to 20 s until the page has stopped moving.
    if (!QTest::qWaitFor([&] { return !flickable || !flickable->property("moving").toBool(); }, 20000)) return false;
    QTest::mouseMove(&window, centreOf(target));
    QTest::mouseClick(&window, Qt::LeftButton, Qt::NoModifier, centreOf(target));
    return true;
  }
  // The note editor's text field once it has the keyboard.
  QQuickItem* editorField() {
    QQuickItem* field = nullptr;
    const bool shown = QTest::qWaitFor(
        [&] {
          field = find(QStringLiteral("noteField"));
          return field && field->hasActiveFocus();
        },
        20000);
    return shown ? field : nullptr;
  }
  // Looks for the editor in root's object tree, not among visible items. It only succeeds once the
  // editor has been destroyed.
  bool editorGone() {
    return QTest::qWaitFor([&] { return !root->findChild<QObject*>(QStringLiteral("projectItemEditor")); }, 20000);
  }
};

}  // namespace

class ProjectsViewTest : public QObject {
  Q_OBJECT
 private:
  ServerFixture m_server;
  MemoryStore m_store;
  std::unique_ptr<ChatState> m_chat;

  // pollMs is set to ten minutes before start, far longer than any wait in these slots.
  std::unique_ptr<ProjectsViewState> startedView() {
    auto view = std::make_unique<ProjectsViewState>();
    view->pollMs = 600000;
    view->setChat(m_chat.get());
    view->start();
    return view;
  }
  // Idle means neither loading nor busy. Both must clear within 20 s.
  static bool settled(const ProjectsViewState& view) {
    return QTest::qWaitFor([&] { return !view.loading() && !view.busy(); }, 20000);
  }
  // Empty object on failure. The body is sent only when one is given.
  QJsonObject api(const QString& path, const QString& method = QStringLiteral("GET"),
                  std::optional<QJsonObject> body = std::nullopt) {
    const auto answer = run(m_chat->api()->request(path, method, body));
    return answer.value ? answer.value->toObject() : QJsonObject();
  }
  // Returns the new project's id, or an empty string if the request failed.
  QString newProject(const QString& name) {
    return api(QStringLiteral("/api/projects"), QStringLiteral("POST"),
               QJsonObject{{QStringLiteral("name"), name}, {QStringLiteral("goal"), QString()}})
        .value(QStringLiteral("id"))
        .toString();
  }
  // Cumulative for the shared server since it started, so only differences within a slot carry
  // meaning.
  int listLoads() const { return m_server.served(QStringLiteral("GET /api/projects")); }
  // The view has loaded and nothing more is on its way: for a while no
  // announcement arrived, no load was in flight and none was served.
  bool quiet(const ProjectsViewState& view, const EventLog& events) const {
    int loads = -1;
    int announced = -1;
    QElapsedTimer still;
    still.start();
    return QTest::qWaitFor(
        [&] {
          const int nowLoads = listLoads();
          const int nowAnnounced = events.count(QStringLiteral("projects.updated"));
          // Starting from -1 forces the first poll to record the current counts and start the
          // clock.
          if (nowLoads != loads || nowAnnounced != announced || view.loading() || view.busy()) {
            loads = nowLoads;
            announced = nowAnnounced;
            still.restart();
          }
          return still.elapsed() >= 1500;
        },
        60000);
  }

 private slots:
  void initTestCase() {
    QVERIFY2(m_server.start(), m_server.log().constData());
    m_chat = testModeState(m_server, m_store);
    QVERIFY(signIn(*m_chat, false));
  }

  // Create, note, confirm, complete, dismiss and undo, each followed by the
  // reload that shows the server's present state.
  void changesGoThroughAndReload() {
    auto view = startedView();
    QVERIFY(settled(*view));
    // A started view with nothing selected shows the list. The banner asks to connect because the
    // shared server has no key.
    QCOMPARE(view->display(), QStringLiteral("list"));
    QCOMPARE(view->bannerText(), QStringLiteral("Connect AI to keep projects current automatically."));
    QCOMPARE(view->settingsText(), QStringLiteral("Connect AI"));
    QCOMPARE(view->businessQuestionsText(), QString());

    // An empty first argument creates a project. After the save, the view opens the new project's
    // detail.
    view->saveProject({}, QJsonObject{{QStringLiteral("name"), QStringLiteral("Market stall")},
                                      {QStringLiteral("goal"), QStringLiteral("Sell at the Saturday market")}});
    QVERIFY(settled(*view));
    QCOMPARE(view->display(), QStringLiteral("detail"));
    QCOMPARE(view->detailName(), QStringLiteral("Market stall"));
    QVERIFY(view->sections().isEmpty());

    // A pending note with a question is listed under "A little clarification", not under its kind.
    view->saveNote(view->selectedId(), {},
                   noteBody(QStringLiteral("decision"), QStringLiteral("Open at eight"), QStringLiteral("pending"),
                            QStringLiteral("Eight or nine?")));
    QVERIFY(settled(*view));
    view->saveNote(view->selectedId(), {}, noteBody(QStringLiteral("commitment"), QStringLiteral("Bring the tent")));
    QVERIFY(settled(*view));
    QCOMPARE(view->error(), QString());
    QCOMPARE(layout(*view), (QStringList{QStringLiteral("A little clarification: Open at eight"),
                                         QStringLiteral("Commitments: Bring the tent")}));
    // Each successful save forgets its client id, so none remain.
    QVERIFY(view->clientIds().isEmpty());

    // Confirming the pending decision moves it into Decisions, ahead of Commitments.
    view->itemStatus(itemWithText(view->detail(), QStringLiteral("Open at eight")), QStringLiteral("active"));
    QVERIFY(settled(*view));
    QCOMPARE(layout(*view),
             (QStringList{QStringLiteral("Decisions: Open at eight"), QStringLiteral("Commitments: Bring the tent")}));

    view->itemStatus(itemWithText(view->detail(), QStringLiteral("Bring the tent")), QStringLiteral("completed"));
    QVERIFY(settled(*view));
    // Sections are ordered Decisions, then Commitments, so index 1 holds the tent.
    const QVariantMap tent = view->sections().at(1).toMap().value(QStringLiteral("notes")).toList().at(0).toMap();
    // A completed commitment stays listed, but it reads "Reported complete" and cannot be
    // completed again.
    QCOMPARE(tent.value(QStringLiteral("meta")).toString(), QStringLiteral("Reported complete"));
    QVERIFY(!tent.value(QStringLiteral("canComplete")).toBool());

    // A second change while the first runs is dropped, not queued.
    view->itemStatus(itemWithText(view->detail(), QStringLiteral("Open at eight")), QStringLiteral("dismissed"));
    view->itemStatus(itemWithText(view->detail(), QStringLiteral("Bring the tent")), QStringLiteral("dismissed"));
    // Only the first status change ran. The tent therefore keeps its section, and Decisions
    // disappears with its only note.
    QVERIFY(settled(*view));
    QCOMPARE(layout(*view), (QStringList{QStringLiteral("Commitments: Bring the tent")}));

    // The newest change comes first in the server's history; undo brings the note back.
    view->toggleHistory();
    const QVariantList history = view->history();
    QVERIFY(!history.isEmpty());
    const QVariantMap newest = history.first().toMap();
    QVERIFY(newest.value(QStringLiteral("canUndo")).toBool());
    QCOMPARE(newest.value(QStringLiteral("after")).toString(), QStringLiteral("After: Open at eight · Dismissed"));
    // Undoing the dismissal restores the decision, as the layout after closing the history shows.
    view->undo(QJsonObject::fromVariantMap(newest.value(QStringLiteral("entry")).toMap()));
    QVERIFY(settled(*view));
    QCOMPARE(view->error(), QString());
    // The undo is a change of its own, above the one it undid.
    const QVariantList after = view->history();
    QVERIFY(after.size() > 1);
    QVERIFY(after.at(0).toMap().value(QStringLiteral("reason")).toString().startsWith(QLatin1String("Undid")));
    QCOMPARE(after.at(1).toMap().value(QStringLiteral("id")), newest.value(QStringLiteral("id")));
    QVERIFY(after.at(1).toMap().value(QStringLiteral("undone")).toBool());
    QVERIFY(!after.at(1).toMap().value(QStringLiteral("canUndo")).toBool());
    view->toggleHistory();
    QCOMPARE(layout(*view),
             (QStringList{QStringLiteral("Decisions: Open at eight"), QStringLiteral("Commitments: Bring the tent")}));

    // Back to the list: the card counts the notes.
    view->back();
    QVERIFY(settled(*view));
    const QVariantList cards = view->cards();
    const auto card = std::find_if(cards.begin(), cards.end(), [](const QVariant& c) {
      return c.toMap().value(QStringLiteral("title")).toString() == QLatin1String("Market stall");
    });
    QVERIFY(card != cards.end());
    const QString meta = card->toMap().value(QStringLiteral("meta")).toString();
    QVERIFY2(meta.startsWith(QStringLiteral("2 notes · ")), qPrintable(meta));
  }

  // A correction made against an old copy is refused with the server's words,
  // and nothing reloads.
  void staleCorrectionShowsTheServersSentence() {
    const QString id = newProject(QStringLiteral("Stale"));
    auto view = startedView();
    QVERIFY(settled(*view));
    view->open(id);
    QVERIFY(settled(*view));
    view->saveNote(view->selectedId(), {}, noteBody(QStringLiteral("progress"), QStringLiteral("First draft")));
    QVERIFY(settled(*view));
    const QJsonObject old = itemWithText(view->detail(), QStringLiteral("First draft"));
    // The second draft carries the first draft's current revision, so the server accepts it and
    // moves the revision on.
    QJsonObject second = noteBody(QStringLiteral("progress"), QStringLiteral("Second draft"));
    second.insert(QStringLiteral("revision"), old.value(QStringLiteral("revision")));
    view->saveNote(id, old, second);
    QVERIFY(settled(*view));
    QCOMPARE(view->error(), QString());
    // Snapshot of list loads, used to show that the refusal triggers none.
    const int loads = listLoads();
    QJsonObject correction = noteBody(QStringLiteral("progress"), QStringLiteral("Third draft"));
    // Reusing the first draft's revision is now out of date, so the server refuses this
    // correction.
    correction.insert(QStringLiteral("revision"), old.value(QStringLiteral("revision")));
    view->saveNote(id, old, correction);
    QVERIFY(settled(*view));
    QCOMPARE(view->error(), QStringLiteral("This changed meanwhile. Reload and try again."));
    QCOMPARE(listLoads(), loads);
    // After the refusal, the detail still shows the accepted second draft.
    QVERIFY(!itemWithText(view->detail(), QStringLiteral("Second draft")).isEmpty());
  }

  // A note that failed keeps its client id for the identical repeat; a
  // different note gets another; success forgets it.
  void failedNoteIsRepeatedWithTheSameClientId() {
    const QString id = newProject(QStringLiteral("Retry"));
    auto view = startedView();
    QVERIFY(settled(*view));
    view->open(id);
    QVERIFY(settled(*view));

    // Subscribed before the stop, so the reconnect at the end is counted.
    EventLog events(*m_chat);
    // With the server down, every save fails and its client id is kept.
    m_server.stop();
    const QJsonObject body = noteBody(QStringLiteral("progress"), QStringLiteral("Called the printer"));
    view->saveNote(view->selectedId(), {}, body);
    QVERIFY(settled(*view));
    QVERIFY(!view->error().isEmpty());
    QCOMPARE(view->clientIds().size(), 1);
    const QString first = view->clientIds().values().first();
    // An identical body reuses the kept id instead of adding another.
    view->saveNote(view->selectedId(), {}, body);
    QVERIFY(settled(*view));
    QCOMPARE(view->clientIds().values(), QStringList{first});
    // Different text means a different note, so it gets a second id.
    view->saveNote(view->selectedId(), {},
                   noteBody(QStringLiteral("progress"), QStringLiteral("Called the printer twice")));
    QVERIFY(settled(*view));
    QCOMPARE(view->clientIds().size(), 2);

    QVERIFY(m_server.restart());
    view->saveNote(view->selectedId(), {}, body);
    // While the repeat is in flight, the first failure's id is still held. That shows it is the id
    // being sent.
    QVERIFY(QTest::qWaitFor([&] { return view->busy(); }, 20000));
    QVERIFY(view->clientIds().values().contains(first));
    QVERIFY(settled(*view));
    QCOMPARE(view->error(), QString());
    // Success forgets only the id it used. The id of the other failed note stays, and the note
    // appears once.
    QCOMPARE(view->clientIds().size(), 1);
    QVERIFY(!view->clientIds().values().contains(first));
    QCOMPARE(layout(*view), QStringList{QStringLiteral("Progress: Called the printer")});
    // The workspace is back on its socket before the next test counts loads.
    QVERIFY(QTest::qWaitFor([&] { return events.count(QStringLiteral("reconnected")) > 0; }, 60000));
  }

  // A burst of updates loads once, after the last; the reply to one
  // selection is dropped when another is open; an idea leaves the detail.
  void loadsFollowEventsAndSelection() {
    EventLog events(*m_chat);
    const QString a = newProject(QStringLiteral("Alpha"));
    const QString b = newProject(QStringLiteral("Beta"));
    auto view = startedView();
    // The creations above announce themselves too: let those loads pass.
    QVERIFY(quiet(*view, events));

    // Each event comes well within the wait of the one before, and the burst
    // lasts longer than one wait: one load, after the last. The margins
    // hold on a busy machine.
    view->debounceMs = 2000;
    const int before = listLoads();
    for (int i = 0; i < 4; ++i) {
      m_chat->events()->add(QJsonObject{{QStringLiteral("type"), QStringLiteral("projects.updated")}});
      QTest::qWait(600);
    }
    QCOMPARE(listLoads(), before);
    QVERIFY(QTest::qWaitFor([&] { return listLoads() > before; }, 20000));
    QVERIFY(quiet(*view, events));
    QCOMPARE(listLoads(), before + 1);
    // A short wait from here on, so the 400 ms below would cover a load if one were started.
    view->debounceMs = 200;

    // Other events are ignored.
    m_chat->events()->add(QJsonObject{{QStringLiteral("type"), QStringLiteral("message.created")}});
    QTest::qWait(400);
    QCOMPARE(listLoads(), before + 1);

    // Never Alpha's answers under Beta's selection, not even for a moment.
    bool mixed = false;
    connect(view.get(), &ProjectsViewState::changed, this, [&] {
      mixed = mixed || (view->selectedId() == b && view->hasDetail() && view->detailName() != QLatin1String("Beta"));
    });
    // Opened, left and replaced in quick succession, so Alpha's replies can arrive while Beta is
    // selected.
    view->open(a);
    view->back();
    view->open(b);
    QVERIFY(settled(*view));
    QVERIFY(!mixed);
    QCOMPARE(view->detailName(), QStringLiteral("Beta"));
    QCOMPARE(view->selectedId(), b);

    const QJsonObject beta = api(QStringLiteral("/api/projects/") + b);
    // The stage change carries Beta's current revision, so it is accepted.
    api(QStringLiteral("/api/projects/") + b + QStringLiteral("/stage"), QStringLiteral("POST"),
        QJsonObject{{QStringLiteral("stage"), QStringLiteral("idea")},
                    {QStringLiteral("revision"), beta.value(QStringLiteral("revision"))}});
    // After the reload, the open project is no longer listed. The view falls back to the list and
    // Beta has no card.
    view->load();
    QVERIFY(settled(*view));
    QCOMPARE(view->display(), QStringLiteral("list"));
    QVERIFY(!view->hasDetail());
    for (const QVariant& card : view->cards()) QVERIFY(card.toMap().value(QStringLiteral("id")).toString() != b);
  }

  // The view itself: the list under the analysis banner, a project's
  // sections with a pending note, and the note editor, clicked through.
  void viewShowsListDetailAndEditors() {
    const QString id = newProject(QStringLiteral("Garden beds"));
    // Every note gets a fresh clientId, so the server never treats two of them as repeats.
    const auto add = [&](const QJsonObject& note) {
      QJsonObject body = note;
      body.insert(QStringLiteral("clientId"), QUuid::createUuid().toString(QUuid::WithoutBraces));
      api(QStringLiteral("/api/projects/") + id + QStringLiteral("/items"), QStringLiteral("POST"), body);
    };
    add(noteBody(QStringLiteral("decision"), QStringLiteral("Raised beds of larch"), QStringLiteral("pending"),
                 QStringLiteral("Larch or oak?")));
    QJsonObject soil = noteBody(QStringLiteral("commitment"), QStringLiteral("Order the soil"));
    soil.insert(QStringLiteral("owner"), QStringLiteral("Sam"));
    soil.insert(QStringLiteral("due"), QStringLiteral("Friday"));
    add(soil);
    add(noteBody(QStringLiteral("progress"), QStringLiteral("Measured the plot: 4 by 6 metres")));

    QQmlEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/"));
    QQuickWindow window;
    window.resize(900, 1000);
    window.setColor(QColor(0xF8, 0xF9, 0xF6));
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nimport Hollowmere.Projects\nProjectsView {}", QUrl());
    QVERIFY2(component.isReady(), qPrintable(component.errorString()));
    std::unique_ptr<QObject> root(
        component.createWithInitialProperties({{QStringLiteral("chat"), QVariant::fromValue(m_chat.get())}}));
    QVERIFY2(root, qPrintable(component.errorString()));
    auto* item = qobject_cast<QQuickItem*>(root.get());
    item->setParentItem(window.contentItem());
    item->setSize(window.size());
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto* view = root->property("viewState").value<ProjectsViewState*>();
    QVERIFY(view);
    QVERIFY(settled(*view));
    const auto find = [&](const QString& name) { return findItem(window.contentItem(), name, true); };
    // The flickable inside the scroll container is what reports movement to the click helper
    // below.
    auto* flickable = findItem(window.contentItem(), QStringLiteral("projectsScroll"), false)
                          ->property("contentItem")
                          .value<QQuickItem*>();
    const auto click = [&](QQuickItem* target) {
      QVERIFY(target);
      // A press on a page that is still being laid out or still moving stops
      // the page instead of reaching the button, as it would for a person.
      QVERIFY(QQuickTest::qWaitForPolish(&window));
      QVERIFY(QTest::qWaitFor([&] { return !flickable || !flickable->property("moving").toBool(); }, 20000));
      // Moved there first, as a pointer would: a popup that just closed keeps the last press otherwise.
      QTest::mouseMove(&window, centreOf(target));
      QTest::mouseClick(&window, Qt::LeftButton, Qt::NoModifier, centreOf(target));
    };

    QCOMPARE(find(QStringLiteral("bannerText"))->property("text").toString(),
             QStringLiteral("Connect AI to keep projects current automatically."));
    // No sync button is shown while analysis has no key.
    QVERIFY(!find(QStringLiteral("syncButton")));
    QCOMPARE(find(QStringLiteral("addButton"))->property("text").toString(), QStringLiteral("New project"));
    QVERIFY(saveScreenshot(&window, QStringLiteral("projects_list")));

    QQuickItem* card = nullptr;
    QVERIFY(QTest::qWaitFor(
        [&] {
          // Cards are made as they come into view, inside the list's content.
          auto* content = find(QStringLiteral("projectList"))->property("contentItem").value<QQuickItem*>();
          for (QQuickItem* child : content->childItems())
            if (child->objectName() == QLatin1String("projectCard") &&
                child->property("modelData").toMap().value(QStringLiteral("id")).toString() == id)
              card = child;
          return card != nullptr;
        },
        20000));
    click(card);
    QVERIFY(QTest::qWaitFor([&] { return view->hasDetail() && !view->loading(); }, 20000));
    QCOMPARE(find(QStringLiteral("detailName"))->property("text").toString(), QStringLiteral("Garden beds"));
    QCOMPARE(find(QStringLiteral("addButton"))->property("text").toString(), QStringLiteral("Add a note"));
    QVERIFY(find(QStringLiteral("allProjects")));
    // The only decision is still pending, so there is a pending section but no decision section
    // yet.
    QVERIFY(find(QStringLiteral("section_pending")));
    QVERIFY(find(QStringLiteral("section_commitment")));
    QVERIFY(!find(QStringLiteral("section_decision")));
    QVERIFY(saveScreenshot(&window, QStringLiteral("projects_detail")));

    // Confirming the pending note moves it to its own section.
    const QString pendingId =
        itemWithText(view->detail(), QStringLiteral("Raised beds of larch")).value(QStringLiteral("id")).toString();
    QQuickItem* pendingCard = find(QStringLiteral("note_") + pendingId);
    QVERIFY(pendingCard);
    // Confirming the note makes it active on the server. It moves to section_decision, and the
    // pending section disappears.
    click(findItem(pendingCard, QStringLiteral("confirmNote"), true));
    QVERIFY(QTest::qWaitFor([&] { return find(QStringLiteral("section_decision")) != nullptr; }, 20000));
    QVERIFY(settled(*view));
    QVERIFY(!find(QStringLiteral("section_pending")));
    QCOMPARE(itemWithText(api(QStringLiteral("/api/projects/") + id), QStringLiteral("Raised beds of larch"))
                 .value(QStringLiteral("status"))
                 .toString(),
             QStringLiteral("active"));

    // "Add a note": blank stays open, text saves and shows.
    click(find(QStringLiteral("addButton")));
    QQuickItem* editor = nullptr;
    QVERIFY(QTest::qWaitFor([&] { return (editor = find(QStringLiteral("saveNote"))) != nullptr; }, 20000));
    // Saving with an empty field leaves the editor open. The 200 ms pause gives it time to close
    // if it were going to.
    click(editor);
    QTest::qWait(200);
    QVERIFY(find(QStringLiteral("saveNote")));
    click(find(QStringLiteral("noteField")));
    typeText(&window, QStringLiteral("Bought seeds"));
    QVERIFY(saveScreenshot(&window, QStringLiteral("projects_note_editor")));
    click(find(QStringLiteral("saveNote")));
    QVERIFY(QTest::qWaitFor([&] { return !itemWithText(view->detail(), QStringLiteral("Bought seeds")).isEmpty(); },
                            20000));
    QVERIFY(settled(*view));
    QVERIFY(!find(QStringLiteral("saveNote")));
    // The editor destroyed, not only hidden, before the next click goes to the view.
    QVERIFY(QTest::qWaitFor([&] { return !root->findChild<QObject*>(QStringLiteral("projectItemEditor")); }, 20000));
    // A note added from the button is stored as progress.
    QCOMPARE(itemWithText(view->detail(), QStringLiteral("Bought seeds")).value(QStringLiteral("kind")).toString(),
             QStringLiteral("progress"));

    // "Edit project" opens the dialog with the name; "Cancel" sends nothing.
    click(find(QStringLiteral("editProject")));
    QVERIFY(QTest::qWaitFor([&] { return find(QStringLiteral("cancelProject")) != nullptr; }, 20000));
    QCOMPARE(find(QStringLiteral("projectName"))->property("text").toString(), QStringLiteral("Garden beds"));
    QVERIFY(find(QStringLiteral("archiveSwitch")));
    QVERIFY(saveScreenshot(&window, QStringLiteral("projects_edit_dialog")));
    // Cancelling closes the dialog without sending an edit.
    click(find(QStringLiteral("cancelProject")));
    QVERIFY(QTest::qWaitFor([&] { return find(QStringLiteral("cancelProject")) == nullptr; }, 20000));

    // Correcting a note offers its project; cancelling sends nothing.
    const QString seedsId =
        itemWithText(view->detail(), QStringLiteral("Bought seeds")).value(QStringLiteral("id")).toString();
    // The edit button is searched for inside this note's own card, so other notes' buttons are
    // never pressed.
    click(findItem(find(QStringLiteral("note_") + seedsId), QStringLiteral("editNote"), true));
    QVERIFY(QTest::qWaitFor([&] { return find(QStringLiteral("noteProject")) != nullptr; }, 20000));
    // Correcting an existing note titles the editor accordingly. The editor offers the note's
    // project, with its text filled in.
    QCOMPARE(root->findChild<QObject*>(QStringLiteral("projectItemEditor"))->property("title").toString(),
             QStringLiteral("Correct project update"));
    QCOMPARE(find(QStringLiteral("noteProject"))->property("currentText").toString(), QStringLiteral("Garden beds"));
    QCOMPARE(find(QStringLiteral("noteField"))->property("text").toString(), QStringLiteral("Bought seeds"));
    QVERIFY(saveScreenshot(&window, QStringLiteral("projects_correct_note")));
    click(find(QStringLiteral("cancelNote")));
    QVERIFY(QTest::qWaitFor([&] { return find(QStringLiteral("noteProject")) == nullptr; }, 20000));

    // History: the newest change undone from its tile.
    click(find(QStringLiteral("historyToggle")));
    // While history shows, the toggle offers a way back and the note sections are hidden.
    QCOMPARE(find(QStringLiteral("historyToggle"))->property("text").toString(), QStringLiteral("Show current view"));
    QVERIFY(!find(QStringLiteral("section_progress")));
    QVERIFY(saveScreenshot(&window, QStringLiteral("projects_history")));
    // The newest tile is the creation of Bought seeds. Undoing it leaves the note dismissed on the
    // server rather than removing it.
    click(find(QStringLiteral("undoEntry")));
    QVERIFY(QTest::qWaitFor(
        [&] {
          return itemWithText(view->detail(), QStringLiteral("Bought seeds")).value(QStringLiteral("status")) !=
                 QStringLiteral("active");
        },
        20000));
    QVERIFY(settled(*view));
    QCOMPARE(itemWithText(api(QStringLiteral("/api/projects/") + id), QStringLiteral("Bought seeds"))
                 .value(QStringLiteral("status"))
                 .toString(),
             QStringLiteral("dismissed"));
    click(find(QStringLiteral("historyToggle")));
    // Progress comes back once the history closes, through the earlier progress note.
    QVERIFY(find(QStringLiteral("section_progress")));

    // A new name typed stays through the archive switch going on and off,
    // and Ctrl+Enter saves it.
    click(find(QStringLiteral("editProject")));
    QVERIFY(QTest::qWaitFor(
        [&] {
          QQuickItem* name = find(QStringLiteral("projectName"));
          return name && name->hasActiveFocus();
        },
        20000));
    // End moves the cursor past the name, so the typed words are appended.
    QTest::keyClick(&window, Qt::Key_End);
    typeText(&window, QStringLiteral(" and herbs"));
    // Switching archive on and back off must not disturb the typed name. The project also ends up
    // not archived.
    click(find(QStringLiteral("archiveSwitch")));
    click(find(QStringLiteral("archiveSwitch")));
    QCOMPARE(find(QStringLiteral("projectName"))->property("text").toString(), QStringLiteral("Garden beds and herbs"));
    // Focus returns to the name field, since the switch presses may have taken it, and Ctrl+Enter
    // saves from there.
    find(QStringLiteral("projectName"))->forceActiveFocus();
    QTest::keyClick(&window, Qt::Key_Return, Qt::ControlModifier);
    QVERIFY(QTest::qWaitFor([&] { return view->detailName() == QLatin1String("Garden beds and herbs"); }, 20000));
    QVERIFY(settled(*view));
    QVERIFY(!find(QStringLiteral("projectName")));
    QVERIFY(!isArchived(api(QStringLiteral("/api/projects/") + id)));

    click(find(QStringLiteral("allProjects")));
    QVERIFY(QTest::qWaitFor([&] { return view->display() == QLatin1String("list") && !view->loading(); }, 20000));
  }

  // The note editor keeps what a person typed: the cursor starts after the
  // note's text, a refused correction reopens with the typed text, and a new
  // note reaches the project it was written for even when that project
  // became an idea meanwhile. Ctrl+Enter saves.
  void editorKeepsWhatWasTyped() {
    const QString id = newProject(QStringLiteral("Shed"));
    // The body is built inside a lambda that is called at once. This keeps the result const, with
    // the clientId included.
    const QJsonObject created =
        api(QStringLiteral("/api/projects/") + id + QStringLiteral("/items"), QStringLiteral("POST"), [] {
          QJsonObject body = noteBody(QStringLiteral("commitment"), QStringLiteral("Paint the shed"));
          body.insert(QStringLiteral("clientId"), QUuid::createUuid().toString(QUuid::WithoutBraces));
          return body;
        }());
    QVERIFY(!created.isEmpty());
    ViewWindow shown;
    QVERIFY2(shown.open(m_chat.get()), qPrintable(shown.error));
    ProjectsViewState* view = shown.view;
    // The view was already started by the QML, so this applies only to later polls.
    view->pollMs = 600000;
    view->open(id);
    QVERIFY(QTest::qWaitFor([&] { return view->hasDetail() && !view->loading(); }, 20000));
    const QString noteId =
        itemWithText(view->detail(), QStringLiteral("Paint the shed")).value(QStringLiteral("id")).toString();
    const auto editButton = [&] {
      return findItem(shown.find(QStringLiteral("note_") + noteId), QStringLiteral("editNote"), true);
    };
    QVERIFY(QTest::qWaitFor([&] { return shown.find(QStringLiteral("note_") + noteId) != nullptr; }, 20000));
    // A note added by a person is marked as theirs and protected.
    QCOMPARE(findItem(shown.find(QStringLiteral("note_") + noteId), QStringLiteral("lockLine"), true)
                 ->property("text")
                 .toString(),
             QStringLiteral("Added by you · protected"));

    // Typing goes after the note's text, and stays through a change of state.
    QVERIFY(shown.click(editButton()));
    QQuickItem* field = shown.editorField();
    QVERIFY(field);
    typeText(&shown.window, QStringLiteral(" blue"));
    QCOMPARE(field->property("text").toString(), QStringLiteral("Paint the shed blue"));
    auto* editor = shown.root->findChild<QObject*>(QStringLiteral("projectItemEditor"))
                       ->property("editorState")
                       .value<ProjectItemEditorState*>();
    QVERIFY(editor);
    // Moving the status away and back must leave the typed text untouched.
    editor->setProperty("status", QStringLiteral("pending"));
    editor->setProperty("status", QStringLiteral("active"));
    QCOMPARE(field->property("text").toString(), QStringLiteral("Paint the shed blue"));
    QVERIFY(saveScreenshot(&shown.window, QStringLiteral("projects_note_typed")));

    // The partner corrects the note first: the save is refused, and the
    // editor opens again with what was typed, before and after a reload.
    QJsonObject partners = noteBody(QStringLiteral("commitment"), QStringLiteral("Paint the shed green"));
    // The partner's correction uses the note's original revision and is accepted. That leaves the
    // editor's revision outdated.
    partners.insert(QStringLiteral("revision"), created.value(QStringLiteral("revision")));
    api(QStringLiteral("/api/project-items/") + noteId, QStringLiteral("PATCH"), partners);
    QTest::keyClick(&shown.window, Qt::Key_Return, Qt::ControlModifier);
    // A refused save still closes the editor. The view then holds the server's sentence.
    QVERIFY(shown.editorGone());
    QVERIFY(settled(*view));
    QCOMPARE(view->error(), QStringLiteral("This changed meanwhile. Reload and try again."));
    QVERIFY(shown.click(editButton()));
    QVERIFY((field = shown.editorField()));
    // The reopened editor restores the typed draft rather than the partner's text.
    QCOMPARE(field->property("text").toString(), QStringLiteral("Paint the shed blue"));
    QVERIFY(shown.click(shown.find(QStringLiteral("cancelNote"))));
    QVERIFY(shown.editorGone());
    // Refreshing clears the error. The draft outlives the reload, and the save now goes through
    // with a current revision.
    QVERIFY(shown.click(shown.find(QStringLiteral("refreshButton"))));
    QVERIFY(QTest::qWaitFor([&] { return view->error().isEmpty(); }, 20000));
    QVERIFY(settled(*view));
    QVERIFY(shown.click(editButton()));
    QVERIFY((field = shown.editorField()));
    QCOMPARE(field->property("text").toString(), QStringLiteral("Paint the shed blue"));
    QTest::keyClick(&shown.window, Qt::Key_Return, Qt::ControlModifier);
    QVERIFY(shown.editorGone());
    QVERIFY(settled(*view));
    QCOMPARE(view->error(), QString());
    QCOMPARE(itemWithText(api(QStringLiteral("/api/projects/") + id), QStringLiteral("Paint the shed blue"))
                 .value(QStringLiteral("id"))
                 .toString(),
             noteId);
    // A successful save drops the draft kept for that note.
    QVERIFY(view->draftFor(id, itemWithText(view->detail(), QStringLiteral("Paint the shed blue"))).isEmpty());

    // A new note written while the project moves to the ideas.
    QVERIFY(shown.click(shown.find(QStringLiteral("addButton"))));
    QVERIFY((field = shown.editorField()));
    typeText(&shown.window, QStringLiteral("Seen at the fair"));
    const QJsonObject shed = api(QStringLiteral("/api/projects/") + id);
    api(QStringLiteral("/api/projects/") + id + QStringLiteral("/stage"), QStringLiteral("POST"),
        QJsonObject{{QStringLiteral("stage"), QStringLiteral("idea")},
                    {QStringLiteral("revision"), shed.value(QStringLiteral("revision"))}});
    // With the project moved to the ideas, the reload leaves the detail for the list while the
    // editor is still open.
    view->load();
    QVERIFY(QTest::qWaitFor([&] { return view->display() == QLatin1String("list") && !view->loading(); }, 20000));
    // The note is still saved into the project it was started for.
    QTest::keyClick(&shown.window, Qt::Key_Return, Qt::ControlModifier);
    QVERIFY(shown.editorGone());
    QVERIFY(settled(*view));
    QCOMPARE(view->error(), QString());
    QVERIFY(!itemWithText(api(QStringLiteral("/api/projects/") + id), QStringLiteral("Seen at the fair")).isEmpty());
  }

  // A note that cites a message holding only a file names the file on its
  // chip.
  void fileOnlySourceIsNamed() {
    // This slot needs its own server whose analysis answers from the scripted model.
    ScriptedServer model;
    ServerFixture server;
    pointAnalysisAt(server, model.address());
    QVERIFY(server.start());
    MemoryStore store;
    auto chat = testModeState(server, store);
    QVERIFY(signIn(*chat, false));
    const auto call = [&](const QString& path, const QString& method, std::optional<QJsonObject> body) {
      const auto answer = run(chat->api()->request(path, method, body));
      return answer.value ? answer.value->toObject() : QJsonObject();
    };
    const QString projectId =
        call(QStringLiteral("/api/projects"), QStringLiteral("POST"),
             QJsonObject{{QStringLiteral("name"), QStringLiteral("Kitchen")}, {QStringLiteral("goal"), QString()}})
            .value(QStringLiteral("id"))
            .toString();
    QTemporaryFile file;
    QVERIFY(file.open());
    // The file holds only a few bytes and is uploaded under the name plan.pdf.
    file.write("%PDF-1.4 plan");
    file.flush();
    const auto stored =
        run(chat->api()->upload(QStringLiteral("/api/files"), file.fileName(), false, {}, QStringLiteral("plan.pdf")));
    QVERIFY2(stored.value, qPrintable(stored.errorText()));
    // The message has an empty body and only the file attached.
    const QString messageId =
        call(QStringLiteral("/api/channels/general/messages"), QStringLiteral("POST"),
             QJsonObject{{QStringLiteral("body"), QString()},
                         {QStringLiteral("fileId"), stored.value->value(QStringLiteral("id"))},
                         {QStringLiteral("clientId"), QUuid::createUuid().toString(QUuid::WithoutBraces)}})
            .value(QStringLiteral("id"))
            .toString();
    QVERIFY(!messageId.isEmpty());
    // One scripted add_note operation cites that message as its only source.
    model.answerJson(
        200, completion(QJsonArray{
                 analysisOp(QStringLiteral("add_note"), {{QStringLiteral("project"), projectId},
                                                         {QStringLiteral("kind"), QStringLiteral("decision")},
                                                         {QStringLiteral("text"), QStringLiteral("Build to the plan")},
                                                         {QStringLiteral("sources"), QJsonArray{messageId}}})}));
    call(QStringLiteral("/api/projects/sync"), QStringLiteral("POST"), std::nullopt);
    // The note arrives after the sync, so the project is polled for up to 20 s.
    QVERIFY(QTest::qWaitFor(
        [&] {
          return !itemWithText(call(QStringLiteral("/api/projects/") + projectId, QStringLiteral("GET"), std::nullopt),
                               QStringLiteral("Build to the plan"))
                      .isEmpty();
        },
        20000));

    ViewWindow shown;
    QVERIFY2(shown.open(chat.get()), qPrintable(shown.error));
    shown.view->pollMs = 600000;
    shown.view->open(projectId);
    QVERIFY(QTest::qWaitFor(
        [&] {
          QQuickItem* chip = shown.find(QStringLiteral("sourceChip"));
          // The source chip shows the uploaded file's name, because the message has no text.
          return chip && chip->property("label").toString() == QLatin1String("plan.pdf");
        },
        20000));
    QVERIFY(saveScreenshot(&shown.window, QStringLiteral("projects_file_source")));
    shown.view->dispose();
  }

  // With a key on the server the analysis is offered: the banner leaves
  // "Connect AI", and "Catch up now" asks the server to run.
  void configuredAnalysisOffersCatchUp() {
    ServerFixture server;
    // Only the address given here differs from a server with no analysis. This view then reports
    // analysis as configured.
    pointAnalysisAt(server, QStringLiteral("http://127.0.0.1:9"));
    QVERIFY(server.start());
    MemoryStore store;
    auto chat = testModeState(server, store);
    QVERIFY(signIn(*chat, false));

    ProjectsViewState view;
    view.pollMs = 600000;
    view.setChat(chat.get());
    view.start();
    QVERIFY(settled(view));
    QVERIFY(view.configured());
    QVERIFY(view.canSync());
    QCOMPARE(view.bannerText(), QStringLiteral("Ready for your next conversation."));
    QCOMPARE(view.settingsText(), QStringLiteral("AI & business notes"));
    // sync() marks the view busy at once, and it cannot sync again until that run ends. Exactly
    // one sync request reaches the server.
    view.sync();
    QVERIFY(view.busy());
    QVERIFY(!view.canSync());
    QVERIFY(settled(view));
    QCOMPARE(view.error(), QString());
    QCOMPARE(server.served(QStringLiteral("POST /api/projects/sync")), 1);
    view.dispose();
  }

  void archivedProjects() {
    // A fresh server: only archived projects.
    ServerFixture server;
    QVERIFY(server.start());
    MemoryStore store;
    auto chat = testModeState(server, store);
    QVERIFY(signIn(*chat, false));
    auto created = run(chat->api()->request(
        QStringLiteral("/api/projects"), QStringLiteral("POST"),
        QJsonObject{{QStringLiteral("name"), QStringLiteral("Old shop")}, {QStringLiteral("goal"), QString()}}));
    QVERIFY(created.value);
    const QJsonObject project = created.value->toObject();
    // The archiving PATCH repeats the name and goal together with the current revision.
    const QJsonObject archive{{QStringLiteral("name"), QStringLiteral("Old shop")},
                              {QStringLiteral("goal"), QString()},
                              {QStringLiteral("revision"), project.value(QStringLiteral("revision"))},
                              {QStringLiteral("archived"), true}};
    QVERIFY(run(chat->api()->request(QStringLiteral("/api/projects/") + project.value(QStringLiteral("id")).toString(),
                                     QStringLiteral("PATCH"), archive))
                .value);

    ProjectsViewState view;
    view.pollMs = 600000;
    view.setChat(chat.get());
    view.start();
    QVERIFY(settled(view));
    // Archived projects are hidden by default, so the list counts as empty.
    QVERIFY(view.listEmpty());
    QVERIFY(view.cards().isEmpty());
    QCOMPARE(view.archiveToggleText(), QStringLiteral("Show archived projects"));
    // Showing archived projects brings the card back, with the archived mark added to its title.
    view.toggleArchived();
    QCOMPARE(view.cards().size(), 1);
    QCOMPARE(view.cards().at(0).toMap().value(QStringLiteral("title")).toString(),
             QStringLiteral("Old shop · Archived"));
    QCOMPARE(view.archiveToggleText(), QStringLiteral("Hide archived projects"));
    view.dispose();
  }
};

// Creates the application and runs the private slots in declaration order.
QTEST_MAIN(ProjectsViewTest)
#include "tst_projects_view.moc"
