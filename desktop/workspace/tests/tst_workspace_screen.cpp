// The workspace screen loaded offscreen with the software renderer, driven
// with real input against the real server: views and their library lists,
// the banners, the search dialog and the workspace dialogs. Screenshots go to
// HOLLOWMERE_SCREENSHOTS for a person to look at.

#include "workspace_test_support.h"
#include "screen_window.h"
#include "call_test_support.h"

#include "calls/call_replay_dialog.h"
#include "calls/call_service.h"
#include "calls/call_window_hook.h"
#include "calls/video_call_dialog.h"
#include "channels_board.h"
#include "image_viewer_dialog.h"
#include "message_tile.h"
#include "search_dialog.h"
#include "workspace_screen.h"

#include <QClipboard>
#include <QDateTime>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QJsonDocument>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

// Drives one shared workspace screen through a fixed run of Qt Test slots, which execute in
// declaration order and build on each other's server state: the file shared in sharedFilesList is
// searched and saved later, the channels made in the dialog tests are selected afterwards, and the
// calls of callBanner leave the cards that callRowsOpenTheirDialogs opens. initTestCase starts
// both partners and their server, then opens one 1280×800 ScreenWindow for the signed-in side.
// Every later slot acts on that window by object name with real mouse and key events, or through
// the screen's state objects, and checks both the state and what is drawn. The partner acts only
// through its own API, so the screen sees those changes as realtime updates. workspaceOfOne alone
// builds its own server, session and window.
Q_IMPORT_QML_PLUGIN(Hollowmere_WorkspacePlugin)
Q_IMPORT_QML_PLUGIN(Hollowmere_ProjectsPlugin)
Q_IMPORT_QML_PLUGIN(Hollowmere_CallsPlugin)

using namespace hollowmere;
using namespace hollowmere::test;

// Test slots share m_p, m_engine and m_s, so a slot that fails midway can leave dialogs, views or
// window sizes behind for the slots after it; most slots therefore first wait for the dialog they
// need to be gone.
class WorkspaceScreenTest : public QObject {
  Q_OBJECT
 private:
  // Both sides of the shared workspace plus their server: me is the account the screen shows,
  // partner acts from the other side, and server.served() counts answered requests by method and
  // path, used throughout as before-and-after counts.
  Partners m_p;
  // Created once in initTestCase with the test object as parent, and reused by the second window
  // that workspaceOfOne opens.
  QQmlEngine* m_engine = nullptr;
  ScreenWindow m_s;

  // The screen's state object, read from the window rather than kept in a field, so it always
  // belongs to the window currently in m_s.
  WorkspaceScreenState* state() const { return m_s.state(); }
  // Looks up the "board" item, reads its boardState property and asks that state for the pane of
  // one channel id; returns null when the property does not hold a ChannelsBoardState.
  ChannelPaneState* pane(const QString& channelId) const {
    auto* board = m_s.find(QStringLiteral("board"))->property("boardState").value<ChannelsBoardState*>();
    return board ? board->pane(channelId) : nullptr;
  }
  // Opens the workspace menu of the given window and clicks the entry named "menu-" plus the
  // value, such as "menu-channel". Returns false at the first step that fails: the menu button
  // click, the list not opening within 20 s, or the entry click. The list is given another 100 ms
  // after it reports open before the entry is clicked.
  bool chooseFromMenu(ScreenWindow& s, const QString& value) {
    if (!s.click(QStringLiteral("workspaceMenu"))) return false;
    if (!QTest::qWaitFor([&] { return s.opened(QStringLiteral("workspaceMenuList")); }, 20000)) return false;
    QTest::qWait(100);
    return s.click(QStringLiteral("menu-") + value);
  }
  // Takes the "value" key of each menu entry map, in menu order; with a partner present this
  // yields settings and channel, and a workspace without one adds invite.
  QStringList menuValues(ScreenWindow& s) const {
    QStringList out;
    for (const auto& entry : s.state()->menuEntries()) out << entry.toMap().value(QStringLiteral("value")).toString();
    return out;
  }
  // Null while no searchDialog popup exists; otherwise the dialog's searchState property, so
  // callers that wait on its status must have opened the dialog first.
  SearchDialogState* searchState() const {
    QObject* dialog = m_s.popup(QStringLiteral("searchDialog"));
    return dialog ? dialog->property("searchState").value<SearchDialogState*>() : nullptr;
  }
  // Counts only answered GET /api/search requests, so a debounced or abandoned query leaves this
  // number unchanged.
  int searches() const { return m_p.server.served(QStringLiteral("GET /api/search")); }

  // The call window opens over the screen; minimised, the banner is in reach.
  bool minimiseCallWindow() {
    const QString window = QStringLiteral("videoCallDialog");
    // The && chain stops early: if the call window never opens, minimizeCall is not clicked, and
    // success also needs the popup object itself to disappear, not just to close.
    return QTest::qWaitFor([&] { return m_s.opened(window); }, 20000) && m_s.click(QStringLiteral("minimizeCall")) &&
           QTest::qWaitFor([&] { return !m_s.popup(window); }, 20000);
  }

 private slots:
  void initTestCase() {
    // Calls use test media sources and ICE on the loopback address.
    qputenv("HOLLOWMERE_FAKE_MEDIA", "1");
    // Both variables are set before the partners or any call service start, so everything created
    // afterwards sees them.
    qputenv("HOLLOWMERE_ICE_LOCAL_ADDRESSES", "127.0.0.1");
    // On failure the server's log becomes the message of the failed check.
    QVERIFY2(m_p.start(), m_p.server.log().constData());
    m_engine = new QQmlEngine(this);
    // The QML modules are looked up under the qrc:/ root as well as the engine's default paths.
    m_engine->addImportPath(QStringLiteral("qrc:/"));
    // The signed-in side's screen is opened at 1280×800, the size opensOnMessages expects to be
    // wide and tall.
    QVERIFY(m_s.open(*m_engine, *m_p.me, QSize(1280, 800)));
    // The general pane appearing marks the board as loaded; the partner check makes sure the menu
    // and banner tests below see a two-person workspace.
    QVERIFY(QTest::qWaitFor([&] { return m_s.find(QStringLiteral("pane-general")) != nullptr; }, 20000));
    QVERIFY(QTest::qWaitFor([&] { return state()->hasPartner(); }, 20000));
  }

  // The window is released here, while the engine that loaded it and the partners' server are
  // still alive.
  void cleanupTestCase() { m_s.window.reset(); }

  // Wide, tall, in test mode, with a partner and connected.
  void opensOnMessages() {
    // No tab has been clicked yet, so this is the view the screen opens on.
    QCOMPARE(state()->view(), QStringLiteral("conversation"));
    QVERIFY(state()->wide());
    QVERIFY(!state()->isShort());
    QVERIFY(m_s.shown(QStringLiteral("brand")));
    QVERIFY(!m_s.shown(QStringLiteral("plainMark")));
    QVERIFY(m_s.shown(QStringLiteral("partnerAvatar")));
    QVERIFY(m_s.find(QStringLiteral("startCall"))->isEnabled());
    QVERIFY(!m_s.shown(QStringLiteral("heading")));
    QVERIFY(!m_s.shown(QStringLiteral("connectionBanner")));
    QVERIFY(!m_s.shown(QStringLiteral("errorBanner")));
    QVERIFY(!m_s.shown(QStringLiteral("callBanner")));
    QCOMPARE(m_s.text(QStringLiteral("rightLabel")), QStringLiteral("Local testing · no password"));
    // At this size the bars have their full heights; workspaceOfOne checks the 48 and 40 they
    // shrink to at 700×480.
    QCOMPARE(m_s.find(QStringLiteral("topBar"))->height(), 66.0);
    QCOMPARE(m_s.find(QStringLiteral("navigation"))->height(), 54.0);
    // The invite entry is absent because the workspace already has its partner.
    QCOMPARE(menuValues(m_s), (QStringList{"settings", "channel"}));
    m_s.shoot(QStringLiteral("messages"));
  }

  // The board stays alive behind the other views: what was typed is still
  // in the same pane's composer on the way back.
  void switchingViewsKeepsTheComposers() {
    // The general composer is typed into with real focus and keys, while the ideas pane is edited
    // through its state; both texts must survive the trip through another view.
    QQuickItem* composer = m_s.find(QStringLiteral("composer-general"));
    QVERIFY(composer);
    ChannelPaneState* general = pane(QStringLiteral("general"));
    QTest::mouseClick(m_s.window.get(), Qt::LeftButton, Qt::NoModifier, m_s.centre(composer));
    QVERIFY(QTest::qWaitFor([&] { return composer->hasActiveFocus(); }, 20000));
    m_s.type(QStringLiteral("Half a thought"));
    QVERIFY(m_s.find(QStringLiteral("composer-ideas")));
    pane(QStringLiteral("ideas"))->edit(QStringLiteral("An idea for later"));

    QVERIFY(m_s.click(QStringLiteral("tab-projects")));
    QCOMPARE(state()->view(), QStringLiteral("projects"));
    // Leaving the board takes focus from the composer even though the composer item still exists,
    // hidden.
    QVERIFY(!composer->hasActiveFocus());
    QVERIFY(!m_s.find(QStringLiteral("board"))->isVisible());
    QVERIFY(m_s.shown(QStringLiteral("projectsView")));
    QCOMPARE(m_s.text(QStringLiteral("headingTitle")), QStringLiteral("Projects"));
    QCOMPARE(m_s.text(QStringLiteral("headingSubtitle")),
             QStringLiteral("Your shared work, updated from the conversation."));
    QVERIFY(m_s.shown(QStringLiteral("headingAvatar")));
    QVERIFY(!m_s.shown(QStringLiteral("refreshLibrary")));
    m_s.shoot(QStringLiteral("projects"));

    QVERIFY(m_s.click(QStringLiteral("tab-conversation")));
    QVERIFY(m_s.find(QStringLiteral("board"))->isVisible());
    // The projects view is gone from the tree after leaving it, while the board was only hidden:
    // that is why the pane object and both texts come back unchanged.
    QVERIFY(!m_s.find(QStringLiteral("projectsView")));
    QCOMPARE(pane(QStringLiteral("general")), general);
    QCOMPARE(composer->property("text").toString(), QStringLiteral("Half a thought"));
    QCOMPARE(m_s.text(QStringLiteral("composer-ideas")), QStringLiteral("An idea for later"));

    // Any change of view takes the focus from the composer, re-entering
    // the shown view too.
    QTest::mouseClick(m_s.window.get(), Qt::LeftButton, Qt::NoModifier, m_s.centre(composer));
    QVERIFY(QTest::qWaitFor([&] { return composer->hasActiveFocus(); }, 20000));
    // Re-entering the view already shown still counts as a change of view and drops the focus.
    state()->changeView(QStringLiteral("conversation"));
    QVERIFY(!composer->hasActiveFocus());
    // Both composers are emptied so later slots start from blank composers; searchFromAComposer
    // relies on general being empty after Ctrl+K.
    general->edit(QString());
    pane(QStringLiteral("ideas"))->edit(QString());
  }

  // Every entry through a tab asks the server again, the selected tab too;
  // the list shows the empty text, then the rows after a refresh.
  void sharedFilesList() {
    // The library request count is taken before the tab click so each entry to the files tab can
    // be counted.
    const int before = m_p.server.served(QStringLiteral("GET /api/library"));
    QVERIFY(m_s.click(QStringLiteral("tab-files")));
    // The status is "loading" straight after the click, before any answer has come back.
    QCOMPARE(state()->libraryStatus(), QStringLiteral("loading"));
    QVERIFY(QTest::qWaitFor([&] { return state()->libraryStatus() == QLatin1String("empty"); }, 20000));
    QVERIFY(m_s.shown(QStringLiteral("libraryEmpty")));
    QCOMPARE(m_s.text(QStringLiteral("libraryEmptyText")), QStringLiteral("Your shared files will be right here."));
    QVERIFY(m_s.shown(QStringLiteral("refreshLibrary")));
    m_s.shoot(QStringLiteral("files-empty"));

    QVERIFY(m_s.click(QStringLiteral("tab-files")));
    // The second click lands on the files tab that is already selected; it still sends a request,
    // making two since the count was taken.
    QVERIFY(
        QTest::qWaitFor([&] { return m_p.server.served(QStringLiteral("GET /api/library")) == before + 2; }, 20000));

    // The partner shares a file; realtime updates leave the list alone.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("quarterly-plan.txt"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // 4200 bytes of 'x' make the file; fileSavedFromASearchResult later compares the saved bytes
    // with exactly this content.
    file.write(QByteArray(4200, 'x'));
    file.close();
    // Uploaded from the partner's API, then attached to a message through its fileId, so the file
    // reaches the library only as part of that message.
    const auto uploaded = run(m_p.partner->api()->upload(QStringLiteral("/api/files"), path, false, {},
                                                         QStringLiteral("quarterly-plan.txt")));
    QVERIFY(uploaded.value);
    const QJsonObject body{{QStringLiteral("body"), QStringLiteral("The plan for the quarter")},
                           {QStringLiteral("clientId"), QUuid::createUuid().toString(QUuid::WithoutBraces)},
                           {QStringLiteral("fileId"), uploaded.value->value(QStringLiteral("id"))}};
    const auto posted = run(
        m_p.partner->api()->request(QStringLiteral("/api/channels/general/messages"), QStringLiteral("POST"), body));
    QVERIFY(posted.value);
    // The message reaching the signed-in side shows the realtime update has arrived; the 200 ms
    // pause lets any reaction to it run before the list is checked again.
    QVERIFY(QTest::qWaitFor([&] { return m_p.me->messages().size() == 1; }, 20000));
    QTest::qWait(200);
    QCOMPARE(state()->libraryStatus(), QStringLiteral("empty"));

    QVERIFY(m_s.click(QStringLiteral("refreshLibrary")));
    QVERIFY(QTest::qWaitFor([&] { return state()->libraryStatus() == QLatin1String("rows"); }, 20000));
    // One request per tab entry plus one for the refresh: before + 3.
    QCOMPARE(m_p.server.served(QStringLiteral("GET /api/library")), before + 3);
    const QString id = posted.value->toObject().value(QStringLiteral("id")).toString();
    // The tile is named after the message id, not the file id, so the library lists the message
    // that carries the file.
    QVERIFY(QTest::qWaitFor([&] { return m_s.shown(QStringLiteral("libraryTile-") + id); }, 20000));
    m_s.shoot(QStringLiteral("files"));
  }

  // The calls list is still empty because no call has been placed yet. A message is posted and
  // pinned by the signed-in side, so the pinned list holds exactly that one row; the slot ends on
  // the pinned view, which libraryRequestsReplaceEachOther requires.
  void callsAndPinnedLists() {
    QVERIFY(m_s.click(QStringLiteral("tab-calls")));
    QVERIFY(QTest::qWaitFor([&] { return state()->libraryStatus() == QLatin1String("empty"); }, 20000));
    QCOMPARE(m_s.text(QStringLiteral("headingTitle")), QStringLiteral("Call history"));
    QCOMPARE(m_s.text(QStringLiteral("libraryEmptyText")),
             QStringLiteral("Your calls and transcripts will appear here."));
    m_s.shoot(QStringLiteral("calls"));

    // The post helper returns the created message, whose id is compared with the first library row
    // below.
    const QJsonObject pinned = post(*m_p.me, QStringLiteral("general"), QStringLiteral("Contract signed on Friday"));
    QVERIFY(!run(m_p.me->pin(pinned)).error);
    QVERIFY(m_s.click(QStringLiteral("tab-pinned")));
    QVERIFY(QTest::qWaitFor([&] { return state()->libraryStatus() == QLatin1String("rows"); }, 20000));
    QCOMPARE(state()->libraryRows()->count(), 1);
    QCOMPARE(state()->libraryRows()->idAt(0), pinned.value(QStringLiteral("id")).toString());
    m_s.shoot(QStringLiteral("pinned"));
  }

  // Between two library views the list keeps what it shows until the newest
  // answer is in; an answer to a replaced request never shows. Coming from
  // messages, the list starts from its progress indicator.
  void libraryRequestsReplaceEachOther() {
    QCOMPARE(state()->view(), QStringLiteral("pinned"));
    QStringList seen;
    // Every change signal records the status at that moment, so any brief "empty" or "loading"
    // between the two requests would be caught.
    connect(state(), &WorkspaceScreenState::changed, this, [&] { seen << state()->libraryStatus(); });
    const int served = m_p.server.served(QStringLiteral("GET /api/library"));
    // Calls then pinned at once: the first request is replaced by the second before its answer
    // arrives, and the pinned row stays shown throughout.
    state()->changeView(QStringLiteral("calls"));
    state()->changeView(QStringLiteral("pinned"));
    QCOMPARE(state()->libraryStatus(), QStringLiteral("rows"));
    // Both requests are answered by the server (served + 2); the extra 300 ms lets a late answer
    // to the replaced calls request reach the screen if it were going to.
    QVERIFY(
        QTest::qWaitFor([&] { return m_p.server.served(QStringLiteral("GET /api/library")) == served + 2; }, 20000));
    QTest::qWait(300);
    disconnect(state(), &WorkspaceScreenState::changed, this, nullptr);
    QVERIFY2(!seen.contains(QStringLiteral("empty")) && !seen.contains(QStringLiteral("loading")),
             qPrintable(seen.join(',')));
    QCOMPARE(state()->libraryRows()->count(), 1);

    state()->changeView(QStringLiteral("conversation"));
    // Passing through messages first clears the list, so files starts at "loading" with zero rows,
    // unlike the switch between two library views above.
    state()->changeView(QStringLiteral("files"));
    QCOMPARE(state()->libraryStatus(), QStringLiteral("loading"));
    QCOMPARE(state()->libraryRows()->count(), 0);
    QVERIFY(QTest::qWaitFor([&] { return state()->libraryStatus() == QLatin1String("rows"); }, 20000));
    state()->changeView(QStringLiteral("conversation"));
  }

  // Ctrl+K from inside a composer; three quick keys make one search 300 ms
  // after the last; "&" and "#" reach the server as part of the query.
  void searchFromAComposer() {
    // Both messages contain "tea": the first search below finds 2 rows, and adding " & #biscuits"
    // narrows it to the first message only.
    post(*m_p.partner, QStringLiteral("general"), QStringLiteral("tea & #biscuits tonight"));
    post(*m_p.partner, QStringLiteral("general"), QStringLiteral("tea time at four"));
    QQuickItem* composer = m_s.find(QStringLiteral("composer-general"));
    QTest::mouseClick(m_s.window.get(), Qt::LeftButton, Qt::NoModifier, m_s.centre(composer));
    QVERIFY(QTest::qWaitFor([&] { return composer->hasActiveFocus(); }, 20000));
    QTest::keyClick(m_s.window.get(), Qt::Key_K, Qt::ControlModifier);
    QVERIFY(QTest::qWaitFor([&] { return m_s.opened(QStringLiteral("searchDialog")); }, 20000));
    // Ctrl+K left no character in the composer, which was emptied at the end of
    // switchingViewsKeepsTheComposers.
    QVERIFY(composer->property("text").toString().isEmpty());
    QQuickItem* field = m_s.find(QStringLiteral("searchField"));
    QVERIFY(QTest::qWaitFor([&] { return field->hasActiveFocus(); }, 20000));
    QCOMPARE(m_s.text(QStringLiteral("searchMessage")), QStringLiteral("Find something worth coming back to."));
    QCOMPARE(field->property("placeholderText").toString(),
             QStringLiteral("Messages, filenames, or words from a call…"));
    m_s.shoot(QStringLiteral("search-empty"));

    // Three keys for "tea" are typed quickly, so they should produce a single search; the counts
    // checked below are exact, before + 1 and then before + 2.
    const int before = searches();
    m_s.type(QStringLiteral("tea"));
    // Nothing goes out while the typing goes on.
    QVERIFY(searchState()->debouncing());
    QCOMPARE(searches(), before);
    QVERIFY(QTest::qWaitFor([&] { return searchState()->status() == QLatin1String("rows"); }, 20000));
    // The server logs a request once it has answered: wait for the line.
    QVERIFY(QTest::qWaitFor([&] { return searches() >= before + 1; }, 20000));
    QCOMPARE(searches(), before + 1);
    QCOMPARE(searchState()->results()->count(), 2);

    // This typing burst adds a second search only, whose query carries "&" and "#" unchanged, as
    // the single matching body shows.
    m_s.type(QStringLiteral(" & #biscuits"));
    // The earlier rows stay while the newer search runs.
    QCOMPARE(searchState()->status(), QStringLiteral("rows"));
    QVERIFY(QTest::qWaitFor([&] { return searchState()->results()->count() == 1; }, 20000));
    QVERIFY(QTest::qWaitFor([&] { return searches() >= before + 2; }, 20000));
    QCOMPARE(searches(), before + 2);
    QCOMPARE(searchState()->results()->at(0).value(QStringLiteral("body")).toString(),
             QStringLiteral("tea & #biscuits tonight"));
    m_s.shoot(QStringLiteral("search-results"));

    // Clearing first makes the next query exactly "zzqx" rather than an addition to the previous
    // text.
    m_s.clearField();
    m_s.type(QStringLiteral("zzqx"));
    QVERIFY(QTest::qWaitFor([&] { return searchState()->status() == QLatin1String("empty"); }, 20000));
    QCOMPARE(m_s.text(QStringLiteral("searchMessage")), QStringLiteral("No matches found."));
  }

  // Clearing shows the prompt at once and nothing goes out; neither does a
  // query of spaces, nor one typed just before the dialog closes.
  void searchesThatNeverGoOut() {
    // The search dialog left open by searchFromAComposer is reused here; this slot fails at once
    // if it is not there.
    QVERIFY(searchState());
    const int before = searches();
    m_s.clearField();
    m_s.type(QStringLiteral("tea"));
    m_s.clearField();
    QCOMPARE(searchState()->status(), QStringLiteral("prompt"));
    QCOMPARE(m_s.text(QStringLiteral("searchMessage")), QStringLiteral("Find something worth coming back to."));
    m_s.type(QStringLiteral("   "));
    // A query of only spaces does not even start the debounce, and the 450 ms wait is longer than
    // the 300 ms debounce, so a pending search would have gone out by then.
    QVERIFY(!searchState()->debouncing());
    QTest::qWait(450);
    QCOMPARE(searches(), before);
    QCOMPARE(searchState()->status(), QStringLiteral("prompt"));

    m_s.type(QStringLiteral("tea"));
    // "tea" is typed and Escape pressed before the debounce ends; the wait afterwards shows the
    // closed dialog's pending search never went out.
    QTest::keyClick(m_s.window.get(), Qt::Key_Escape);
    QVERIFY(QTest::qWaitFor([&] { return !m_s.opened(QStringLiteral("searchDialog")); }, 20000));
    QTest::qWait(450);
    QCOMPARE(searches(), before);
  }

  // A click on the search box opens it empty; the close button and a click
  // outside close it; Meta+K opens it as Ctrl+K does.
  void searchOpensAndCloses() {
    // Waiting for the popup object to disappear, not just to close, before the next open; the same
    // wait comes before each reopening in this slot.
    QVERIFY(QTest::qWaitFor([&] { return !m_s.popup(QStringLiteral("searchDialog")); }, 20000));
    QVERIFY(m_s.click(QStringLiteral("searchBox")));
    QVERIFY(QTest::qWaitFor([&] { return m_s.opened(QStringLiteral("searchDialog")); }, 20000));
    // The field is empty even though the dialog was closed with "tea" typed in the previous slot.
    QVERIFY(m_s.text(QStringLiteral("searchField")).isEmpty());
    QCOMPARE(searchState()->status(), QStringLiteral("prompt"));
    QVERIFY(m_s.click(QStringLiteral("closeSearch")));
    QVERIFY(QTest::qWaitFor([&] { return !m_s.opened(QStringLiteral("searchDialog")); }, 20000));

    QVERIFY(QTest::qWaitFor([&] { return !m_s.popup(QStringLiteral("searchDialog")); }, 20000));
    QTest::keyClick(m_s.window.get(), Qt::Key_K, Qt::MetaModifier);
    QVERIFY(QTest::qWaitFor([&] { return m_s.opened(QStringLiteral("searchDialog")); }, 20000));
    // This point is near the bottom-left corner of the 800-high window, outside the dialog;
    // createDialogThatSendsNothing clicks the same spot.
    QTest::mouseClick(m_s.window.get(), Qt::LeftButton, Qt::NoModifier, QPoint(8, 790));
    QVERIFY(QTest::qWaitFor([&] { return !m_s.opened(QStringLiteral("searchDialog")); }, 20000));
  }

  // A file found by the search is downloaded from its row, and the screen
  // says "File saved." as it does for the other lists.
  void fileSavedFromASearchResult() {
    // The installed chooser answers the save request and records the chosen name and the bytes
    // written; it is removed again once the save has been checked.
    AnsweringChooser chooser;
    FileChooser::install(&chooser);
    QVERIFY(QTest::qWaitFor([&] { return !m_s.popup(QStringLiteral("searchDialog")); }, 20000));
    QVERIFY(m_s.click(QStringLiteral("searchBox")));
    QVERIFY(QTest::qWaitFor([&] { return m_s.opened(QStringLiteral("searchDialog")); }, 20000));
    // "quarter" matches the file shared by the partner in sharedFilesList.
    m_s.type(QStringLiteral("quarter"));
    QVERIFY(QTest::qWaitFor([&] { return searchState()->status() == QLatin1String("rows"); }, 20000));
    QQuickItem* card = nullptr;
    // The card in the dialog, not the one in the pane behind it.
    auto* results = m_s.popup(QStringLiteral("searchDialog"))->property("contentItem").value<QQuickItem*>();
    QVERIFY(results);
    QVERIFY(QTest::qWaitFor([&] { return (card = findItem(results, QStringLiteral("fileCard"), true)) != nullptr; },
                            20000));
    // After the card appears, 200 ms pass and the pointer moves onto it before the click.
    QTest::qWait(200);
    QTest::mouseMove(m_s.window.get(), m_s.centre(card));
    QTest::mouseClick(m_s.window.get(), Qt::LeftButton, Qt::NoModifier, m_s.centre(card));
    // On failure the message reports the saved name and the notice shown, to tell a failed save
    // apart from a missing notice.
    QVERIFY2(QTest::qWaitFor([&] { return state()->notice() == QLatin1String("File saved."); }, 20000),
             qPrintable(QStringLiteral("saved as \"%1\", notice \"%2\"").arg(chooser.savedName, state()->notice())));
    // The bytes match the 4200 'x' of the uploaded file.
    QCOMPARE(chooser.savedBytes, QByteArray(4200, 'x'));
    FileChooser::install(nullptr);
    QTest::keyClick(m_s.window.get(), Qt::Key_Escape);
    QVERIFY(QTest::qWaitFor([&] { return !m_s.opened(QStringLiteral("searchDialog")); }, 20000));
  }

  // The typed name is sent trimmed, lower-cased and hyphenated; the new
  // channel gets its pane and the screen returns to messages.
  void createChannelThroughTheDialog() {
    QVERIFY(QTest::qWaitFor([&] { return !m_s.popup(QStringLiteral("searchDialog")); }, 20000));
    // Starting from the projects view shows the dialog brings the screen back to messages after
    // creating the channel.
    QVERIFY(m_s.click(QStringLiteral("tab-projects")));
    QVERIFY(chooseFromMenu(m_s, QStringLiteral("channel")));
    QVERIFY(QTest::qWaitFor([&] { return m_s.opened(QStringLiteral("createChannelDialog")); }, 20000));
    QQuickItem* name = m_s.find(QStringLiteral("channelName"));
    QVERIFY(QTest::qWaitFor([&] { return name->hasActiveFocus(); }, 20000));
    // With its spaces trimmed, the capitals lowered and the space hyphenated, "  Client Work  "
    // becomes "client-work", the name looked up below.
    m_s.type(QStringLiteral("  Client Work  "));
    // Tab moves from the name field to the purpose field.
    QTest::keyClick(m_s.window.get(), Qt::Key_Tab);
    m_s.type(QStringLiteral("  Scope, invoices and the kickoff  "));
    m_s.shoot(QStringLiteral("dialog-create-channel"));
    QVERIFY(m_s.click(QStringLiteral("createChannelButton")));
    // The channel is looked up through the signed-in side's channel list by the name the server
    // stored.
    QVERIFY(QTest::qWaitFor([&] { return !channelNamed(*m_p.me, QStringLiteral("client-work")).isEmpty(); }, 20000));
    const QJsonObject channel = channelNamed(*m_p.me, QStringLiteral("client-work"));
    QCOMPARE(channel.value(QStringLiteral("description")).toString(),
             QStringLiteral("Scope, invoices and the kickoff"));
    QVERIFY(QTest::qWaitFor([&] { return state()->view() == QLatin1String("conversation"); }, 20000));
    const QString id = channel.value(QStringLiteral("id")).toString();
    QVERIFY(QTest::qWaitFor([&] { return m_s.find(QStringLiteral("pane-") + id) != nullptr; }, 20000));
    // The new channel becomes both the chat side's current channel and the board's active pane.
    QCOMPARE(m_p.me->channelId(), id);
    auto* board = m_s.find(QStringLiteral("board"))->property("boardState").value<ChannelsBoardState*>();
    QVERIFY(QTest::qWaitFor([&] { return board->activeId() == id; }, 20000));
  }

  // Ctrl+Enter creates the channel as the button does; a lone Enter does not.
  void createChannelWithCtrlEnter() {
    QVERIFY(QTest::qWaitFor([&] { return !m_s.popup(QStringLiteral("createChannelDialog")); }, 20000));
    QVERIFY(chooseFromMenu(m_s, QStringLiteral("channel")));
    QVERIFY(QTest::qWaitFor([&] { return m_s.opened(QStringLiteral("createChannelDialog")); }, 20000));
    QQuickItem* name = m_s.find(QStringLiteral("channelName"));
    QVERIFY(QTest::qWaitFor([&] { return name->hasActiveFocus(); }, 20000));
    m_s.type(QStringLiteral("Garden"));
    // A plain Return in the name field does not submit: the dialog is still open right after it.
    QTest::keyClick(m_s.window.get(), Qt::Key_Return);
    QVERIFY(m_s.opened(QStringLiteral("createChannelDialog")));
    QTest::keyClick(m_s.window.get(), Qt::Key_Tab);
    m_s.type(QStringLiteral("Seeds"));
    // Ctrl+Return from the purpose field submits with name "Garden", stored as "garden", and
    // purpose "Seeds".
    QTest::keyClick(m_s.window.get(), Qt::Key_Return, Qt::ControlModifier);
    QVERIFY(QTest::qWaitFor([&] { return !m_s.opened(QStringLiteral("createChannelDialog")); }, 20000));
    QVERIFY(QTest::qWaitFor([&] { return !channelNamed(*m_p.me, QStringLiteral("garden")).isEmpty(); }, 20000));
    QCOMPARE(channelNamed(*m_p.me, QStringLiteral("garden")).value(QStringLiteral("description")).toString(),
             QStringLiteral("Seeds"));
  }

  // "Cancel", Escape and a click outside send nothing; the name stops at
  // 40 characters and the purpose at 240.
  void createDialogThatSendsNothing() {
    // Three dismissals follow, and the POST count must be unchanged at the end.
    const int before = m_p.server.served(QStringLiteral("POST /api/channels"));
    const auto openDialog = [&] {
      QVERIFY(QTest::qWaitFor([&] { return !m_s.popup(QStringLiteral("createChannelDialog")); }, 20000));
      // The board's own button opens the same dialog.
      QVERIFY(m_s.click(QStringLiteral("createChannel")));
      QVERIFY(QTest::qWaitFor([&] { return m_s.opened(QStringLiteral("createChannelDialog")); }, 20000));
      QVERIFY(QTest::qWaitFor([&] { return m_s.find(QStringLiteral("channelName"))->hasActiveFocus(); }, 20000));
    };
    openDialog();
    m_s.type(QStringLiteral("never"));
    QVERIFY(m_s.click(QStringLiteral("cancelChannel")));
    QVERIFY(QTest::qWaitFor([&] { return !m_s.opened(QStringLiteral("createChannelDialog")); }, 20000));

    openDialog();
    // 45 characters are typed and 40 kept; in the purpose field below, 245 are typed and 240 kept.
    m_s.type(QString(45, QLatin1Char('n')));
    QCOMPARE(m_s.text(QStringLiteral("channelName")).size(), 40);
    QTest::keyClick(m_s.window.get(), Qt::Key_Tab);
    m_s.type(QString(245, QLatin1Char('p')));
    QCOMPARE(m_s.text(QStringLiteral("channelPurpose")).size(), 240);
    QTest::keyClick(m_s.window.get(), Qt::Key_Escape);
    QVERIFY(QTest::qWaitFor([&] { return !m_s.opened(QStringLiteral("createChannelDialog")); }, 20000));

    openDialog();
    m_s.type(QStringLiteral("outside"));
    QTest::mouseClick(m_s.window.get(), Qt::LeftButton, Qt::NoModifier, QPoint(8, 790));
    QVERIFY(QTest::qWaitFor([&] { return !m_s.opened(QStringLiteral("createChannelDialog")); }, 20000));
    // The 300 ms wait lets a request from any of the three dismissals reach the server and be
    // counted.
    QTest::qWait(300);
    QCOMPARE(m_p.server.served(QStringLiteral("POST /api/channels")), before);
  }

  // Opening a channel from elsewhere: back to messages with the board on
  // that channel; a channel the server does not know ends in the banner.
  void selectingAChannel() {
    // client-work was made in createChannelThroughTheDialog; an empty id means that slot did not
    // create it.
    const QString id = channelNamed(*m_p.me, QStringLiteral("client-work")).value(QStringLiteral("id")).toString();
    QVERIFY(!id.isEmpty());
    QVERIFY(!run(state()->select(QStringLiteral("general"))).error);
    // Selecting from the pinned view switches the screen back to messages before checking the
    // board.
    state()->changeView(QStringLiteral("pinned"));
    QVERIFY(!run(state()->select(id)).error);
    QCOMPARE(state()->view(), QStringLiteral("conversation"));
    QCOMPARE(m_p.me->channelId(), id);
    auto* board = m_s.find(QStringLiteral("board"))->property("boardState").value<ChannelsBoardState*>();
    QCOMPARE(board->activeId(), id);
    QVERIFY(!m_p.me->error());

    // An unknown channel does not fail the select call itself; the failure lands on the chat
    // side's error and then in the banner.
    QVERIFY(!run(state()->select(QStringLiteral("no-such-channel"))).error);
    QVERIFY(m_p.me->error());
    QVERIFY(QTest::qWaitFor([&] { return m_s.shown(QStringLiteral("errorBanner")); }, 20000));
    // The error is cleared and general selected again, so later slots start without a banner.
    m_p.me->clearError();
    QVERIFY(!run(state()->select(QStringLiteral("general"))).error);
  }

  // "Create channel" stands at the end of the tab strip at every width that
  // shows it, also when the window grew while another view was shown.
  void createButtonAtTheStripsEnd() {
    // Counts swapped frames, used below to know that layouts queued by a resize have run.
    QSignalSpy frames(m_s.window.get(), &QQuickWindow::frameSwapped);
    // The window narrows and widens, on the board and behind other views.
    const QList<QPair<QString, int>> steps{
        {QStringLiteral("conversation"), 700},  {QStringLiteral("conversation"), 795},
        {QStringLiteral("projects"), 700},      {QStringLiteral("projects"), 1000},
        {QStringLiteral("conversation"), 1000}, {QStringLiteral("files"), 700},
        {QStringLiteral("conversation"), 700},  {QStringLiteral("calls"), 795},
        {QStringLiteral("conversation"), 795},  {QStringLiteral("conversation"), 1280}};
    // Only steps that end on messages are checked; the others resize the window while another view
    // is shown, so the next check on messages sees a board whose width changed behind that view.
    for (const auto& [view, width] : steps) {
      state()->changeView(view);
      m_s.resize(QSize(width, 800));
      if (view != QLatin1String("conversation")) continue;
      QQuickItem* strip = nullptr;
      // The strip fills the width less 12: at 700 it must reach 688, at 1280 it must reach 1268.
      QVERIFY(QTest::qWaitFor(
          [&] { return (strip = m_s.findShown(QStringLiteral("tabStrip"))) && strip->width() == width - 12; }, 20000));
      // A frame drawn since then: every pending layout has run.
      frames.clear();
      // Requesting an update and waiting for the next swapped frame makes sure the layout has
      // settled before the button is looked up.
      m_s.window->update();
      QVERIFY(frames.wait(5000));
      QQuickItem* create = m_s.findShown(QStringLiteral("createChannel"));
      // The button is shown from 780 up: hidden at 700, shown at 795, 1000 and 1280.
      QCOMPARE(create != nullptr, width >= 780);
      if (!create) continue;
      m_s.shoot(QStringLiteral("create-channel-%1").arg(width));
      // The gap between the button's right edge and the strip's must be under 20 px; the failure
      // message gives the width and the gap.
      QVERIFY2(
          rightEdgeGap(create, strip) < 20,
          qPrintable(
              QStringLiteral("at %1 px the + ends %2 before the strip").arg(width).arg(rightEdgeGap(create, strip))));
    }
  }

  // Five channels or more on a board 1000 wide: a click on the last tab slides the
  // row there without making the panes it passes active, and the pane read
  // afterwards is the one selected. A height change alone reaches the panes'
  // compact layout; narrowing and widening again bring every control back.
  void boardAtOtherSizes() {
    // Two more channels join general, ideas, client-work and garden from earlier slots, so at
    // least five are checked for below.
    for (const QString& name : {QStringLiteral("budget"), QStringLiteral("travel")})
      QVERIFY(run(m_p.me->addChannel(name, QString())).value);
    QVERIFY(QTest::qWaitFor([&] { return !channelNamed(*m_p.me, QStringLiteral("travel")).isEmpty(); }, 20000));
    QVERIFY(m_p.me->channels().size() >= 5);
    auto* board = m_s.find(QStringLiteral("board"))->property("boardState").value<ChannelsBoardState*>();
    m_s.resize(QSize(1000, 720));
    // At 1000×720 not all panes fit, so the board must slide to reach the last one; the 400 ms
    // wait lets it settle first.
    QVERIFY(QTest::qWaitFor([&] { return !board->fitsAll() && board->count() >= 5; }, 20000));
    QTest::qWait(400);
    const QString last = board->channels().last().value(QStringLiteral("id")).toString();
    board->focusChannel(last);  // what a click on its tab does
    int activeWhileSliding = 0;
    // Ten polls, 15 ms apart, count any pane that is active while the board is still sliding; each
    // must find none.
    for (int step = 0; step < 10; ++step) {
      QTest::qWait(15);
      for (const auto& channel : board->channels())
        if (board->sliding() && pane(channel.value(QStringLiteral("id")).toString())->active()) ++activeWhileSliding;
    }
    QVERIFY(QTest::qWaitFor([&] { return !board->sliding(); }, 20000));
    QCOMPARE(activeWhileSliding, 0);
    QCOMPARE(board->activeId(), last);
    QVERIFY(pane(last)->active());
    // Only the last channel's pane ends active; every other pane checked is inactive.
    for (const auto& channel : board->channels())
      if (channel.value(QStringLiteral("id")).toString() != last)
        QVERIFY(!pane(channel.value(QStringLiteral("id")).toString())->active());

    // Only the height changes, from 720 to 480 and back, and the last pane's compact property
    // follows each change.
    m_s.resize(QSize(1000, 480));
    QVERIFY(QTest::qWaitFor([&] { return pane(last)->property("compact").toBool(); }, 20000));
    m_s.resize(QSize(1000, 720));
    QVERIFY(QTest::qWaitFor([&] { return !pane(last)->property("compact").toBool(); }, 20000));

    m_s.resize(QSize(700, 600));
    QTest::qWait(400);
    m_s.shoot(QStringLiteral("narrow-700x600"));
    // At 700×600 each of these controls must be shown, with a positive width and its scene
    // rectangle within 0 to 700.
    for (const QString& name :
         {QStringLiteral("searchBox"), QStringLiteral("startCallIcon"), QStringLiteral("workspaceMenu")}) {
      QQuickItem* control = m_s.findShown(name);
      QVERIFY2(control, qPrintable(name));
      const QRectF box = control->mapRectToScene(QRectF(0, 0, control->width(), control->height()));
      QVERIFY2(box.left() >= 0 && box.right() <= 700 && box.width() > 0, qPrintable(name));
    }
    // Back at 1200×800 the create button is again at the strip's end and the partner avatar is
    // shown; the window then returns to 1280×800 and general is selected for the next slot.
    m_s.resize(QSize(1200, 800));
    QTest::qWait(400);
    m_s.shoot(QStringLiteral("wide-again-1200x800"));
    QQuickItem* create = m_s.findShown(QStringLiteral("createChannel"));
    QQuickItem* strip = m_s.findShown(QStringLiteral("tabStrip"));
    QVERIFY(create && strip);
    QVERIFY2(rightEdgeGap(create, strip) < 20,
             qPrintable(QStringLiteral("the + ends %1 before the strip").arg(rightEdgeGap(create, strip))));
    QVERIFY(m_s.findShown(QStringLiteral("partnerAvatar")));
    m_s.resize(QSize(1280, 800));
    QVERIFY(!run(state()->select(QStringLiteral("general"))).error);
  }

  // With two people the server refuses another invitation: the error goes
  // to the banner and no dialog opens. "Dismiss" clears it.
  void refusedInvitationShowsInTheBanner() {
    // The result of invite() is not checked; the banner and the chat side's error show the
    // refusal.
    run(state()->invite());
    QVERIFY(QTest::qWaitFor([&] { return m_s.shown(QStringLiteral("errorBanner")); }, 20000));
    QVERIFY(m_p.me->error());
    // The banner shows exactly the chat side's error text.
    QCOMPARE(m_s.text(QStringLiteral("errorText")), *m_p.me->error());
    QVERIFY(!m_s.popup(QStringLiteral("invitationDialog")));
    m_s.shoot(QStringLiteral("error-banner"));
    // Dismissing clears the error on the chat side at once; the banner hides after it.
    QVERIFY(m_s.click(QStringLiteral("dismissError")));
    QVERIFY(!m_p.me->error());
    QVERIFY(QTest::qWaitFor([&] { return !m_s.shown(QStringLiteral("errorBanner")); }, 20000));
  }

  // The signed-in side runs in test mode, so settings show the name and server address, with Done
  // and no sign-out; closing settings leaves the user signed in.
  void settingsInTestModeOffersOnlyDone() {
    QVERIFY(chooseFromMenu(m_s, QStringLiteral("settings")));
    QVERIFY(QTest::qWaitFor([&] { return m_s.opened(QStringLiteral("settingsDialog")); }, 20000));
    QCOMPARE(m_s.text(QStringLiteral("settingsName")), QStringLiteral("Test user"));
    QCOMPARE(m_s.text(QStringLiteral("settingsServer")), m_p.server.address());
    QVERIFY(!m_s.shown(QStringLiteral("signOut")));
    QVERIFY(m_s.shown(QStringLiteral("settingsDone")));
    m_s.shoot(QStringLiteral("dialog-settings-test-mode"));
    QVERIFY(m_s.click(QStringLiteral("settingsDone")));
    QVERIFY(QTest::qWaitFor([&] { return !m_s.opened(QStringLiteral("settingsDialog")); }, 20000));
    QVERIFY(m_p.me->user());
  }

  // The call banner through a call's life, driven by its own buttons, with
  // the partner's call service on the other side. Last of the shared
  // workspace's tests: every call leaves its card in "general".
  void callBanner() {
    // A separate call service for the partner, on the partner's chat state; mine is the service
    // the screen window itself uses.
    CallService partner(m_p.partner.get());
    CallService* mine = m_s.calls.get();
    // Counts each request to open the video call window; it reaches 1 on the answered video call,
    // 2 on the solo preview and 3 when the banner reopens it.
    QSignalSpy videoAsked(state(), &WorkspaceScreenState::videoCallRequested);
    // Waits up to 20 s until the banner is shown with exactly this title and subtitle together.
    const auto banner = [&](const QString& title, const QString& subtitle) {
      return QTest::qWaitFor(
          [&] {
            return m_s.shown(QStringLiteral("callBanner")) && m_s.text(QStringLiteral("callBannerTitle")) == title &&
                   m_s.text(QStringLiteral("callBannerSubtitle")) == subtitle;
          },
          20000);
    };
    // A call counts as gone only when the banner is hidden and both services are idle, so the next
    // call starts from a clean state on both sides.
    const auto gone = [&] {
      return QTest::qWaitFor([&] { return !m_s.shown(QStringLiteral("callBanner")) && mine->idle() && partner.idle(); },
                             20000);
    };
    // Checks the six call buttons in a fixed order and returns an empty string when exactly the
    // expected ones are shown; otherwise it returns the shown ones joined by spaces for the
    // failure message. Expecting callAnswer and callDecline while callMute is also shown yields
    // "callAnswer callDecline callMute".
    const auto shown = [&](const QStringList& names) {
      QStringList out;
      for (const QString name :
           {"callAnswer", "callWithoutRecording", "callDecline", "callOpenVideo", "callMute", "callHangUp"})
        if (m_s.shown(name)) out << name;
      return out == names ? QString() : out.join(QLatin1Char(' '));
    };

    // A recorded video call rings in: record or decline, nothing else.
    QVERIFY(!run(partner.start()).error);
    QVERIFY(banner(QStringLiteral("Test partner is calling…"),
                   QStringLiteral("Recorded video call · both partners can replay it")));
    QCOMPARE(m_s.text(QStringLiteral("callAnswer")), QStringLiteral("Answer & record"));
    QCOMPARE(shown({"callAnswer", "callDecline"}), QString());
    QCOMPARE(m_s.find(QStringLiteral("callBannerIcon"))->property("name").toString(), QStringLiteral("bell"));
    m_s.shoot(QStringLiteral("call-ringing-in-video"));
    QVERIFY(m_s.click(QStringLiteral("callDecline")));
    QVERIFY(gone());

    // A voice call that asks for a transcript may be taken without one;
    // with nobody sending, it stays "Connecting audio…".
    QVERIFY(test::CallSide::placeFor(*m_p.partner, QStringLiteral("audio"), true).contains(QStringLiteral("id")));
    QVERIFY(banner(QStringLiteral("Test partner is calling…"),
                   QStringLiteral("Your partner has requested a call transcript")));
    QCOMPARE(m_s.text(QStringLiteral("callAnswer")), QStringLiteral("Answer & transcribe"));
    QCOMPARE(shown({"callAnswer", "callWithoutRecording", "callDecline"}), QString());
    m_s.shoot(QStringLiteral("call-ringing-in-voice"));
    QVERIFY(m_s.click(QStringLiteral("callWithoutRecording")));
    QVERIFY(banner(QStringLiteral("Connecting audio…"), QStringLiteral("A private conversation")));
    QCOMPARE(shown({"callMute", "callHangUp"}), QString());
    // Answering without recording leaves the call with recording_allowed at 0.
    QCOMPARE(mine->call()->value(QStringLiteral("recording_allowed")).toInt(), 0);
    QCOMPARE(m_s.find(QStringLiteral("callBannerIcon"))->property("name").toString(), QStringLiteral("wave"));
    m_s.shoot(QStringLiteral("call-connecting"));
    QVERIFY(m_s.click(QStringLiteral("callHangUp")));
    QVERIFY(gone());
    // Neither the declined video call nor the voice call asked for the video window.
    QCOMPARE(videoAsked.count(), 0);

    // Calling out.
    QVERIFY(!run(mine->start()).error);
    QVERIFY(banner(QStringLiteral("Calling Test partner…"), QStringLiteral("A private conversation")));
    QCOMPARE(shown({"callOpenVideo", "callMute", "callHangUp"}), QString());
    QCOMPARE(m_s.find(QStringLiteral("callOpenVideo"))->property("tip").toString(), QStringLiteral("Open video call"));
    m_s.shoot(QStringLiteral("call-calling-out"));
    QVERIFY(m_s.click(QStringLiteral("callHangUp")));
    QVERIFY(gone());

    // Answered and connected: the duration runs; muting shows on the button.
    const QJsonObject video = test::CallSide::placeFor(*m_p.partner, QStringLiteral("video"), false);
    // The partner's service adopts the video call placed through the API just before, so it takes
    // part once the call is answered.
    CallServiceTestAccess::adopt(partner, video);
    QVERIFY(banner(QStringLiteral("Test partner is calling…"), QStringLiteral("A private conversation")));
    QCOMPARE(m_s.text(QStringLiteral("callAnswer")), QStringLiteral("Answer"));
    QVERIFY(m_s.click(QStringLiteral("callAnswer")));
    // Connected, and the duration has moved on by a tick (however long the
    // connection took on a busy machine).
    static const QRegularExpression running(QStringLiteral("^Video call · \\d\\d:\\d\\d$"));
    QVERIFY(QTest::qWaitFor(
        [&] {
          const QString title = m_s.text(QStringLiteral("callBannerTitle"));
          return running.match(title).hasMatch() && !title.endsWith(QStringLiteral("00:00"));
        },
        30000));
    QCOMPARE(m_s.text(QStringLiteral("callBannerSubtitle")), QStringLiteral("A private conversation"));
    QCOMPARE(videoAsked.count(), 1);
    // The call window opened over the screen; minimised, the banner is in reach.
    QVERIFY(minimiseCallWindow());
    m_s.shoot(QStringLiteral("call-connected"));
    QCOMPARE(m_s.find(QStringLiteral("callMute"))->property("tip").toString(), QStringLiteral("Mute microphone"));
    // Each click on mute flips both the service's muted flag and the button's tip and icon.
    QVERIFY(m_s.click(QStringLiteral("callMute")));
    QVERIFY(mine->muted());
    QCOMPARE(m_s.find(QStringLiteral("callMute"))->property("tip").toString(), QStringLiteral("Unmute microphone"));
    QCOMPARE(m_s.find(QStringLiteral("callMute"))->property("iconName").toString(), QStringLiteral("micOff"));
    m_s.shoot(QStringLiteral("call-muted"));
    QVERIFY(m_s.click(QStringLiteral("callMute")));
    QVERIFY(!mine->muted());
    // A screen still shared while the window is minimised is not forgotten.
    QVERIFY(!m_s.shown(QStringLiteral("callBannerSharing")));
    // The shared source is started directly on the service while the window stays minimised.
    mine->shareScreen(QStringLiteral("screen:test"));
    QVERIFY(QTest::qWaitFor([&] { return m_s.shown(QStringLiteral("callBannerSharing")); }, 20000));
    QCOMPARE(m_s.text(QStringLiteral("callBannerSharing")), QStringLiteral("Sharing your screen"));
    m_s.shoot(QStringLiteral("call-sharing-minimised"));
    mine->stopScreenShare();
    QVERIFY(QTest::qWaitFor([&] { return !m_s.shown(QStringLiteral("callBannerSharing")); }, 20000));
    QVERIFY(m_s.click(QStringLiteral("callHangUp")));
    QVERIFY(gone());

    // "Camera & calls": without a recorder on the server only the preview can start.
    QVERIFY(m_s.click(QStringLiteral("startCall")));
    QVERIFY(QTest::qWaitFor([&] { return m_s.opened(QStringLiteral("cameraCallsDialog")); }, 20000));
    QCOMPARE(m_s.text(QStringLiteral("orCallText")),
             QStringLiteral("Or call Test partner. Calls record both voices and the camera or shared screen. Your "
                            "partner accepts recording before joining."));
    QVERIFY(!m_s.shown(QStringLiteral("partnerOfflineNote")));
    QVERIFY(m_s.shown(QStringLiteral("recordingUnavailableNote")));
    QVERIFY(!m_s.find(QStringLiteral("choosePartner"))->isEnabled());
    m_s.shoot(QStringLiteral("dialog-camera-calls"));
    // An error is shown just before the solo preview starts; the preview clears it.
    m_p.me->showError(QStringLiteral("An old error"));
    QVERIFY(m_s.click(QStringLiteral("chooseSolo")));
    QVERIFY(banner(QStringLiteral("Camera preview · not recording"),
                   QStringLiteral("Try your camera or screen, then start recording when ready")));
    QVERIFY(!m_p.me->error());
    QCOMPARE(videoAsked.count(), 2);
    QVERIFY(minimiseCallWindow());
    QCOMPARE(m_s.find(QStringLiteral("callOpenVideo"))->property("tip").toString(),
             QStringLiteral("Open camera / recording"));
    // The start-call button is disabled while the preview runs.
    QVERIFY(!m_s.find(QStringLiteral("startCall"))->isEnabled());
    m_s.shoot(QStringLiteral("call-solo-preview"));
    QVERIFY(m_s.click(QStringLiteral("callOpenVideo")));
    QCOMPARE(videoAsked.count(), 3);
    // Reopened from the banner; its end button ends the session and the window closes itself.
    QVERIFY(QTest::qWaitFor([&] { return m_s.opened(QStringLiteral("videoCallDialog")); }, 20000));
    // The reopened window's state: its end label names the preview, and end() closes both the
    // preview and its window.
    auto* window = m_s.popup(QStringLiteral("videoCallDialog"))->property("callState").value<VideoCallDialogState*>();
    QCOMPARE(window->endLabel(), QStringLiteral("Close preview"));
    window->end();
    QVERIFY(gone());
    QVERIFY(QTest::qWaitFor([&] { return !m_s.popup(QStringLiteral("videoCallDialog")); }, 20000));
    QVERIFY(QTest::qWaitFor([&] { return !m_s.popup(QStringLiteral("cameraCallsDialog")); }, 20000));
    // Last of the call checks: no error was left on the chat side.
    QCOMPARE(m_p.me->error(), std::nullopt);
  }

  // Every way to a call's dialog: a call card in a pane opens the transcript
  // of a voice call and the replay of a video call, and in "Call history" a
  // call that was not recorded opens nothing; a search hit spoken in a video
  // call opens its replay at that moment; a project's cited passage comes
  // through the call window hook.
  void callRowsOpenTheirDialogs() {
    // Placed by the partner; answered by me or not; ended by the one who hangs up.
    const auto placeAndEnd = [&](const QString& mediaType, bool answered, ChatState& hangsUp) {
      const QJsonObject call = CallSide::placeFor(*m_p.partner, mediaType, false);
      const QString id = call.value(QStringLiteral("id")).toString();
      const QString path = QStringLiteral("/api/calls/") + id;
      if (answered)
        run(m_p.me->api()->request(path + QStringLiteral("/answer"), QStringLiteral("POST"),
                                   QJsonObject{{QStringLiteral("recordConsent"), false}}));
      run(hangsUp.api()->request(path + QStringLiteral("/end"), QStringLiteral("POST")));
      return id;
    };
    // Four calls: voice and video answered and ended by the partner, one video ended unanswered by
    // me (declined) and one audio ended unanswered by the partner (cancelled).
    const QString voiceCall = placeAndEnd(QStringLiteral("audio"), true, *m_p.partner);
    const QString videoCall = placeAndEnd(QStringLiteral("video"), true, *m_p.partner);
    const QString declinedCall = placeAndEnd(QStringLiteral("video"), false, *m_p.me);
    const QString cancelledCall = placeAndEnd(QStringLiteral("audio"), false, *m_p.partner);
    QVERIFY(!voiceCall.isEmpty() && !videoCall.isEmpty() && !declinedCall.isEmpty() && !cancelledCall.isEmpty());
    QString voiceMessage, videoMessage, declinedMessage, cancelledMessage;
    // Each call's card message in general is found by its call_id; all four must be present.
    for (const QJsonObject& message : fetchMessages(*m_p.me, QStringLiteral("general"))) {
      const QString callId = message.value(QStringLiteral("call_id")).toString();
      const QString id = message.value(QStringLiteral("id")).toString();
      if (callId == voiceCall) voiceMessage = id;
      if (callId == videoCall) videoMessage = id;
      if (callId == declinedCall) declinedMessage = id;
      if (callId == cancelledCall) cancelledMessage = id;
    }
    QVERIFY(!voiceMessage.isEmpty() && !videoMessage.isEmpty() && !declinedMessage.isEmpty() &&
            !cancelledMessage.isEmpty());

    // Waits for the tile, clicks the call card inside it, waits for the named dialog and closes it
    // through its close method; returns false at the first step that fails.
    const auto openFromCard = [&](const QString& tileName, const QString& dialog) {
      QQuickItem* tile = nullptr;
      if (!QTest::qWaitFor([&] { return (tile = m_s.findShown(tileName)) != nullptr; }, 20000)) return false;
      QQuickItem* card = findItem(tile, QStringLiteral("callCard"), true);
      if (!card) return false;
      QTest::mouseClick(m_s.window.get(), Qt::LeftButton, Qt::NoModifier, m_s.centre(card));
      if (!QTest::qWaitFor([&] { return m_s.opened(dialog); }, 20000)) return false;
      QObject* shown = m_s.popup(dialog);
      QMetaObject::invokeMethod(shown, "close");
      return QTest::qWaitFor([&] { return !m_s.popup(dialog); }, 20000);
    };
    const QString transcript = QStringLiteral("transcriptDialog"), replay = QStringLiteral("replayDialog");
    // This server has no recorder: a voice call with a transcript and a video
    // call with a replay, as the realtime updates would bring them, open
    // their transcript and their replay.
    const auto updatedCard = [&](const QString& messageId, const QString& cardId, const QString& key) {
      QJsonObject card = findMessage(fetchMessages(*m_p.me, QStringLiteral("general")), messageId);
      card.insert(QStringLiteral("id"), cardId);
      card.insert(QStringLiteral("created_at"), QDateTime::currentMSecsSinceEpoch() + 1000);
      card.insert(key, QStringLiteral("ready"));
      pane(QStringLiteral("general"))->scope()->receiveMessage(card);
    };
    updatedCard(voiceMessage, QStringLiteral("transcribed-voice-card"), QStringLiteral("transcript_status"));
    QVERIFY(openFromCard(QStringLiteral("tile-transcribed-voice-card"), transcript));
    updatedCard(videoMessage, QStringLiteral("recorded-video-card"), QStringLiteral("replay_status"));
    QVERIFY(openFromCard(QStringLiteral("tile-recorded-video-card"), replay));

    // A call nobody answered, or one answered without recording, promises
    // nothing and opens nothing (an empty title is not checked).
    // The card opens on the click itself: nothing open right after it ever opens.
    const auto unansweredCard = [&](const QString& tileName, const QString& title) {
      QQuickItem* tile = nullptr;
      if (!QTest::qWaitFor([&] { return (tile = m_s.findShown(tileName)) != nullptr; }, 20000)) return false;
      auto* tileState = tile->property("tileState").value<MessageTileState*>();
      if (!QTest::qWaitFor(
              [&] {
                return (title.isEmpty() || tileState->callTitleText() == title) &&
                       tileState->callDetailText() == QStringLiteral("Not recorded");
              },
              20000))
        return false;
      QQuickItem* card = findItem(tile, QStringLiteral("callCard"), true);
      if (tileState->callDetailText() != QStringLiteral("Not recorded") || !card) return false;
      if (!findItem(card, QStringLiteral("callChevron"), false) || findItem(card, QStringLiteral("callChevron"), true))
        return false;
      QTest::mouseClick(m_s.window.get(), Qt::LeftButton, Qt::NoModifier, m_s.centre(card));
      return !m_s.popup(transcript) && !m_s.popup(replay);
    };
    QVERIFY(unansweredCard(QStringLiteral("tile-") + declinedMessage, QStringLiteral("Call declined")));
    QVERIFY(unansweredCard(QStringLiteral("tile-") + cancelledMessage, QStringLiteral("Call cancelled")));
    // The original video and voice cards were never recorded on this server, so they promise
    // nothing even though answered.
    QVERIFY(unansweredCard(QStringLiteral("tile-") + videoMessage, QString()));
    QVERIFY(unansweredCard(QStringLiteral("tile-") + voiceMessage, QString()));
    m_s.shoot(QStringLiteral("call-cards"));

    // The replay offers the call's transcript on top of itself.
    state()->transcript(
        {{QStringLiteral("call_id"), videoCall}, {QStringLiteral("media_type"), QStringLiteral("video")}});
    QVERIFY(QTest::qWaitFor([&] { return m_s.opened(replay); }, 20000));
    QVERIFY(m_s.click(QStringLiteral("viewTranscript")));
    QVERIFY(QTest::qWaitFor([&] { return m_s.opened(transcript); }, 20000));
    QVERIFY(m_s.opened(replay));
    QCOMPARE(m_s.popup(transcript)->property("callId").toString(), videoCall);
    QMetaObject::invokeMethod(m_s.popup(transcript), "close");
    QMetaObject::invokeMethod(m_s.popup(replay), "close");
    QVERIFY(QTest::qWaitFor([&] { return !m_s.popup(transcript) && !m_s.popup(replay); }, 20000));

    // In call history the voice, video and declined rows behave as their cards in the pane do.
    state()->changeView(QStringLiteral("calls"));
    QVERIFY(QTest::qWaitFor([&] { return state()->libraryStatus() == QLatin1String("rows"); }, 20000));
    QVERIFY(unansweredCard(QStringLiteral("libraryTile-") + voiceMessage, QString()));
    QVERIFY(unansweredCard(QStringLiteral("libraryTile-") + videoMessage, QString()));
    QVERIFY(unansweredCard(QStringLiteral("libraryTile-") + declinedMessage, QStringLiteral("Call declined")));
    m_s.shoot(QStringLiteral("call-history"));
    state()->changeView(QStringLiteral("conversation"));

    // Reads the replay's start position, closes the replay and waits for it to go; returns -1 when
    // no replay or no replay state is found.
    const auto replayStart = [&] {
      QObject* shown = m_s.popup(replay);
      auto* replayState = shown ? shown->property("replayState").value<CallReplayDialogState*>() : nullptr;
      const qint64 start = replayState ? replayState->startMs() : -1;
      if (shown) QMetaObject::invokeMethod(shown, "close");
      (void)QTest::qWaitFor([&] { return !m_s.popup(replay); }, 20000);
      return start;
    };
    // A search row opens its call over the search dialog, which stays open beneath.
    state()->search();
    QVERIFY(QTest::qWaitFor([&] { return m_s.opened(QStringLiteral("searchDialog")); }, 20000));
    QObject* search = m_s.popup(QStringLiteral("searchDialog"));
    const QVariant hit = QVariantMap{{QStringLiteral("call_id"), videoCall},
                                     {QStringLiteral("media_type"), QStringLiteral("video")},
                                     {QStringLiteral("match_start_ms"), 90000}};
    QMetaObject::invokeMethod(search, "transcript", Q_ARG(QVariant, hit));
    QVERIFY(QTest::qWaitFor([&] { return m_s.opened(replay); }, 20000));
    QVERIFY(m_s.opened(QStringLiteral("searchDialog")));
    // The replay is stacked at least as high as the search dialog and starts at the hit's 90000
    // ms.
    QVERIFY(m_s.popup(replay)->property("z").toReal() >= search->property("z").toReal());
    QCOMPARE(replayStart(), qint64(90000));
    QVERIFY(m_s.opened(QStringLiteral("searchDialog")));
    // A voice call's hit opens its transcript at the passage that was found.
    const QVariant spoken = QVariantMap{{QStringLiteral("call_id"), voiceCall},
                                        {QStringLiteral("media_type"), QStringLiteral("audio")},
                                        {QStringLiteral("match_start_ms"), 4000}};
    QMetaObject::invokeMethod(search, "transcript", Q_ARG(QVariant, spoken));
    QVERIFY(QTest::qWaitFor([&] { return m_s.opened(transcript); }, 20000));
    // The transcript's citedMs carries the hit's match_start_ms of 4000.
    QCOMPARE(m_s.popup(transcript)->property("citedMs").toDouble(), 4000.0);
    QMetaObject::invokeMethod(m_s.popup(transcript), "close");
    QVERIFY(QTest::qWaitFor([&] { return !m_s.popup(transcript); }, 20000));
    QMetaObject::invokeMethod(search, "close");
    QVERIFY(QTest::qWaitFor([&] { return !m_s.popup(QStringLiteral("searchDialog")); }, 20000));

    // A passage from a project: the media type sits under "call", and start_ms of 65000 becomes
    // the replay's start.
    const QJsonObject passage{
        {QStringLiteral("call_id"), videoCall},
        {QStringLiteral("start_ms"), 65000},
        {QStringLiteral("call"), QJsonObject{{QStringLiteral("media_type"), QStringLiteral("video")}}}};
    CallWindowHook::instance()->openRecordedCall(m_p.me.get(), passage);
    QVERIFY(QTest::qWaitFor([&] { return m_s.opened(replay); }, 20000));
    QCOMPARE(replayStart(), qint64(65000));
    QCOMPARE(m_p.me->error(), std::nullopt);
  }

  // The open picture viewer, if any.
  QObject* openViewer() const {
    for (QObject* viewer : m_s.item->findChildren<QObject*>(QStringLiteral("imageViewer")))
      if (viewer->property("visible").toBool()) return viewer;
    return nullptr;
  }
  // How many viewers are shown, leaving out one.
  int viewersShown(const QObject* besides = nullptr) const {
    int shown = 0;
    for (QObject* viewer : m_s.item->findChildren<QObject*>(QStringLiteral("imageViewer")))
      shown += viewer != besides && viewer->property("visible").toBool() ? 1 : 0;
    return shown;
  }

  // Nothing behind a modal dialog takes a button. Over the picture viewer a
  // right-click opens the viewer's own menu, never the menu of the message
  // behind it, and a click leaves the thumbnail behind alone; a click on the
  // dimmed backdrop closes the viewer without reaching the search box behind;
  // a click beside the viewer's menu only dismisses the menu.
  void nothingBehindADialogReacts() {
    QVERIFY(!run(state()->select(QStringLiteral("general"))).error);
    const QJsonObject mine = post(*m_p.me, QStringLiteral("general"), QStringLiteral("Lunch at one?"));
    QTemporaryDir dir;
    // A 640×420 picture of one colour, uploaded by the partner and posted to general with an empty
    // body.
    QImage image(640, 420, QImage::Format_RGB32);
    image.fill(qRgb(36, 102, 76));
    const QString path = dir.filePath(QStringLiteral("harbour.png"));
    QVERIFY(image.save(path));
    const auto uploaded =
        run(m_p.partner->api()->upload(QStringLiteral("/api/files"), path, false, {}, QStringLiteral("harbour.png")));
    QVERIFY(uploaded.value);
    const QJsonObject body{{QStringLiteral("body"), QString()},
                           {QStringLiteral("clientId"), QUuid::createUuid().toString(QUuid::WithoutBraces)},
                           {QStringLiteral("fileId"), uploaded.value->value(QStringLiteral("id"))}};
    const auto posted = run(
        m_p.partner->api()->request(QStringLiteral("/api/channels/general/messages"), QStringLiteral("POST"), body));
    QVERIFY(posted.value);
    const QString pictureTile =
        QStringLiteral("tile-") + posted.value->toObject().value(QStringLiteral("id")).toString();
    QQuickItem* pane = m_s.findShown(QStringLiteral("pane-general"));
    QVERIFY(pane);
    QQuickItem* thumbnail = nullptr;
    // Waits until the picture tile's thumbnail image has loaded, so the click below lands on a
    // drawn thumbnail.
    QVERIFY(QTest::qWaitFor(
        [&] {
          QQuickItem* tile = findItem(pane, pictureTile, true);
          thumbnail = tile ? findItem(tile, QStringLiteral("thumbnail"), true) : nullptr;
          QQuickItem* picture = thumbnail ? findItem(thumbnail, QStringLiteral("thumbnailPicture"), true) : nullptr;
          return picture && picture->property("status").toInt() == 1;  // Image.Ready
        },
        20000));
    QQuickItem* mineTile = findItem(pane, QStringLiteral("tile-") + mine.value(QStringLiteral("id")).toString(), true);
    QVERIFY(mineTile);
    // Both points are taken before the viewer opens; the viewer's box must cover both, so each
    // later click at them lands on the viewer.
    const QPoint atThumbnail = m_s.centre(thumbnail);
    const QPoint atMine = m_s.centre(mineTile);

    QTest::mouseClick(m_s.window.get(), Qt::LeftButton, Qt::NoModifier, atThumbnail);
    QPointer<QObject> viewer;
    QVERIFY(QTest::qWaitFor([&] { return (viewer = openViewer()) && viewer->property("opened").toBool(); }, 20000));
    auto* viewerItem = qobject_cast<QQuickItem*>(viewer->property("contentItem").value<QObject*>());
    QVERIFY(viewerItem);
    const QRectF viewerBox = viewerItem->mapRectToScene(QRectF(0, 0, viewerItem->width(), viewerItem->height()));
    QVERIFY(viewerBox.contains(atMine) && viewerBox.contains(atThumbnail));

    // Right-click over my message, behind the viewer: the viewer's menu.
    QTest::mouseClick(m_s.window.get(), Qt::RightButton, Qt::NoModifier, atMine);
    QPointer<QObject> viewerMenu = viewer->findChild<QObject*>(QStringLiteral("viewerMenu"));
    QVERIFY(QTest::qWaitFor([&] { return viewerMenu->property("opened").toBool(); }, 20000));
    m_s.shoot(QStringLiteral("viewer-menu-over-a-message"));
    QObject* rowMenu = mineTile->findChild<QObject*>(QStringLiteral("messageMenu"));
    QVERIFY2(!rowMenu || !rowMenu->property("visible").toBool(), "the hidden message's menu opened");
    // A click beside the menu dismisses it and nothing else.
    QTest::mouseClick(m_s.window.get(), Qt::LeftButton, Qt::NoModifier,
                      viewerBox.topLeft().toPoint() + QPoint(60, 120));
    QVERIFY(QTest::qWaitFor([&] { return !viewerMenu || !viewerMenu->property("visible").toBool(); }, 20000));
    QVERIFY2(viewer && viewer->property("visible").toBool(), "dismissing the menu closed the viewer");

    // "Save image…": the save dialog opens once the menu is gone from the window.
    AnsweringChooser chooser;
    FileChooser::install(&chooser);
    const auto uninstall = qScopeGuard([] { FileChooser::install(nullptr); });
    bool menuBehindSave = true;
    // Runs when the save dialog is asked for, and records whether the viewer menu was still
    // visible at that moment.
    chooser.onSave = [&] { menuBehindSave = viewerMenu && viewerMenu->property("visible").toBool(); };
    QTest::mouseClick(m_s.window.get(), Qt::RightButton, Qt::NoModifier, atMine);
    QVERIFY(QTest::qWaitFor([&] { return viewerMenu->property("opened").toBool(); }, 20000));
    QQuickItem* saveEntry = nullptr;
    // The entry at index 2 of the viewer menu must be "Save image…".
    QMetaObject::invokeMethod(viewerMenu, "itemAt", Q_RETURN_ARG(QQuickItem*, saveEntry), Q_ARG(int, 2));
    QVERIFY(saveEntry);
    QCOMPARE(saveEntry->property("text").toString(), QStringLiteral("Save image…"));
    QTest::mouseClick(m_s.window.get(), Qt::LeftButton, Qt::NoModifier, m_s.centre(saveEntry));
    auto* viewerState = viewer->property("viewerState").value<ImageViewerDialogState*>();
    QVERIFY(QTest::qWaitFor([&] { return viewerState->statusLine() == QStringLiteral("Image saved."); }, 20000));
    // Exactly one save dialog was asked for, titled "Save image".
    QCOMPARE(chooser.titles, QStringList{QStringLiteral("Save image")});
    QVERIFY2(!menuBehindSave, "the menu was still drawn when the save dialog opened");

    // A click inside the viewer closes it; the thumbnail behind opens nothing.
    QTest::mouseClick(m_s.window.get(), Qt::LeftButton, Qt::NoModifier, atThumbnail);
    QVERIFY(QTest::qWaitFor([&] { return !viewer || !viewer->property("opened").toBool(); }, 20000));
    // Right after the viewer closes no other viewer is shown, so the click did not reach the
    // thumbnail behind; then the closing viewer must finish too.
    QCOMPARE(viewersShown(viewer), 0);
    QVERIFY(QTest::qWaitFor([&] { return viewersShown() == 0; }, 20000));

    // The backdrop above the viewer covers the search box: a click there
    // closes the viewer and opens no search.
    QTest::mouseClick(m_s.window.get(), Qt::LeftButton, Qt::NoModifier, atThumbnail);
    QVERIFY(QTest::qWaitFor([&] { return (viewer = openViewer()) && viewer->property("opened").toBool(); }, 20000));
    QQuickItem* searchBox = m_s.findShown(QStringLiteral("searchBox"));
    QVERIFY(searchBox);
    // Halfway between the window top and the viewer's top edge, at the search box's centre x: a
    // point inside the search box, covered by the backdrop.
    const QPoint overSearch(m_s.centre(searchBox).x(), int(viewerBox.top()) / 2);
    QVERIFY(searchBox->contains(searchBox->mapFromScene(overSearch)));
    QTest::mouseClick(m_s.window.get(), Qt::LeftButton, Qt::NoModifier, overSearch);
    QVERIFY(QTest::qWaitFor([&] { return viewersShown() == 0; }, 20000));
    QVERIFY(!m_s.popup(QStringLiteral("searchDialog")));

    // The message under the right-clicks is still unpinned, so none of those clicks acted on it.
    QCOMPARE(findMessage(fetchMessages(*m_p.me, QStringLiteral("general")), mine.value(QStringLiteral("id")).toString())
                 .value(QStringLiteral("pinned"))
                 .toInteger(),
             0);
  }

  // Over the search dialog too: a right-click in the picture viewer opened
  // from a result opens the viewer's menu, never the menu of the result
  // behind it.
  void nothingBehindTheSearchReacts() {
    // Searches for "harbour", the picture's file name from the previous slot, and opens the viewer
    // from the result's thumbnail.
    QVERIFY(QTest::qWaitFor([&] { return !m_s.popup(QStringLiteral("searchDialog")); }, 20000));
    QVERIFY(m_s.click(QStringLiteral("searchBox")));
    QVERIFY(QTest::qWaitFor([&] { return m_s.opened(QStringLiteral("searchDialog")); }, 20000));
    m_s.type(QStringLiteral("harbour"));
    QVERIFY(QTest::qWaitFor([&] { return searchState()->status() == QLatin1String("rows"); }, 20000));
    const QString id = searchState()->results()->at(0).value(QStringLiteral("id")).toString();
    auto* results = m_s.popup(QStringLiteral("searchDialog"))->property("contentItem").value<QQuickItem*>();
    QVERIFY(results);
    QQuickItem* tile = nullptr;
    QQuickItem* thumbnail = nullptr;
    QVERIFY(QTest::qWaitFor(
        [&] {
          tile = findItem(results, QStringLiteral("searchTile-") + id, true);
          thumbnail = tile ? findItem(tile, QStringLiteral("thumbnail"), true) : nullptr;
          QQuickItem* picture = thumbnail ? findItem(thumbnail, QStringLiteral("thumbnailPicture"), true) : nullptr;
          return picture && picture->property("status").toInt() == 1;  // Image.Ready
        },
        20000));
    const QPoint atTile = m_s.centre(tile);
    QTest::mouseClick(m_s.window.get(), Qt::LeftButton, Qt::NoModifier, m_s.centre(thumbnail));
    QPointer<QObject> viewer;
    QVERIFY(QTest::qWaitFor(
        [&] {
          // The viewer is sought among the window's children, not just the screen's root item, and
          // the last opened one is kept.
          for (QObject* candidate : m_s.window->findChildren<QObject*>(QStringLiteral("imageViewer")))
            if (candidate->property("opened").toBool()) viewer = candidate;
          return !viewer.isNull();
        },
        20000));
    auto* viewerItem = qobject_cast<QQuickItem*>(viewer->property("contentItem").value<QObject*>());
    QVERIFY(viewerItem->mapRectToScene(QRectF(0, 0, viewerItem->width(), viewerItem->height())).contains(atTile));

    QTest::mouseClick(m_s.window.get(), Qt::RightButton, Qt::NoModifier, atTile);
    QPointer<QObject> viewerMenu = viewer->findChild<QObject*>(QStringLiteral("viewerMenu"));
    QVERIFY(QTest::qWaitFor([&] { return viewerMenu->property("opened").toBool(); }, 20000));
    m_s.shoot(QStringLiteral("viewer-menu-over-a-search-result"));
    QObject* rowMenu = tile->findChild<QObject*>(QStringLiteral("messageMenu"));
    QVERIFY2(!rowMenu || !rowMenu->property("visible").toBool(), "the menu of the result behind the viewer opened");

    // Each Escape closes only the topmost layer: first the menu, then the viewer, then the search
    // dialog.
    QTest::keyClick(m_s.window.get(), Qt::Key_Escape);
    QVERIFY(QTest::qWaitFor([&] { return !viewerMenu || !viewerMenu->property("visible").toBool(); }, 20000));
    QTest::keyClick(m_s.window.get(), Qt::Key_Escape);
    QVERIFY(QTest::qWaitFor([&] { return !viewer || !viewer->property("visible").toBool(); }, 20000));
    QTest::keyClick(m_s.window.get(), Qt::Key_Escape);
    QVERIFY(QTest::qWaitFor([&] { return !m_s.opened(QStringLiteral("searchDialog")); }, 20000));
  }

  // A workspace of one, signed in with a remembered session: the menu
  // offers the invitation, the copied text carries server and code, and
  // "Sign out" ends the session. Narrow and short, and without a connection.
  void workspaceOfOne() {
    // A separate server with a test session: the saved session under hollowmere.session lets
    // restore() sign in without the test mode used elsewhere.
    ServerFixture server;
    QVERIFY2(server.start(), server.log().constData());
    ChatApi api(server.address(), m_p.me->network());
    const auto session = run(api.request(QStringLiteral("/api/auth/test-session"), QStringLiteral("POST")));
    QVERIFY(session.value);
    MemoryStore store;
    const QJsonObject stored{{QStringLiteral("server"), server.address()},
                             {QStringLiteral("token"), session.value->toObject().value(QStringLiteral("token"))}};
    store.values.insert(QStringLiteral("hollowmere.session"), QString::fromUtf8(QJsonDocument(stored).toJson()));
    ChatState::Options options;
    options.storage = &store;
    options.testMode = false;
    ChatState chat(options);
    QVERIFY(!run(chat.restore()).error);
    QVERIFY(chat.user());
    QVERIFY(QTest::qWaitFor([&] { return chat.connected(); }, 20000));

    // A second window on the same engine, closed when the slot returns; it has no partner, so the
    // menu offers the invitation.
    ScreenWindow s;
    QVERIFY(s.open(*m_engine, chat, QSize(1280, 800)));
    QVERIFY(QTest::qWaitFor([&] { return s.find(QStringLiteral("pane-general")) != nullptr; }, 20000));
    QVERIFY(!s.state()->hasPartner());
    QCOMPARE(menuValues(s), (QStringList{"settings", "channel", "invite"}));
    QVERIFY(!s.shown(QStringLiteral("partnerAvatar")));
    QVERIFY(s.find(QStringLiteral("startCall"))->isEnabled());
    QCOMPARE(s.text(QStringLiteral("rightLabel")), QStringLiteral("Private · 2 people"));

    QVERIFY(chooseFromMenu(s, QStringLiteral("invite")));
    QVERIFY(QTest::qWaitFor([&] { return s.opened(QStringLiteral("invitationDialog")); }, 20000));
    const QString code = s.text(QStringLiteral("invitationCode"));
    QVERIFY(!code.isEmpty());
    QCOMPARE(s.text(QStringLiteral("invitationServer")), server.address());
    // The copied text holds the server address and the code on separate lines; the dialog stays
    // open and the notice reads "Invitation copied.".
    QVERIFY(s.click(QStringLiteral("copyInvitation")));
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("Join me on Hollowmere.\nServer: ") +
                                                       server.address() + QStringLiteral("\nInvitation code: ") + code +
                                                       QStringLiteral("\nChoose Create your account in the app."));
    QVERIFY(s.opened(QStringLiteral("invitationDialog")));
    QVERIFY(QTest::qWaitFor([&] { return s.opened(QStringLiteral("transientBar")); }, 20000));
    QCOMPARE(s.state()->notice(), QStringLiteral("Invitation copied."));
    s.shoot(QStringLiteral("dialog-invitation"));
    QVERIFY(s.click(QStringLiteral("invitationDone")));
    // After Done the dialog closes while the notice is still shown; the notice then clears on its
    // own.
    QVERIFY(QTest::qWaitFor(
        [&] { return !s.state()->notice().isEmpty() && !s.opened(QStringLiteral("invitationDialog")); }, 20000));
    QVERIFY(QTest::qWaitFor([&] { return s.state()->notice().isEmpty(); }, 20000));

    // At 700×480 the screen is narrow and short: the plain mark replaces the brand, the bars
    // shrink to 48 and 40, and no heading shows over the files list.
    s.resize(QSize(700, 480));
    QVERIFY(!s.state()->wide());
    QVERIFY(s.state()->isShort());
    QVERIFY(s.shown(QStringLiteral("plainMark")));
    QVERIFY(!s.shown(QStringLiteral("brand")));
    QVERIFY(s.shown(QStringLiteral("startCallIcon")));
    QVERIFY(!s.shown(QStringLiteral("rightLabel")));
    QCOMPARE(s.find(QStringLiteral("topBar"))->height(), 48.0);
    QCOMPARE(s.find(QStringLiteral("navigation"))->height(), 40.0);
    QVERIFY(s.click(QStringLiteral("tab-files")));
    QVERIFY(!s.shown(QStringLiteral("heading")));
    QVERIFY(QTest::qWaitFor([&] { return s.state()->libraryStatus() == QLatin1String("empty"); }, 20000));
    s.shoot(QStringLiteral("narrow-short"));
    QVERIFY(s.click(QStringLiteral("tab-conversation")));

    s.resize(QSize(1280, 800));
    QVERIFY(chooseFromMenu(s, QStringLiteral("settings")));
    QVERIFY(QTest::qWaitFor([&] { return s.opened(QStringLiteral("settingsDialog")); }, 20000));
    // Outside test mode the settings offer sign-out.
    QVERIFY(s.shown(QStringLiteral("signOut")));
    s.shoot(QStringLiteral("dialog-settings"));
    QVERIFY(s.click(QStringLiteral("settingsDone")));
    QVERIFY(QTest::qWaitFor([&] { return !s.popup(QStringLiteral("settingsDialog")); }, 20000));

    // Without its server the screen waits for the connection, calls off.
    server.stop();
    QVERIFY(QTest::qWaitFor([&] { return s.shown(QStringLiteral("connectionBanner")); }, 20000));
    QVERIFY(!s.find(QStringLiteral("startCall"))->isEnabled());
    s.shoot(QStringLiteral("connecting"));

    // Signing out with a camera preview open closes it first.
    QVERIFY(!run(s.calls->startSoloPreview()).error);
    QVERIFY(QTest::qWaitFor([&] { return s.shown(QStringLiteral("callBanner")); }, 20000));
    QVERIFY(chooseFromMenu(s, QStringLiteral("settings")));
    QVERIFY(QTest::qWaitFor([&] { return s.opened(QStringLiteral("settingsDialog")); }, 20000));
    QVERIFY(s.click(QStringLiteral("signOut")));
    // Signing out ends the preview, leaves the call service idle and removes the stored session.
    QVERIFY(QTest::qWaitFor([&] { return !chat.user(); }, 20000));
    QVERIFY(!s.calls->soloPreview());
    QVERIFY(s.calls->idle());
    QVERIFY(!store.values.contains(QStringLiteral("hollowmere.session")));
  }
};

// Creates the application object, runs every private slot in declaration order and exits with the
// failure count; the moc include supplies the code for the Q_OBJECT class declared here.
QTEST_MAIN(WorkspaceScreenTest)
#include "tst_workspace_screen.moc"
