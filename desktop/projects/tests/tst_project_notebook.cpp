// The notebooks of the "projects" and "ideas" panes against the real server:
// their state part with both partners signed in, the source dialog's request,
// and the panes' QML offscreen with the project window open. Screenshots go
// to HOLLOWMERE_SCREENSHOTS for a person to look at.

#include "test_support.h"
#include "window_support.h"

#include "calls/call_window_hook.h"
#include "model_script.h"
#include "client/channel_scope.h"
#include "project_notebook.h"
#include "project_source.h"
#include "workspace/channel_pane.h"
#include "workspace/message_tile.h"

#include <QJsonArray>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <QUuid>
#include <QtQml/qqmlextensionplugin.h>

// Exercises the project and idea notebooks against a real server with two signed-in accounts that
// share one server across most tests, so records made by earlier tests remain and checks look for
// their own ids rather than totals. Some tests drive ProjectNotebookState,
// ProjectSourceDialogState and CallWindowHook directly. Others load a ChannelPane through
// PaneWindow and click through its QML offscreen. Two tests start a server of their own: one
// scripts the analysis model and then stops and restarts that server, and one fills a fresh ideas
// channel with sixty messages. The imports register the statically linked QML modules the panes
// load.
Q_IMPORT_QML_PLUGIN(Hollowmere_WorkspacePlugin)
Q_IMPORT_QML_PLUGIN(Hollowmere_ProjectsPlugin)

using namespace hollowmere;
using namespace hollowmere::test;

namespace {
// Lists the card ids in the notebook's present order; the list is empty when there are no cards.
QStringList cardIds(const ProjectNotebookState& notebook) {
  QStringList ids;
  for (const QVariant& card : notebook.cards()) ids << card.toMap().value(QStringLiteral("id")).toString();
  return ids;
}

// Gives the meta line of the card with that id, or an empty string when the notebook has no such
// card.
QString cardMeta(const ProjectNotebookState& notebook, const QString& id) {
  for (const QVariant& card : notebook.cards())
    if (card.toMap().value(QStringLiteral("id")).toString() == id)
      return card.toMap().value(QStringLiteral("meta")).toString();
  return {};
}

// A fresh client id for each post, so no two sends in the run share one.
QString uuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

// The channel of that name as the signed-in side holds it; empty when there is none.
QJsonObject channelRecord(const ChatState& chat, const QString& name) {
  // The first channel with that name wins.
  for (const QJsonObject& channel : chat.channels())
    if (channel.value(QStringLiteral("name")).toString() == name) return channel;
  return {};
}
}  // namespace

// A channel's pane shown alone in a window, as the board holds it.
struct PaneWindow {
  // Declared before the window and the root, so the root is destroyed first, then the window, then
  // the engine that made the root.
  QQmlEngine engine;
  QQuickWindow window;
  std::unique_ptr<QObject> root;
  ChannelPaneState* pane = nullptr;
  QString error;

  // The width sizes only the window; the pane item itself is fixed at 440 by 880. On false, error
  // says whether loading or creation failed.
  bool open(ChatState* chat, const QJsonObject& channel, int width) {
    engine.addImportPath(QStringLiteral("qrc:/"));
    window.resize(width, 900);
    window.setColor(QColor(0xF8, 0xF9, 0xF6));
    QQmlComponent component(&engine);
    // Loads an inline document holding only a ChannelPane, so the pane is tested without the rest
    // of the board.
    component.setData("import QtQuick\nimport Hollowmere.Workspace\nChannelPane {}", QUrl());
    // Waits up to 5 s for the import to resolve, because setData may load asynchronously.
    if (!QTest::qWaitFor([&] { return !component.isLoading(); }, 5000)) {
      error = QStringLiteral("the pane did not load");
      return false;
    }
    // The workspace and channel are given as initial properties, so the pane has both before its
    // first binding runs.
    root.reset(component.createWithInitialProperties(
        {{QStringLiteral("workspace"), QVariant::fromValue(chat)}, {QStringLiteral("channel"), channel}}));
    if (!root) {
      error = component.errorString();
      return false;
    }
    auto* item = qobject_cast<QQuickItem*>(root.get());
    item->setParentItem(window.contentItem());
    item->setSize(QSizeF(440, 880));
    window.show();
    pane = root->property("paneState").value<ChannelPaneState*>();
    // True only when the window was exposed and the pane published its state.
    return QTest::qWaitForWindowExposed(&window) && pane;
  }
  // The pane's notebook once it has made one; null when it made none.
  ProjectNotebookState* notebook() const {
    // The pane makes its notebook after loading, so this polls for up to 5 s before giving up with
    // null.
    if (!QTest::qWaitFor([&] { return pane->property("notebook").value<QObject*>() != nullptr; }, 5000)) return nullptr;
    return qobject_cast<ProjectNotebookState*>(pane->property("notebook").value<QObject*>());
  }
  // Searches the whole item tree under the window's content item by object name.
  QQuickItem* find(const QString& objectName) { return findItem(window.contentItem(), objectName, true); }
};

class ProjectNotebookTest : public QObject {
  Q_OBJECT
 private:
  // Shared by every test that does not start its own server, so projects and messages build up
  // across tests.
  ServerFixture m_server;
  MemoryStore m_store;
  MemoryStore m_partnerStore;
  std::unique_ptr<ChatState> m_chat;
  std::unique_ptr<ChatState> m_partner;

  // A poll interval of ten minutes keeps polling out of each test, so changes reach the notebook
  // only through explicit loads and live updates. Chat and stage are set before start.
  std::unique_ptr<ProjectNotebookState> notebook(ChatState& chat, const QString& stage) {
    auto made = std::make_unique<ProjectNotebookState>();
    made->pollMs = 600000;
    made->setChat(&chat);
    made->setStage(stage);
    made->start();
    return made;
  }
  // Settled means neither loading nor busy within 10 s.
  static bool settled(const ProjectNotebookState& notebook) {
    return QTest::qWaitFor([&] { return !notebook.loading() && !notebook.busy(); }, 10000);
  }
  // Runs a request as the first user with run's default limit. It returns an empty object when the
  // request fails.
  QJsonObject api(const QString& path, const QString& method = QStringLiteral("GET"),
                  std::optional<QJsonObject> body = std::nullopt) {
    const auto answer = run(m_chat->api()->request(path, method, body));
    return answer.value ? answer.value->toObject() : QJsonObject();
  }
  // Creates a record of the given stage with an empty goal; the caller reads its id and revision
  // from the answer.
  QJsonObject newRecord(const QString& name, const QString& stage = QStringLiteral("project")) {
    return api(
        QStringLiteral("/api/projects"), QStringLiteral("POST"),
        QJsonObject{
            {QStringLiteral("name"), name}, {QStringLiteral("goal"), QString()}, {QStringLiteral("stage"), stage}});
  }
  // Empty when the signed-in side holds no channel of that name.
  QString channelNamed(const QString& name) const {
    return channelRecord(*m_chat, name).value(QStringLiteral("id")).toString();
  }

 private slots:
  // Both sides sign in to the same shared server; later tests use m_partner for what the other
  // person sees.
  void initTestCase() {
    QVERIFY2(m_server.start(), m_server.log().constData());
    m_chat = testModeState(m_server, m_store);
    QVERIFY(signIn(*m_chat, false));
    m_partner = testModeState(m_server, m_partnerStore);
    QVERIFY(signIn(*m_partner, true));
    // The ideas pane tests need the server to provide an ideas channel.
    QVERIFY(!channelNamed(QStringLiteral("ideas")).isEmpty());
  }

  // "New idea" sends the stage and opens the new idea; moving it from its
  // window closes the window, and the idea leaves the ideas notebook for
  // the projects one.
  void ideaIsCreatedOpenedAndMovedToProjects() {
    // Two notebooks on the same account, one per stage, so a move can be seen leaving one and
    // reaching the other.
    auto ideas = notebook(*m_chat, QStringLiteral("idea"));
    auto projects = notebook(*m_chat, QStringLiteral("project"));
    QVERIFY(settled(*ideas));
    QVERIFY(settled(*projects));
    QCOMPARE(ideas->caption(), QStringLiteral("Ideas & notes"));
    QCOMPARE(ideas->newText(), QStringLiteral("New idea"));

    // An empty first argument makes this a new record, created with the notebook's stage, idea.
    ideas->saveProject({}, QJsonObject{{QStringLiteral("name"), QStringLiteral("Bike trailer")},
                                       {QStringLiteral("goal"), QStringLiteral("Carry the market stall")}});
    QVERIFY(QTest::qWaitFor([&] { return ideas->modalOpen(); }, 10000));
    QVERIFY(settled(*ideas));
    // The id of the newly created idea, which the notebook opened on its own.
    const QString id = ideas->openId();
    QCOMPARE(ideas->modalName(), QStringLiteral("Bike trailer"));
    QCOMPARE(ideas->modalLabel(), QStringLiteral("Idea"));
    // The server confirms the stage that was sent, not just the notebook's label.
    QCOMPARE(api(QStringLiteral("/api/projects/") + id).value(QStringLiteral("stage")).toString(),
             QStringLiteral("idea"));
    QVERIFY(cardIds(*ideas).contains(id));
    // The detail arrives with the load that the opening started.
    QVERIFY(QTest::qWaitFor([&] { return !ideas->modalLoading(); }, 5000));
    QCOMPARE(ideas->modalGoal(), QStringLiteral("Carry the market stall"));
    // Stages are kept apart: the idea must not appear among the project cards.
    QVERIFY(!cardIds(*projects).contains(id));

    // A note from the window lands in the open record and shows in it.
    ideas->saveNote(ideas->modal(), {},
                    QJsonObject{{QStringLiteral("kind"), QStringLiteral("idea")},
                                {QStringLiteral("text"), QStringLiteral("Borrow the welder")},
                                {QStringLiteral("owner"), QJsonValue::Null},
                                {QStringLiteral("due"), QJsonValue::Null},
                                {QStringLiteral("status"), QStringLiteral("active")},
                                {QStringLiteral("question"), QString()}});
    // The note is saved through the open window's record.
    QVERIFY(settled(*ideas));
    QCOMPARE(ideas->modalNotes().size(), 1);
    QCOMPARE(ideas->modalNotes().at(0).toMap().value(QStringLiteral("label")).toString(), QStringLiteral("Ideas"));
    // No sends are left pending after the save.
    QVERIFY(ideas->clientIds().isEmpty());

    QSignalSpy closing(ideas.get(), &ProjectNotebookState::closeModalRequested);
    // Moves the idea to the projects stage from its window; the true argument goes with the
    // window-closing path checked below.
    ideas->move(ideas->modal(), true);
    QVERIFY(settled(*ideas));
    QCOMPARE(ideas->error(), QString());
    // The move must ask the window to close exactly once.
    QCOMPARE(closing.count(), 1);
    QVERIFY(!cardIds(*ideas).contains(id));
    // Its id no longer belongs to a card: the window stops following it.
    QVERIFY(ideas->openIds().isEmpty());
    // Tells the notebook the window has finished closing.
    ideas->modalClosed();
    // With polling at ten minutes, the card can reach the projects notebook within these 5 s only
    // by a live update.
    QVERIFY(QTest::qWaitFor([&] { return cardIds(*projects).contains(id); }, 5000));
    // The note went to the idea's thread as well.
    QCOMPARE(cardMeta(*projects, id), QStringLiteral("1 note · 1 comment"));

    // A stale move is refused in the server's words and the window stays.
    projects->openProject(QJsonObject{{QStringLiteral("id"), id},
                                      {QStringLiteral("name"), QStringLiteral("Bike trailer")},
                                      {QStringLiteral("revision"), QStringLiteral("stale")}});
    // Opening with a stale revision puts that revision into the window's record.
    QVERIFY(settled(*projects));
    QSignalSpy notClosing(projects.get(), &ProjectNotebookState::closeModalRequested);
    // A move that carries the stale revision must be refused by the server.
    projects->move(QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("revision"), QStringLiteral("stale")}},
                   true);
    QVERIFY(settled(*projects));
    // The server's refusal text is shown, no close is requested, and the window stays open.
    QVERIFY(!projects->error().isEmpty());
    QCOMPARE(notClosing.count(), 0);
    QVERIFY(projects->modalOpen());
  }

  // An archived project opened from a link has its card while it is the
  // last opened one; a second opening while a window is open does nothing.
  void openedArchivedProjectKeepsItsCardUntilAnotherOpens() {
    // Archived through a PATCH with its current revision; archived records are left out of the
    // notebook's card list.
    const QJsonObject old = newRecord(QStringLiteral("Old shed"));
    const QString oldId = old.value(QStringLiteral("id")).toString();
    api(QStringLiteral("/api/projects/") + oldId, QStringLiteral("PATCH"),
        QJsonObject{{QStringLiteral("name"), QStringLiteral("Old shed")},
                    {QStringLiteral("goal"), QString()},
                    {QStringLiteral("revision"), old.value(QStringLiteral("revision"))},
                    {QStringLiteral("archived"), true}});
    // A second, unarchived record for the ignored second opening below.
    const QString otherId = newRecord(QStringLiteral("New shed")).value(QStringLiteral("id")).toString();
    auto projects = notebook(*m_chat, QStringLiteral("project"));
    QVERIFY(settled(*projects));
    // The archived record has no card after the first load.
    QVERIFY(!cardIds(*projects).contains(oldId));

    projects->openProject(
        QJsonObject{{QStringLiteral("id"), oldId}, {QStringLiteral("name"), QStringLiteral("Old shed")}});
    // Opening starts loading the detail at once.
    QVERIFY(projects->modalLoading());
    // A second opening while a window is open is ignored, so openId keeps the archived record's
    // id.
    projects->openProject(
        QJsonObject{{QStringLiteral("id"), otherId}, {QStringLiteral("name"), QStringLiteral("New shed")}});
    QCOMPARE(projects->openId(), oldId);
    QVERIFY(QTest::qWaitFor([&] { return !projects->modalLoading(); }, 5000));
    QVERIFY(settled(*projects));
    // Once opened, the archived record gets a card even though the list leaves it out.
    QVERIFY(cardIds(*projects).contains(oldId));
    QCOMPARE(projects->modal().value(QStringLiteral("archived")).toInt(), 1);

    // After the window closes, a reload still keeps the card, because this is still the last
    // opened record.
    projects->modalClosed();
    projects->load();
    QVERIFY(settled(*projects));
    QVERIFY(cardIds(*projects).contains(oldId));
    // The closed window's record stays a moment for its closing, then goes.
    QVERIFY(!projects->modal().isEmpty());
    // The closed window's record is cleared within 2 s.
    QVERIFY(QTest::qWaitFor([&] { return projects->modal().isEmpty(); }, 2000));

    // Opening another record replaces the last opened one, so the archived card disappears.
    projects->openProject(
        QJsonObject{{QStringLiteral("id"), otherId}, {QStringLiteral("name"), QStringLiteral("New shed")}});
    QVERIFY(QTest::qWaitFor([&] { return !projects->modalLoading(); }, 5000));
    QVERIFY(settled(*projects));
    QVERIFY(!cardIds(*projects).contains(oldId));
  }

  // A comment in a project's thread reaches the partner's open window live,
  // and the partner's card counts it after the update event.
  void commentReachesThePartnersNotebookLive() {
    const QString id = newRecord(QStringLiteral("Porch roof")).value(QStringLiteral("id")).toString();
    // Project comment threads are scoped to the projects channel together with the project id.
    const QString channel = channelNamed(QStringLiteral("projects"));
    auto partnerNotebook = notebook(*m_partner, QStringLiteral("project"));
    QVERIFY(settled(*partnerNotebook));
    // The partner opens the window first, so the comment that follows must arrive live.
    partnerNotebook->openProject(
        QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("name"), QStringLiteral("Porch roof")}});
    QVERIFY(settled(*partnerNotebook));
    // A fresh record shows zero notes and zero comments before anything is sent.
    QCOMPARE(cardMeta(*partnerNotebook, id), QStringLiteral("0 notes · 0 comments"));
    // The thread the partner's window shows, and the one the user writes in.
    ProjectThreadScope partnerThread(m_partner.get(), channel, id);
    // Both thread scopes are refreshed before the send, so the partner's scope is already
    // following the thread.
    QVERIFY(!run(partnerThread.refresh()).error);
    ProjectThreadScope thread(m_chat.get(), channel, id);
    QVERIFY(!run(thread.refresh()).error);

    // The user sends into the same thread; the comment must reach the partner's scope within 5 s.
    const auto sent = run(thread.send(QStringLiteral("Slate, not tin"), uuid()));
    QVERIFY2(!sent.error, qPrintable(sent.errorText()));
    QVERIFY(QTest::qWaitFor(
        [&] {
          const auto messages = partnerThread.messages();
          return !messages.isEmpty() &&
                 messages.last().value(QStringLiteral("body")).toString() == QLatin1String("Slate, not tin");
        },
        5000));
    // The partner's card meta must count the comment, and the meta is printed on failure.
    QVERIFY2(
        QTest::qWaitFor([&] { return cardMeta(*partnerNotebook, id) == QStringLiteral("0 notes · 1 comment"); }, 5000),
        qPrintable(cardMeta(*partnerNotebook, id)));
    // The open window's record is updated with the count as well, not only the card.
    QCOMPARE(partnerNotebook->modal().value(QStringLiteral("comment_count")).toInt(), 1);
    // Both scopes are disposed before they leave scope.
    partnerThread.dispose();
    thread.dispose();
  }

  // An idea the analysis made from a loose message takes that message out
  // of the ideas notebook; a failed load keeps the cards under its error
  // until a retry goes through.
  void linkedMessagesLeaveAndFailedLoadsKeepTheCards() {
    // A server of its own, whose analysis goes to this scripted model and which can be stopped
    // without touching the shared one.
    ScriptedServer model;
    ServerFixture server;
    // Must come before start, so the launched server gets the analysis address.
    pointAnalysisAt(server, model.address());
    QVERIFY(server.start());
    MemoryStore store;
    auto chat = testModeState(server, store);
    QVERIFY(signIn(*chat, false));
    // The notebook takes its loose messages from this ideas channel scope.
    ChannelScope scope(chat.get(), QStringLiteral("ideas"));
    QVERIFY(!run(scope.refresh()).error);
    auto ideas = notebook(*chat, QStringLiteral("idea"));
    ideas->setScope(&scope);
    QVERIFY(settled(*ideas));

    // A plain message in ideas with no project stays loose until something links it.
    const auto said =
        run(chat->api()->request(QStringLiteral("/api/channels/ideas/messages"), QStringLiteral("POST"),
                                 QJsonObject{{QStringLiteral("body"), QStringLiteral("A rain barrel by the shed?")},
                                             {QStringLiteral("clientId"), uuid()}}));
    QVERIFY(said.value);
    const QString messageId = said.value->toObject().value(QStringLiteral("id")).toString();
    // The notebook lists the new message as its only loose one.
    QVERIFY(QTest::qWaitFor([&] { return ideas->looseMessages()->count() == 1; }, 5000));
    QCOMPARE(ideas->looseMessages()->idAt(0), messageId);

    const QJsonArray cited{messageId};
    // Queues one answer: an idea that cites the message, a link of the message to it, and a note,
    // all tied through the ref "p1".
    model.answerJson(
        200,
        completion(QJsonArray{
            analysisOp(QStringLiteral("create_project"), {{QStringLiteral("ref"), QStringLiteral("p1")},
                                                          {QStringLiteral("name"), QStringLiteral("Rain barrel")},
                                                          {QStringLiteral("stage"), QStringLiteral("idea")},
                                                          {QStringLiteral("sources"), cited}}),
            analysisOp(QStringLiteral("link_messages"), {{QStringLiteral("project"), QStringLiteral("p1")},
                                                         {QStringLiteral("message_ids"), cited},
                                                         {QStringLiteral("sources"), cited}}),
            analysisOp(QStringLiteral("add_note"), {{QStringLiteral("project"), QStringLiteral("p1")},
                                                    {QStringLiteral("kind"), QStringLiteral("idea")},
                                                    {QStringLiteral("text"), QStringLiteral("Under the shed's gutter")},
                                                    {QStringLiteral("sources"), cited}})}));
    // The sync asks the model and applies its operations.
    QVERIFY(!run(chat->api()->request(QStringLiteral("/api/projects/sync"), QStringLiteral("POST"))).error);
    // The new card and the message leaving the loose list are awaited together, up to 15 s.
    QVERIFY(QTest::qWaitFor([&] { return ideas->cards().size() == 1 && ideas->looseMessages()->count() == 0; }, 15000));
    QVERIFY(ideas->linkedMessageIds().contains(messageId));

    // With the server down, a reload fails but keeps the one card under the error, and the empty
    // state stays hidden.
    server.stop();
    ideas->load();
    QVERIFY(settled(*ideas));
    QVERIFY(!ideas->error().isEmpty());
    QCOMPARE(ideas->cards().size(), 1);
    QVERIFY(!ideas->showEmpty());
    // After the restart, a reload clears the error and still shows the one card.
    QVERIFY(server.restart());
    ideas->load();
    QVERIFY(settled(*ideas));
    QCOMPARE(ideas->error(), QString());
    QCOMPARE(ideas->cards().size(), 1);
    const QString ideaId = cardIds(*ideas).value(0);
    // The notebook and the scope are disposed before the pane test below makes its own.
    ideas->dispose();
    scope.dispose();

    // In the pane: "View conversation" under the note, then "Open #ideas",
    // closes the source dialog and the window and brings the channel up.
    const QJsonObject channel = channelRecord(*chat, QStringLiteral("ideas"));
    // Comments on the idea fill its thread under where the source dialog opens.
    QStringList commentIds;
    // Back on its socket since the restart above before anything is sent.
    QVERIFY(QTest::qWaitFor([&] { return chat->connected(); }, 30000));
    {
      // The idea's comment thread lives in the ideas channel, keyed by the idea's id.
      ProjectThreadScope thread(chat.get(), channel.value(QStringLiteral("id")).toString(), ideaId);
      QVERIFY(!run(thread.refresh()).error);
      // Eight comments fill the thread, so a comment tile lies under where the source dialog
      // opens.
      for (int i = 1; i <= 8; ++i) {
        const auto sent = run(thread.send(QStringLiteral("Comment %1 on the barrel").arg(i), uuid()));
        QVERIFY2(sent.value, qPrintable(sent.errorText()));
        commentIds << sent.value->value(QStringLiteral("id")).toString();
      }
      thread.dispose();
    }
    PaneWindow shown;
    QVERIFY2(shown.open(chat.get(), channel, 1000), qPrintable(shown.error));
    QQuickWindow& window = shown.window;
    // Spies on the pane root's focusChannel signal, which Open #ideas should emit with the channel
    // id.
    QSignalSpy focused(shown.root.get(), SIGNAL(focusChannel(QString)));
    auto* pane = shown.pane;
    auto* nb = shown.notebook();
    QVERIFY(nb);
    QVERIFY(QTest::qWaitFor([&] { return nb->cards().size() == 1 && !nb->loading(); }, 5000));
    // Opens the idea's window from the record its card carries.
    pane->openProject(QJsonObject::fromVariantMap(nb->cards().at(0).toMap().value(QStringLiteral("record")).toMap()));
    const auto find = [&](const QString& objectName) { return shown.find(objectName); };
    QVERIFY(QTest::qWaitFor([&] { return find(QStringLiteral("viewConversation")) != nullptr; }, 5000));
    QTest::qWait(300);
    QTest::mouseClick(&window, Qt::LeftButton, Qt::NoModifier, centreOf(find(QStringLiteral("viewConversation"))));
    QVERIFY(QTest::qWaitFor([&] { return find(QStringLiteral("openSourceChannel")) != nullptr; }, 5000));
    // The dialog names the channel the cited message was said in.
    QCOMPARE(find(QStringLiteral("openSourceChannel"))->property("text").toString(), QStringLiteral("Open #ideas"));
    // The cited message is unchanged, so no change warning is shown.
    QVERIFY(!find(QStringLiteral("sourceChanged")));
    QVERIFY(find(QStringLiteral("sourceMessage")));
    QVERIFY(saveScreenshot(&window, QStringLiteral("notebook_source_dialog"), 400));

    // The source dialog stands over the idea's comments: a right-click on
    // its message opens that message's menu, never the menu of the comment
    // behind it.
    QQuickItem* message = find(QStringLiteral("sourceMessage"));
    const QPoint atMessage = centreOf(message);
    // The comment list of the idea's thread, searched below for a tile under the dialog's message.
    QQuickItem* comments = find(QStringLiteral("comments-") + ideaId);
    QVERIFY(comments);
    QQuickItem* behind = nullptr;
    // Polls for a comment tile whose scene box contains the message's centre, which proves the
    // dialog covers a comment at the click point.
    QVERIFY(QTest::qWaitFor(
        [&] {
          for (const QString& commentId : commentIds) {
            QQuickItem* tile = findItem(comments, QStringLiteral("tile-") + commentId, true);
            if (tile && tile->mapRectToScene(QRectF(0, 0, tile->width(), tile->height())).contains(atMessage))
              behind = tile;
          }
          return behind != nullptr;
        },
        20000));
    QTest::mouseClick(&window, Qt::RightButton, Qt::NoModifier, atMessage);
    // The menu is looked up as a child of the dialog's message; it must open within 20 s.
    QObject* ownMenu = message->findChild<QObject*>(QStringLiteral("messageMenu"));
    QVERIFY(ownMenu && QTest::qWaitFor([&] { return ownMenu->property("opened").toBool(); }, 20000));
    QVERIFY(saveScreenshot(&window, QStringLiteral("notebook_menu_over_comments"), 400));
    QObject* behindMenu = behind->findChild<QObject*>(QStringLiteral("messageMenu"));
    // The comment behind may have no menu at all, or must have one that is not visible.
    QVERIFY2(!behindMenu || !behindMenu->property("visible").toBool(), "the menu of the comment behind opened");
    // Escape closes the menu before the next click on the dialog.
    QTest::keyClick(&window, Qt::Key_Escape);
    QVERIFY(QTest::qWaitFor([&] { return !ownMenu->property("visible").toBool(); }, 20000));
    QTest::mouseClick(&window, Qt::LeftButton, Qt::NoModifier, centreOf(find(QStringLiteral("openSourceChannel"))));
    // The click must emit focusChannel exactly once, with the ideas channel's id.
    QVERIFY(QTest::qWaitFor([&] { return focused.count() == 1; }, 3000));
    QCOMPARE(focused.at(0).at(0).toString(), channel.value(QStringLiteral("id")).toString());
    // Both the window and the source dialog close.
    QVERIFY(QTest::qWaitFor([&] { return !nb->modalOpen() && !find(QStringLiteral("openSourceChannel")); }, 3000));
  }

  // The source dialog's one request: a chat message that changed since,
  // and a passage that is gone.
  void sourceDialogReadsTheSource() {
    // A message posted in general becomes the cited source.
    const QString channel = channelNamed(QStringLiteral("general"));
    const auto posted = run(m_chat->api()->request(
        QStringLiteral("/api/channels/") + channel + QStringLiteral("/messages"), QStringLiteral("POST"),
        QJsonObject{{QStringLiteral("body"), QStringLiteral("Paint the gate")}, {QStringLiteral("clientId"), uuid()}}));
    QVERIFY(posted.value);
    const QString messageId = posted.value->toObject().value(QStringLiteral("id")).toString();

    ProjectSourceDialogState source;
    source.setChat(m_chat.get());
    // Both the quote and the hash differ from what the server now holds, so the dialog must flag
    // the source as changed.
    source.setReference(QJsonObject{{QStringLiteral("id"), messageId},
                                    {QStringLiteral("quote"), QStringLiteral("Paint the fence")},
                                    {QStringLiteral("hash"), QStringLiteral("not-the-present-one")}});
    source.start();
    // Start switches to loading synchronously, before the request returns.
    QCOMPARE(source.phase(), QStringLiteral("loading"));
    QVERIFY(QTest::qWaitFor([&] { return source.phase() != QLatin1String("loading"); }, 5000));
    QCOMPARE(source.phase(), QStringLiteral("ready"));
    QVERIFY(source.hasMessage());
    QVERIFY(!source.hasPlainText());
    // A chat message reference gives a message but neither plain text nor a transcript.
    QVERIFY(!source.transcript());
    QVERIFY(source.sourceChanged());
    QCOMPARE(source.originalQuote(), QStringLiteral("Original quote: Paint the fence"));
    QCOMPARE(source.channelButton(), QStringLiteral("Open #general"));
    QCOMPARE(source.channelId(), channel);
    QVERIFY(source.metaLine().contains(QStringLiteral(" · #general · ")));

    // The same reference with its present hash warns of nothing.
    ProjectSourceDialogState same;
    same.setChat(m_chat.get());
    QJsonObject reference = source.reference();
    // Copies the hash the server returned for the message, so this reference matches the source as
    // it is now.
    reference.insert(QStringLiteral("hash"), source.detail().value(QStringLiteral("hash")));
    same.setReference(reference);
    same.start();
    QVERIFY(QTest::qWaitFor([&] { return same.phase() == QLatin1String("ready"); }, 5000));
    QVERIFY(!same.sourceChanged());

    ProjectSourceDialogState gone;
    gone.setChat(m_chat.get());
    // A transcript id whose call does not exist, so the request fails.
    gone.setReference(QJsonObject{{QStringLiteral("id"), QStringLiteral("transcript:nothing:0")}});
    gone.start();
    QVERIFY(QTest::qWaitFor([&] { return gone.phase() != QLatin1String("loading"); }, 5000));
    QCOMPARE(gone.phase(), QStringLiteral("failed"));
    QVERIFY2(gone.failure().startsWith(QStringLiteral("Could not load source: ")), qPrintable(gone.failure()));
    // The failure text must go on past its prefix with a reason.
    QVERIFY(gone.failure().size() > QStringLiteral("Could not load source: ").size());
  }

  // A cited passage of a video call opens the replay at its offset; of an
  // audio call, the transcript at the passage.
  void recordedCallGoesThroughTheHook() {
    // Spies on both hook signals, so each call can be checked to go to exactly one of them.
    QSignalSpy replays(CallWindowHook::instance(), &CallWindowHook::replayRequested);
    QSignalSpy transcripts(CallWindowHook::instance(), &CallWindowHook::transcriptRequested);
    const QJsonObject video{
        {QStringLiteral("call_id"), QStringLiteral("c1")},
        {QStringLiteral("start_ms"), 65000},
        {QStringLiteral("call"), QJsonObject{{QStringLiteral("media_type"), QStringLiteral("video")}}}};
    CallWindowHook::instance()->openRecordedCall(m_chat.get(), video);
    // A video call goes to the replay with the call id and the start_ms offset, here 65 000.
    QCOMPARE(replays.count(), 1);
    QCOMPARE(replays.at(0).at(1).toString(), QStringLiteral("c1"));
    QCOMPARE(replays.at(0).at(2).toLongLong(), 65000);
    QJsonObject unknownStart = video;
    unknownStart.insert(QStringLiteral("start_ms"), QJsonValue::Null);
    // A null start_ms is passed on as offset 0.
    CallWindowHook::instance()->openRecordedCall(m_chat.get(), unknownStart);
    QCOMPARE(replays.at(1).at(2).toLongLong(), 0);
    // With call set to null instead of a video call, the hook asks for the transcript instead of
    // the replay.
    const QJsonObject audio{{QStringLiteral("call_id"), QStringLiteral("c2")},
                            {QStringLiteral("start_ms"), 42000},
                            {QStringLiteral("call"), QJsonValue::Null}};
    CallWindowHook::instance()->openRecordedCall(m_chat.get(), audio);
    QCOMPARE(transcripts.count(), 1);
    QCOMPARE(transcripts.at(0).at(1).toString(), QStringLiteral("c2"));
    QCOMPARE(transcripts.at(0).at(2).toLongLong(), 42000);
    // The audio request leaves the replay count at two.
    QCOMPARE(replays.count(), 2);
  }

  // Both panes in a window: each shows its notebook, a project opened from
  // outside shows its window with notes and its comment thread.
  void panesShowTheirNotebooksWithTheWindowOpen() {
    const QString projectId = newRecord(QStringLiteral("Greenhouse")).value(QStringLiteral("id")).toString();
    // One commitment note with owner, due date and question, so the project's window has a note to
    // show.
    api(QStringLiteral("/api/projects/") + projectId + QStringLiteral("/items"), QStringLiteral("POST"),
        QJsonObject{{QStringLiteral("kind"), QStringLiteral("commitment")},
                    {QStringLiteral("text"), QStringLiteral("Order the glass")},
                    {QStringLiteral("owner"), QStringLiteral("Sam")},
                    {QStringLiteral("due"), QStringLiteral("Friday")},
                    {QStringLiteral("status"), QStringLiteral("pending")},
                    {QStringLiteral("question"), QStringLiteral("Which supplier?")},
                    {QStringLiteral("clientId"), uuid()}});
    // An idea with no notes, so the idea's window shows zero notes.
    const QString ideaId =
        newRecord(QStringLiteral("Rain barrel"), QStringLiteral("idea")).value(QStringLiteral("id")).toString();
    const QString ideasChannel = channelNamed(QStringLiteral("ideas"));
    // A loose message in ideas, which only the ideas pane should list.
    const auto loose = run(m_chat->api()->request(
        QStringLiteral("/api/channels/") + ideasChannel + QStringLiteral("/messages"), QStringLiteral("POST"),
        QJsonObject{{QStringLiteral("body"), QStringLiteral("What about a pond?")},
                    {QStringLiteral("clientId"), uuid()}}));
    QVERIFY(loose.value);
    const QString looseId = loose.value->toObject().value(QStringLiteral("id")).toString();

    // Each channel gets a fresh PaneWindow, so the two panes share no engine or state.
    for (const QString& name : {QStringLiteral("projects"), QStringLiteral("ideas")}) {
      const QJsonObject channel = channelRecord(*m_chat, name);
      PaneWindow shown;
      QVERIFY2(shown.open(m_chat.get(), channel, 1100), qPrintable(shown.error));
      QQuickWindow& window = shown.window;
      auto* pane = shown.pane;
      // Both channels show a notebook instead of a message list.
      QVERIFY(pane->showsNotebook());
      auto* nb = shown.notebook();
      QVERIFY(nb);
      QVERIFY(settled(*nb));
      const auto find = [&](const QString& objectName) { return shown.find(objectName); };
      const bool ideas = name == QLatin1String("ideas");
      const QString openId = ideas ? ideaId : projectId;
      // The heading of the record made above is clicked later, so its card must exist first.
      QVERIFY(QTest::qWaitFor([&] { return find(QStringLiteral("project-card-") + openId) != nullptr; }, 5000));
      QVERIFY(!find(QStringLiteral("messageList")));
      // The move control exists only on idea cards.
      QCOMPARE(find(QStringLiteral("moveCard")) != nullptr, ideas);
      if (ideas) QVERIFY(QTest::qWaitFor([&] { return find(QStringLiteral("loose-") + looseId) != nullptr; }, 5000));

      QVERIFY(saveScreenshot(&window, QStringLiteral("notebook_") + name));
      QTest::mouseClick(&window, Qt::LeftButton, Qt::NoModifier,
                        centreOf(find(QStringLiteral("project-heading-") + openId)));
      // Accepts either the window's item or the notebook's open flag, whichever shows first.
      QVERIFY(QTest::qWaitFor(
          [&] { return find(QStringLiteral("item-modal-") + openId) != nullptr || nb->modalOpen(); }, 3000));
      // Waits for the detail to finish loading and the comment thread to appear.
      QVERIFY(QTest::qWaitFor(
          [&] { return !nb->modalLoading() && find(QStringLiteral("comments-") + openId) != nullptr; }, 5000));
      QVERIFY(settled(*nb));
      QCOMPARE(find(QStringLiteral("modalLabel"))->property("text").toString(),
               ideas ? QStringLiteral("Idea") : QStringLiteral("Project"));
      QCOMPARE(find(QStringLiteral("modalMove")) != nullptr, ideas);
      // The project has the one commitment, the idea has none.
      QCOMPARE(nb->modalNotes().size(), ideas ? 0 : 1);
      // The thread's composer is keyed by the record id.
      QVERIFY(find(QStringLiteral("composer-project:") + openId));
      QVERIFY(saveScreenshot(&window, QStringLiteral("notebook_") + name + QStringLiteral("_window"), 400));

      // Its own second opening is ignored; the close button ends the window.
      pane->openProject(QJsonObject{{QStringLiteral("id"), QStringLiteral("other")},
                                    {QStringLiteral("name"), QStringLiteral("Other")}});
      // The pane's second opening of another record is ignored while the window is open.
      QCOMPARE(nb->openId(), openId);
      QTest::mouseClick(&window, Qt::LeftButton, Qt::NoModifier, centreOf(find(QStringLiteral("closeItem"))));
      QVERIFY(QTest::qWaitFor([&] { return !nb->modalOpen(); }, 3000));
      // Closing the window also removes its comment thread.
      QVERIFY(QTest::qWaitFor([&] { return find(QStringLiteral("comments-") + openId) == nullptr; }, 3000));
    }
  }

  // A long discussion in the ideas channel is a list like any other: rows
  // are made for what is in view, the rest as it is scrolled to.
  void longIdeasDiscussionMakesOnlyTheRowsInView() {
    // A fresh server, so the ideas channel holds only the sixty messages sent below.
    ServerFixture server;
    QVERIFY(server.start());
    MemoryStore store;
    auto chat = testModeState(server, store);
    QVERIFY(signIn(*chat, false));
    QStringList ids;
    for (int i = 1; i <= 60; ++i) {
      const auto said = run(
          chat->api()->request(QStringLiteral("/api/channels/ideas/messages"), QStringLiteral("POST"),
                               QJsonObject{{QStringLiteral("body"), QStringLiteral("Thought %1 on the garden").arg(i)},
                                           {QStringLiteral("clientId"), uuid()}}));
      QVERIFY(said.value);
      ids << said.value->toObject().value(QStringLiteral("id")).toString();
    }
    const QJsonObject channel = channelRecord(*chat, QStringLiteral("ideas"));

    PaneWindow shown;
    QVERIFY2(shown.open(chat.get(), channel, 1000), qPrintable(shown.error));
    auto* nb = shown.notebook();
    QVERIFY(nb);
    // All 60 messages reach the notebook's model even though not all are made as rows.
    QVERIFY(QTest::qWaitFor([&] { return nb->looseMessages()->count() == ids.size(); }, 10000));
    // The first row is made once the list has laid out.
    QVERIFY(QTest::qWaitFor([&] { return shown.find(QStringLiteral("loose-") + ids.first()) != nullptr; }, 5000));
    int made = 0;
    for (const QString& id : ids)
      made += findItem(shown.window.contentItem(), QStringLiteral("loose-") + id, false) ? 1 : 0;
    // Fewer than 30 rows made shows that rows outside the view are not created.
    QVERIFY2(made < ids.size() / 2, qPrintable(QStringLiteral("%1 rows made for 60 messages").arg(made)));

    QQuickItem* list = shown.find(QStringLiteral("idea-notebook"));
    QVERIFY(list);
    // Scrolling to the end must create the row for the last message.
    QMetaObject::invokeMethod(list, "positionViewAtEnd");
    QVERIFY(QTest::qWaitFor([&] { return shown.find(QStringLiteral("loose-") + ids.last()) != nullptr; }, 5000));
  }
};

// Creates the application and runs every private slot of the test object in declaration order.
QTEST_MAIN(ProjectNotebookTest)
#include "tst_project_notebook.moc"
