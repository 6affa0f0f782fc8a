// The conversation views loaded offscreen with the software renderer, driven
// with real input against the real server. Screenshots go to
// HOLLOWMERE_SCREENSHOTS for a person to look at.

#include "workspace_test_support.h"
#include "window_support.h"

#include "channels_board.h"
#include "image_viewer_dialog.h"
#include "message_tile.h"

#include <QDir>
#include <cmath>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(Hollowmere_WorkspacePlugin)

using namespace hollowmere;
using namespace hollowmere::test;

// Private slots run in declaration order and share one server, window and board, so each test
// builds on what earlier ones left: the first general message is typed in typingAndSending, later
// pinned, selected and edited, and the partner's picture is opened by the viewer tests.
class ViewsTest : public QObject {
  Q_OBJECT
 private:
  // Holds the server and the two signed-in clients, me and partner; it is started once in
  // initTestCase and its server log becomes the failure message if that start fails.
  Partners m_p;
  AnsweringChooser m_chooser;
  // Parented to the test object, so Qt deletes it with the test.
  QQmlEngine* m_engine = nullptr;
  // Reset in cleanupTestCase, which takes the board down with it before the engine goes.
  std::unique_ptr<QQuickWindow> m_window;
  // The board created from QML in initTestCase; every pane, tile and dialog lookup starts from the
  // window that holds it.
  QQuickItem* m_board = nullptr;

  // A failed save is recorded as a failure of the running test.
  void shoot(const QString& name) { QVERIFY(saveScreenshot(m_window.get(), name)); }

  // Keystrokes go to the window, so callers first give the intended field active focus and wait
  // for it.
  void type(const QString& text) { typeText(m_window.get(), text); }

  // find and findShown differ only in the last argument passed to findItem; both search from the
  // window's content item.
  QQuickItem* find(const QString& name) const { return findItem(m_window->contentItem(), name, false); }
  QQuickItem* findShown(const QString& name) const { return findItem(m_window->contentItem(), name, true); }

  QPoint centre(QQuickItem* item) const { return centreOf(item); }

  // Looks up a pane through the board's boardState property, so it works only after the board in
  // initTestCase has been created.
  ChannelPaneState* paneState(const QString& channelId) const {
    return m_board->property("boardState").value<ChannelsBoardState*>()->pane(channelId);
  }

  // The newest of my messages among `stored` (oldest first).
  QString newestOfMine(const QList<QJsonObject>& stored) const {
    // Stays empty when none of the messages is mine. Because the list is oldest first and each
    // match overwrites the last, [mine A, theirs B, mine C] yields C.
    QString id;
    for (const auto& message : stored)
      if (message.value(QStringLiteral("user_id")) == m_p.me->user()->value(QStringLiteral("id")))
        id = message.value(QStringLiteral("id")).toString();
    return id;
  }

  // The edit dialog once it has opened; null when it does not.
  QPointer<QObject> openedEditDialog() const {
    // A QPointer, so a dialog destroyed during the wait reads as null rather than dangling.
    QPointer<QObject> dialog;
    QTest::qWaitFor(
        [&] {
          // The lookup is repeated on every poll because the dialog may be created only after this
          // starts waiting.
          dialog = m_window->findChild<QObject*>(QStringLiteral("editDialog"));
          return dialog && dialog->property("opened").toBool();
        },
        10000);
    // qWaitFor only reports a timeout, so the condition is checked again to decide between the
    // dialog and null.
    return dialog && dialog->property("opened").toBool() ? dialog : nullptr;
  }

 private slots:
  // Setup order matters: the clients must be running before the board is given the me client as
  // its chat.
  void initTestCase() {
    QVERIFY2(m_p.start(), m_p.server.log().constData());
    m_engine = new QQmlEngine(this);
    // Lets the engine find modules compiled into resources.
    m_engine->addImportPath(QStringLiteral("qrc:/"));
    m_window = std::make_unique<QQuickWindow>();
    // The window and the board share the size 1100 × 720, which the pane width checked in
    // boardLaysOutThreePanes depends on.
    m_window->resize(1100, 720);
    m_window->setColor(QColor(0xF8, 0xF9, 0xF6));
    QQmlComponent component(m_engine);
    // The component is built from inline QML, so only the registered module has to resolve; an
    // empty URL is enough.
    component.setData("import QtQuick\nimport Hollowmere.Workspace\nChannelsBoard {}", QUrl());
    QVERIFY2(component.isReady(), qPrintable(component.errorString()));
    // chat is set as an initial property, so the board's bindings see the client from creation
    // onwards rather than first seeing null.
    QObject* made =
        component.createWithInitialProperties({{QStringLiteral("chat"), QVariant::fromValue(m_p.me.get())}});
    QVERIFY2(made, qPrintable(component.errorString()));
    m_board = qobject_cast<QQuickItem*>(made);
    // setParentItem puts the board on screen; setParent makes the content item own it, so
    // destroying the window also destroys the board.
    m_board->setParentItem(m_window->contentItem());
    m_board->setParent(m_window->contentItem());
    // The board is not anchored to the window, so every later window resize also resizes the board
    // by hand.
    m_board->setSize(QSizeF(1100, 720));
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    // The general pane appearing shows that the board has received its channels from the server.
    QVERIFY(QTest::qWaitFor([&] { return find(QStringLiteral("pane-general")) != nullptr; }, 5000));
  }

  // Drops the window, and with it the board through its QObject parent, while the engine that
  // created them is still alive.
  void cleanupTestCase() { m_window.reset(); }

  // Three channels are all laid out and active at once, with no pane hidden.
  void boardLaysOutThreePanes() {
    auto* board = m_board->property("boardState").value<ChannelsBoardState*>();
    QVERIFY(board);
    QCOMPARE(board->count(), 3);
    QVERIFY(board->fitsAll());
    // The expected width is (1076 − 24) / 3 = 1052 / 3, about 350.67 px; QCOMPARE compares doubles
    // fuzzily, so the fraction is no problem.
    QCOMPARE(find(QStringLiteral("pane-general"))->width(), (1076.0 - 24) / 3);
    for (const QString& id : {QStringLiteral("general"), QStringLiteral("projects"), QStringLiteral("ideas")})
      QVERIFY(paneState(id) && paneState(id)->active());
    QVERIFY(find(QStringLiteral("tabStrip"))->isVisible());
    shoot(QStringLiteral("board-empty"));
  }

  // Enter sends, Shift+Enter breaks the line; what the server stores is
  // exactly what was typed.
  void typingAndSending() {
    // The composer is focused with a real click, the way a user would do it, rather than by
    // setting focus directly.
    QQuickItem* composer = find(QStringLiteral("composer-general"));
    QVERIFY(composer);
    QTest::mouseClick(m_window.get(), Qt::LeftButton, Qt::NoModifier, centre(composer));
    QVERIFY(QTest::qWaitFor([&] { return composer->hasActiveFocus(); }, 2000));
    type(QStringLiteral("Morning!"));
    // With Shift held, Return adds a new line instead of sending.
    QTest::keyClick(m_window.get(), Qt::Key_Return, Qt::ShiftModifier);
    type(QStringLiteral("Coffee first."));
    QCOMPARE(paneState(QStringLiteral("general"))->composerText(), QStringLiteral("Morning!\nCoffee first."));
    // The draft kept by the client must match the pane's text before anything is sent.
    QCOMPARE(m_p.me->drafts().value(QStringLiteral("general")), QStringLiteral("Morning!\nCoffee first."));
    // A plain Return sends; the composer emptying shows that the send was accepted.
    QTest::keyClick(m_window.get(), Qt::Key_Return);
    QVERIFY(QTest::qWaitFor([&] { return composer->property("text").toString().isEmpty(); }, 5000));
    const auto stored = fetchMessages(*m_p.me, QStringLiteral("general"));
    // Exactly one message is stored, which assumes general starts empty, as the board-empty
    // screenshot shows.
    QCOMPARE(stored.size(), 1);
    QCOMPARE(stored[0].value(QStringLiteral("body")).toString(), QStringLiteral("Morning!\nCoffee first."));
  }

  void conversationWithRepliesAndAttachments() {
    // The partner answers with a reply, a picture and a document.
    const auto mine = fetchMessages(*m_p.me, QStringLiteral("general"));
    // mine[0] is the message sent in typingAndSending, and the partner's reply points to it.
    QVERIFY(!mine.isEmpty());
    // Every post carries a fresh clientId in UUID form without braces.
    QJsonObject payload{{QStringLiteral("body"), QStringLiteral("Already on my second cup.")},
                        {QStringLiteral("clientId"), QUuid::createUuid().toString(QUuid::WithoutBraces)},
                        {QStringLiteral("replyTo"), mine[0].value(QStringLiteral("id"))}};
    QVERIFY(run(m_p.partner->api()->request(QStringLiteral("/api/channels/general/messages"), QStringLiteral("POST"),
                                            payload))
                .value);

    QTemporaryDir files;
    // The picture's 640 × 420 size is checked again by the thumbnail and viewer tests. Each
    // channel stays within 0–255: at the far corner, x/8 = 79 gives 115, y/6 = 69 gives 171 and
    // 1058/12 = 88 gives 164.
    QImage image(640, 420, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) image.setPixel(x, y, qRgb(36 + x / 8, 102 + y / 6, 76 + (x + y) / 12));
    const QString picturePath = files.filePath(QStringLiteral("harbour.png"));
    QVERIFY(image.save(picturePath));
    const QString notesPath = files.filePath(QStringLiteral("plan.txt"));
    QFile notes(notesPath);
    QVERIFY(notes.open(QIODevice::WriteOnly));
    // A 2300-byte text file, posted as the document attachment.
    notes.write(QByteArray(2300, 'x'));
    notes.close();
    // Each file is uploaded first, then sent as a message with an empty body that refers to the
    // returned file id.
    for (const QString& path : {picturePath, notesPath}) {
      const auto uploaded =
          run(m_p.partner->api()->upload(QStringLiteral("/api/files"), path, false, {}, QFileInfo(path).fileName()));
      QVERIFY(uploaded.value);
      const QJsonObject body{{QStringLiteral("body"), QString()},
                             {QStringLiteral("clientId"), QUuid::createUuid().toString(QUuid::WithoutBraces)},
                             {QStringLiteral("fileId"), uploaded.value->value(QStringLiteral("id"))}};
      QVERIFY(run(m_p.partner->api()->request(QStringLiteral("/api/channels/general/messages"), QStringLiteral("POST"),
                                              body))
                  .value);
    }
    // The partner reads the conversation: my message shows "Seen".
    ChannelPaneState* general = paneState(QStringLiteral("general"));
    // Mine, the reply, the picture and the document make four. Both sides must hold all four
    // before the partner marks the conversation read, so the read covers my message.
    QVERIFY(QTest::qWaitFor([&] { return general->messages()->count() == 4; }, 5000));
    QVERIFY(QTest::qWaitFor([&] { return m_p.partner->messages().size() == 4; }, 5000));
    QVERIFY(!run(m_p.partner->markRead()).error);
    // The me client learning that mine[0] was seen is what makes the "Seen" mark possible.
    QVERIFY(QTest::qWaitFor([&] { return m_p.me->seen(mine[0]); }, 5000));

    // The server has no calls yet: a call message as the realtime
    // update would bring it.
    QJsonObject call{{QStringLiteral("id"), QStringLiteral("call-card-sample")},
                     {QStringLiteral("channel_id"), QStringLiteral("general")},
                     {QStringLiteral("user_id"), m_p.partner->user()->value(QStringLiteral("id"))},
                     {QStringLiteral("user_name"), m_p.partner->user()->value(QStringLiteral("name"))},
                     {QStringLiteral("kind"), QStringLiteral("call")},
                     {QStringLiteral("body"), QString()},
                     {QStringLiteral("created_at"), QDateTime::currentMSecsSinceEpoch() + 1000},
                     {QStringLiteral("media_type"), QStringLiteral("video")},
                     {QStringLiteral("call_state"), QStringLiteral("ended")},
                     {QStringLiteral("call_answered_at"), 0},
                     {QStringLiteral("call_ended_at"), 61000},
                     {QStringLiteral("replay_status"), QStringLiteral("ready")}};
    // Fed straight into the pane's scope, skipping the server entirely; the count reaching five
    // shows the model took it in.
    general->scope()->receiveMessage(call);
    QVERIFY(QTest::qWaitFor([&] { return general->messages()->count() == 5; }, 2000));
    // The picture's thumbnail must be on screen before the screenshot is taken.
    QVERIFY(QTest::qWaitFor([&] { return findShown(QStringLiteral("thumbnail")) != nullptr; }, 5000));
    QTest::qWait(1500);
    shoot(QStringLiteral("board-three-panes"));
  }

  // A new message that wraps over several lines, as the first of its
  // conversation and after others: each time the reader ends exactly at the
  // bottom, whatever height the row settles at.
  void followingAWrappedMessage() {
    // Long enough to wrap, so the row's final height is known only after layout.
    const QString body = QStringLiteral(
        "A longer message that wraps over three or four lines in a pane of this "
        "width, so that its row settles only after it has been laid out.");
    // ideas is handled first, then general; the two panes show a new message in different ways.
    for (const QString& channel : {QStringLiteral("ideas"), QStringLiteral("general")}) {
      const QJsonObject payload{{QStringLiteral("body"), body},
                                {QStringLiteral("clientId"), QUuid::createUuid().toString(QUuid::WithoutBraces)}};
      const auto posted = run(m_p.partner->api()->request(
          QStringLiteral("/api/channels/") + channel + QStringLiteral("/messages"), QStringLiteral("POST"), payload));
      QVERIFY(posted.value);
      // The id of the stored message names both its loose row and its tile.
      const QString id = posted.value->toObject().value(QStringLiteral("id")).toString();
      QQuickItem* pane = find(QStringLiteral("pane-") + channel);
      QVERIFY(pane);
      if (channel == QLatin1String("ideas")) {
        // The ideas pane shows its notebook: the message is one of its loose rows.
        QVERIFY(QTest::qWaitFor([&] { return findItem(pane, QStringLiteral("loose-") + id, true) != nullptr; }, 5000));
        QVERIFY(!findItem(pane, QStringLiteral("messageList"), true));
        continue;
      }
      QQuickItem* tile = nullptr;
      // The assignment inside the condition keeps the tile that was found for the checks below.
      QVERIFY(QTest::qWaitFor([&] { return (tile = findItem(pane, QStringLiteral("tile-") + id, true)); }, 5000));
      // Gives the wrapped row time to settle at its final height before it is measured.
      QTest::qWait(600);
      QQuickItem* list = findItem(pane, QStringLiteral("messageList"), true);
      QVERIFY(list);
      // Measured in scene coordinates as list bottom minus tile bottom; for example, a list ending
      // at 650 and a tile ending at 645 give 5, which passes, while a negative value means the row
      // runs past the list's bottom.
      const double gap =
          list->mapToScene(QPointF(0, list->height())).y() - tile->mapToScene(QPointF(0, tile->height())).y();
      QVERIFY2(gap >= 0 && gap < 8, qPrintable(channel + QStringLiteral(": %1 px below the newest row").arg(gap)));
    }
    shoot(QStringLiteral("board-wrapped-messages"));
  }

  // A right-click opens the row's actions; "Pin message" goes to the server
  // and the row follows the update.
  void pinFromTheMenu() {
    const auto stored = fetchMessages(*m_p.me, QStringLiteral("general"));
    // stored is oldest first, so stored[0] is the message typed in typingAndSending.
    const QString mineId = stored[0].value(QStringLiteral("id")).toString();
    // Bring the oldest row into view.
    QQuickItem* list = findShown(QStringLiteral("messageList"));
    QVERIFY(list);
    // Row 0 is the newest message, so the oldest sits at the last index.
    const int oldest = list->property("count").toInt() - 1;
    // Mode 1 is ListView.Center, which centres the oldest row so that its tile is created and can
    // be clicked.
    QMetaObject::invokeMethod(list, "positionViewAtIndex", Q_ARG(int, oldest), Q_ARG(int, 1));
    QTest::qWait(100);
    QQuickItem* tile = find(QStringLiteral("tile-") + mineId);
    QVERIFY(tile);
    QTest::mouseClick(m_window.get(), Qt::RightButton, Qt::NoModifier, centre(tile));
    // The menu is looked up among the tile's children, so each row has its own menu.
    QObject* menu = tile->findChild<QObject*>(QStringLiteral("messageMenu"));
    QVERIFY(menu);
    QVERIFY(QTest::qWaitFor([&] { return menu->property("opened").toBool(); }, 2000));
    QStringList texts;
    QQuickItem* pinItem = nullptr;
    // Items are read back through the menu's itemAt, and the Pin item is kept so it can be clicked
    // with the mouse.
    for (int i = 0; i < menu->property("count").toInt(); ++i) {
      QQuickItem* item = nullptr;
      QMetaObject::invokeMethod(menu, "itemAt", Q_RETURN_ARG(QQuickItem*, item), Q_ARG(int, i));
      texts << item->property("text").toString();
      if (texts.last() == QStringLiteral("Pin message")) pinItem = item;
    }
    // Four actions in this order; "Edit message" is included because the row is my own.
    QCOMPARE(texts, (QStringList{"Reply", "Copy text", "Pin message", "Edit message"}));
    shoot(QStringLiteral("message-menu"));
    QTest::mouseClick(m_window.get(), Qt::LeftButton, Qt::NoModifier, centre(pinItem));
    QVERIFY(QTest::qWaitFor(
        [&] {
          // Waits for the pinned flag held in the scope to become 1, which is the server's update
          // as it reaches the client.
          return findMessage(paneState(QStringLiteral("general"))->scope()->messages(), mineId)
                     .value(QStringLiteral("pinned"))
                     .toInteger() == 1;
        },
        5000));
  }

  // A row's text turns selectable under the pointer, and the actions
  // button opens the same menu as a right-click, below itself.
  void selectingTextAndTheActionsButton() {
    const auto stored = fetchMessages(*m_p.me, QStringLiteral("general"));
    // The body here is still the unedited "Morning!\nCoffee first.", which the selection below is
    // compared with.
    QQuickItem* tile = find(QStringLiteral("tile-") + stored[0].value(QStringLiteral("id")).toString());
    QVERIFY(tile);
    QQuickItem* body = findItem(tile, QStringLiteral("messageBody"), true);
    QVERIFY(body);
    // Hovering the body is what swaps in the selectable editor; the drag starts one pixel in from
    // the body's left edge.
    const QPoint start = body->mapToScene(QPointF(1, 5)).toPoint();
    QTest::mouseMove(m_window.get(), start);
    QQuickItem* editor = nullptr;
    // The editor must exist before the press, so the drag selects text in it.
    QVERIFY(QTest::qWaitFor([&] { return (editor = findItem(tile, QStringLiteral("selectableBody"), true)); }, 2000));
    QTest::mousePress(m_window.get(), Qt::LeftButton, Qt::NoModifier, start);
    // Dragging to just inside the bottom-right corner selects the whole text.
    QTest::mouseMove(m_window.get(), body->mapToScene(QPointF(body->width() - 1, body->height() - 3)).toPoint());
    QTest::mouseRelease(m_window.get(), Qt::LeftButton, Qt::NoModifier,
                        body->mapToScene(QPointF(body->width() - 1, body->height() - 3)).toPoint());
    // Qt's text selection marks paragraph breaks with U+2029, so they are turned back into
    // newlines before comparing with the stored body.
    QCOMPARE(editor->property("selectedText").toString().replace(QChar(0x2029), QLatin1Char('\n')),
             stored[0].value(QStringLiteral("body")).toString());

    QQuickItem* button = findItem(tile, QStringLiteral("messageActions"), true);
    QVERIFY(button);
    QTest::mouseClick(m_window.get(), Qt::LeftButton, Qt::NoModifier, centre(button));
    QObject* menu = tile->findChild<QObject*>(QStringLiteral("messageMenu"));
    QVERIFY(menu);
    QVERIFY(QTest::qWaitFor([&] { return menu->property("opened").toBool(); }, 2000));
    // The menu's contentItem is what is drawn, so its top edge is where the menu opens.
    auto* menuItem = qobject_cast<QQuickItem*>(menu->property("contentItem").value<QObject*>());
    QVERIFY(menuItem);
    // The menu must open below the button, with 1 px of slack.
    QVERIFY(menuItem->mapToScene(QPointF(0, 0)).y() >= button->mapToScene(QPointF(0, button->height())).y() - 1);
    // Escape closes the menu, leaving no popup open for the next test.
    QTest::keyClick(m_window.get(), Qt::Key_Escape);
    QVERIFY(QTest::qWaitFor([&] { return !menu->property("opened").toBool(); }, 2000));
  }

  // "Edit message" opens the dialog prefilled; "Save changes" sends the
  // trimmed text and the row shows it with "edited".
  void editThroughTheDialog() {
    const auto stored = fetchMessages(*m_p.me, QStringLiteral("general"));
    const QString mineId = stored[0].value(QStringLiteral("id")).toString();
    QQuickItem* list = findShown(QStringLiteral("messageList"));
    // Centres the oldest row, which is mine, so that its tile exists.
    QMetaObject::invokeMethod(list, "positionViewAtIndex", Q_ARG(int, list->property("count").toInt() - 1),
                              Q_ARG(int, 1));
    QTest::qWait(100);
    QQuickItem* tile = find(QStringLiteral("tile-") + mineId);
    QVERIFY(tile);
    auto* state = tile->property("tileState").value<MessageTileState*>();
    QVERIFY(state);
    // The edit action is started through the tile's state rather than the menu, which
    // pinFromTheMenu already covers.
    state->action(QStringLiteral("edit"));
    QPointer<QObject> dialog = openedEditDialog();
    QVERIFY(dialog);
    QQuickItem* field = find(QStringLiteral("editField"));
    QVERIFY(field);
    // The field is filled with the current body, which is still the text typed in
    // typingAndSending.
    QCOMPARE(field->property("text").toString(), QStringLiteral("Morning!\nCoffee first."));
    QVERIFY(QTest::qWaitFor([&] { return field->hasActiveFocus(); }, 2000));
    // Typing continues the message: the cursor starts at its end.
    type(QStringLiteral(" Now."));
    QCOMPARE(field->property("text").toString(), QStringLiteral("Morning!\nCoffee first. Now."));
    // Ctrl+A selects everything, so the padded text below replaces it.
    QTest::keyClick(m_window.get(), Qt::Key_A, Qt::ControlModifier);
    type(QStringLiteral("  Morning, edited  "));
    shoot(QStringLiteral("edit-dialog"));
    QQuickItem* save = find(QStringLiteral("saveEdit"));
    QVERIFY(save);
    // The spaces typed at both ends are dropped: "  Morning, edited  " is saved as "Morning,
    // edited".
    QTest::mouseClick(m_window.get(), Qt::LeftButton, Qt::NoModifier, centre(save));
    QVERIFY(QTest::qWaitFor(
        [&] {
          return findMessage(paneState(QStringLiteral("general"))->scope()->messages(), mineId)
                     .value(QStringLiteral("body"))
                     .toString() == QStringLiteral("Morning, edited");
        },
        5000));
    // The tile shows that the message was edited once the update has come back from the server.
    QVERIFY(QTest::qWaitFor([&] { return state->edited(); }, 2000));
  }

  // Returns null when no thumbnail is on screen or when no viewer opens within 3 s.
  QPointer<QObject> openViewer() {
    QQuickItem* thumb = findShown(QStringLiteral("thumbnail"));
    if (!thumb || !thumb->isVisible()) return nullptr;

    QTest::mouseClick(m_window.get(), Qt::LeftButton, Qt::NoModifier, centre(thumb));
    QPointer<QObject> viewer;
    // The caller checks what comes back; a viewer that never opened is null.
    (void)QTest::qWaitFor(
        [&] {
          // The board can hold several imageViewer objects, so an open one is chosen and the last
          // open one found wins.
          const auto open = m_board->findChildren<QObject*>(QStringLiteral("imageViewer"));
          for (QObject* candidate : open)
            if (candidate->property("opened").toBool()) viewer = candidate;
          return !viewer.isNull();
        },
        3000);
    return viewer;
  }

  // The thumbnail opens the viewer, which holds the keyboard; Escape and a
  // click on the picture close it, a drag across it does not.
  void imageViewerFromThumbnail() {
    QQuickItem* composer = find(QStringLiteral("composer-general"));
    QVERIFY(composer);
    // The composer takes focus first, so the test can show that the viewer later holds the
    // keyboard instead.
    QTest::mouseClick(m_window.get(), Qt::LeftButton, Qt::NoModifier, centre(composer));
    QVERIFY(QTest::qWaitFor([&] { return composer->hasActiveFocus(); }, 2000));
    // The draft is saved, so typing while the viewer is open can be shown to leave it unchanged.
    const QString draft = composer->property("text").toString();

    // The 640 × 420 picture is fitted whole, not cropped, within 178 × 118
    // inside its 1-pixel frame.
    QQuickItem* thumb = findShown(QStringLiteral("thumbnail"));
    QVERIFY(thumb);
    // Height 2 + ceil(178 × 420 / 640) = 2 + ceil(116.8125) = 119 px, and width 178 + 2 = 180 px;
    // QTRY_COMPARE keeps retrying until the layout settles.
    QTRY_COMPARE(thumb->height(), 2 + std::ceil(178.0 * 420 / 640));
    QCOMPARE(thumb->width(), 180.0);

    QPointer<QObject> viewer = openViewer();
    QVERIFY(viewer);
    auto* state = viewer->property("viewerState").value<ImageViewerDialogState*>();
    // The viewer reports the full 640 × 420 size only once it has finished loading.
    QVERIFY(QTest::qWaitFor([&] { return !state->loading(); }, 5000));
    QCOMPARE(state->imageSize(), QSize(640, 420));
    QTest::qWait(500);
    shoot(QStringLiteral("image-viewer"));
    // Letters typed while the viewer is open must neither reach the composer nor close the viewer.
    type(QStringLiteral("q abc"));
    QCOMPARE(composer->property("text").toString(), draft);
    QVERIFY(viewer->property("opened").toBool());
    QTest::keyClick(m_window.get(), Qt::Key_Escape);
    // A closed viewer may be hidden or already destroyed, and the QPointer reports either.
    QVERIFY(QTest::qWaitFor([&] { return viewer.isNull() || !viewer->property("opened").toBool(); }, 2000));

    viewer = openViewer();
    QVERIFY(viewer);
    QQuickItem* picture = nullptr;
    QVERIFY(QTest::qWaitFor([&] { return (picture = findShown(QStringLiteral("viewerImage"))) != nullptr; }, 5000));
    QTest::qWait(300);
    const QPoint middle = centre(picture);
    QTest::mousePress(m_window.get(), Qt::LeftButton, Qt::NoModifier, middle);
    // Six moves of (15, 5), each 10 ms apart, end at (90, 30) from the centre, which is where the
    // button is released.
    for (int step = 1; step <= 6; ++step) QTest::mouseMove(m_window.get(), middle + QPoint(step * 15, step * 5), 10);
    QTest::mouseRelease(m_window.get(), Qt::LeftButton, Qt::NoModifier, middle + QPoint(90, 30));
    QTest::qWait(300);
    // A drag over the picture leaves the viewer open; only the plain click that follows closes it.
    QVERIFY(viewer && viewer->property("opened").toBool());
    QTest::mouseClick(m_window.get(), Qt::LeftButton, Qt::NoModifier, middle);
    QVERIFY(QTest::qWaitFor([&] { return viewer.isNull() || !viewer->property("opened").toBool(); }, 2000));
  }

  // Where the newest row's bottom is, against the list's bottom (0 when the
  // newest message is fully in view at the end).
  double newestRowGap(const QString& channelId) {
    // Both the list and the newest tile are looked up again on every call, because rows are
    // recycled as the list scrolls.
    QQuickItem* list = findItem(find(QStringLiteral("pane-") + channelId), QStringLiteral("messageList"), true);
    const QString newest = paneState(channelId)->lastMessageId();
    QQuickItem* tile = list ? findItem(list, QStringLiteral("tile-") + newest, true) : nullptr;
    // 1e9 stands for no newest tile being on screen, so any check of the form abs(gap) < 1.5
    // fails.
    if (!tile) return 1e9;
    // The tile's bottom is mapped into list coordinates: 0 when it meets the list's bottom,
    // negative when it is cut off below.
    return list->height() - tile->mapToItem(list, QPointF(0, tile->height())).y();
  }

  // As the workspace screen hides the board behind another view.
  void showBoard(bool shown) {
    // Both are needed: visibility takes the board off screen, and shown is the property the panes
    // read.
    m_board->setVisible(shown);
    m_board->setProperty("shown", shown);
  }

  void fillGeneral(int count) {
    // Taken before posting, so the check below can show that the newest message really changed.
    const QString before = paneState(QStringLiteral("general"))->lastMessageId();
    QJsonObject last;
    for (int i = 0; i < count; ++i)
      last = post(*m_p.partner, QStringLiteral("general"), QStringLiteral("Line %1 of a long morning").arg(i));
    // Ensures a message was actually posted, because the wait below would also pass if
    // lastMessageId never changed.
    QVERIFY(last.value(QStringLiteral("id")).toString() != before);
    QVERIFY(QTest::qWaitFor(
        [&] {
          return paneState(QStringLiteral("general"))->lastMessageId() == last.value(QStringLiteral("id")).toString();
        },
        5000));
  }

  // A pane at the end keeps the newest message in view through every change
  // of its own size: a growing composer, the reply bar, a narrower window.
  void followingThroughSizeChanges() {
    QQuickItem* list = findItem(find(QStringLiteral("pane-general")), QStringLiteral("messageList"), true);
    // Moves the view to the newest end before filling it with messages.
    QMetaObject::invokeMethod(list, "positionViewAtBeginning");  // the newest message is row 0, at the bottom
    // 25 messages overflow the pane, so keeping up with the newest one involves real scrolling.
    fillGeneral(25);
    ChannelPaneState* general = paneState(QStringLiteral("general"));
    QVERIFY2(QTest::qWaitFor([&] { return std::abs(newestRowGap(QStringLiteral("general"))) < 1.5; }, 3000),
             qPrintable(QString::number(newestRowGap(QStringLiteral("general")))));
    QVERIFY(general->following());

    QQuickItem* composer = find(QStringLiteral("composer-general"));
    QTest::mouseClick(m_window.get(), Qt::LeftButton, Qt::NoModifier, centre(composer));
    QVERIFY(QTest::qWaitFor([&] { return composer->hasActiveFocus(); }, 2000));
    // Three line breaks make a four-line draft, which grows the composer and shrinks the list
    // above it.
    for (int line = 0; line < 3; ++line) {
      type(QStringLiteral("more"));
      QTest::keyClick(m_window.get(), Qt::Key_Return, Qt::ShiftModifier);
    }
    type(QStringLiteral("end"));
    QTest::qWait(200);
    QCOMPARE(general->composerText().count(QLatin1Char('\n')), 3);
    QVERIFY2(std::abs(newestRowGap(QStringLiteral("general"))) < 1.5, "a four-line draft hides the newest message");
    shoot(QStringLiteral("following-four-line-draft"));

    // Replying to a message adds the reply bar, shrinking the list again; removeComposerRow takes
    // the bar away before the resizes.
    general->replyTo(general->scope()->messages().first());
    QTest::qWait(200);
    QVERIFY2(std::abs(newestRowGap(QStringLiteral("general"))) < 1.5, "the reply bar hides the newest message");
    general->removeComposerRow();

    // Resizing narrower and then back to full size; the board is resized along with the window
    // because it is not anchored to it.
    for (const QSize size : {QSize(700, 600), QSize(1100, 720)}) {
      m_window->resize(size);
      m_board->setSize(size);
      QTest::qWait(300);
      QVERIFY2(std::abs(newestRowGap(QStringLiteral("general"))) < 1.5,
               qPrintable(QStringLiteral("resized to %1 wide").arg(size.width())));
      shoot(QStringLiteral("board-%1x%2").arg(size.width()).arg(size.height()));
    }
    // Back at full width the tabs are as wide as their text again and
    // "Create channel" is back at the strip's end.
    QQuickItem* create = findShown(QStringLiteral("createChannel"));
    QQuickItem* strip = findShown(QStringLiteral("tabStrip"));
    QVERIFY(create && strip);
    // rightEdgeGap must be under 20 px once the window is back at full width.
    QVERIFY2(rightEdgeGap(create, strip) < 20,
             qPrintable(QStringLiteral("the + ends %1 before the strip").arg(rightEdgeGap(create, strip))));
    QTest::mouseClick(m_window.get(), Qt::LeftButton, Qt::NoModifier, centre(composer));
    // The draft is cleared, so later tests start with an empty composer.
    QTest::keyClick(m_window.get(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(m_window.get(), Qt::Key_Delete);
    QTRY_COMPARE(general->composerText(), QString());
  }

  // While the board is hidden behind another view, nothing counts as read and
  // nobody is moved: the reader at the end is back at the end, the reader of
  // older messages still sees them.
  void hiddenBoardKeepsItsPlace() {
    ChannelPaneState* general = paneState(QStringLiteral("general"));
    QQuickItem* list = findItem(find(QStringLiteral("pane-general")), QStringLiteral("messageList"), true);
    QVERIFY(list);

    // At the end: a message arrives while hidden.
    QVERIFY(QTest::qWaitFor([&] { return std::abs(newestRowGap(QStringLiteral("general"))) < 1.5; }, 3000));
    QTest::qWait(200);
    // The count of read-mark requests made so far, recorded before the board is hidden.
    int marks = general->readMarkRequests();
    showBoard(false);
    QVERIFY(!general->shown());
    fillGeneral(1);
    QTest::qWait(300);
    // No read mark is requested while the board is hidden, even though a message arrived.
    QCOMPARE(general->readMarkRequests(), marks);
    showBoard(true);
    QVERIFY(QTest::qWaitFor([&] { return std::abs(newestRowGap(QStringLiteral("general"))) < 1.5; }, 3000));
    // Showing the board brings back the newest message and requests exactly one read mark.
    QVERIFY(QTest::qWaitFor([&] { return general->readMarkRequests() == marks + 1; }, 3000));

    // Reading older messages: scrolled well away from the end.
    QMetaObject::invokeMethod(list, "positionViewAtIndex", Q_ARG(int, 15), Q_ARG(int, 1));
    QTest::qWait(300);
    QVERIFY(general->distanceFromEnd() > ChannelPaneState::followDistance);
    QVERIFY(!general->following());
    marks = general->readMarkRequests();
    showBoard(false);
    fillGeneral(1);
    QTest::qWait(300);
    showBoard(true);
    QTest::qWait(300);
    // After being hidden and shown again, the reader is still among the older messages and no read
    // mark is requested.
    QVERIFY(general->distanceFromEnd() > ChannelPaneState::followDistance);
    QCOMPARE(general->readMarkRequests(), marks);
  }

  // The edit dialog is the window's: when the list recycles the row it came
  // from, the dialog stays open with what was typed, and saving still works.
  void editDialogOutlivesItsRow() {
    const auto stored = fetchMessages(*m_p.me, QStringLiteral("general"));
    // The newest of my messages, which is still the edited one from editThroughTheDialog at this
    // point.
    const QString mineId = newestOfMine(stored);
    QVERIFY(!mineId.isEmpty());
    QQuickItem* list = findItem(find(QStringLiteral("pane-general")), QStringLiteral("messageList"), true);
    // Brings my message, at the oldest end, into view so that its tile exists.
    QMetaObject::invokeMethod(list, "positionViewAtIndex", Q_ARG(int, list->property("count").toInt() - 1),
                              Q_ARG(int, 1));
    QTest::qWait(200);
    // A QPointer, so the tile being destroyed can be detected.
    QPointer<QQuickItem> tile = find(QStringLiteral("tile-") + mineId);
    QVERIFY(tile);
    tile->property("tileState").value<MessageTileState*>()->action(QStringLiteral("edit"));
    QPointer<QObject> dialog = openedEditDialog();
    QVERIFY(dialog);
    QQuickItem* field = find(QStringLiteral("editField"));
    QVERIFY(QTest::qWaitFor([&] { return field->hasActiveFocus(); }, 2000));
    QTest::keyClick(m_window.get(), Qt::Key_A, Qt::ControlModifier);
    type(QStringLiteral("Rewritten while the row went away"));

    // The row goes away under the open dialog, as when the list lets it go.
    ChannelPaneState* general = paneState(QStringLiteral("general"));
    // Emptying the model destroys every delegate, including the row the dialog was opened from;
    // the model is then filled again from the scope.
    general->messages()->sync({});
    QVERIFY(QTest::qWaitFor([&] { return tile.isNull(); }, 3000));
    general->messages()->sync(general->scope()->messages());
    QVERIFY(dialog && dialog->property("opened").toBool());
    // The typed text survives because the dialog belongs to the window, not to the destroyed row.
    QCOMPARE(field->property("text").toString(), QStringLiteral("Rewritten while the row went away"));
    QQuickItem* save = find(QStringLiteral("saveEdit"));
    QTest::mouseClick(m_window.get(), Qt::LeftButton, Qt::NoModifier, centre(save));
    QVERIFY(QTest::qWaitFor(
        [&] {
          // Checked against the server's copy, so it proves that saving still worked after the row
          // was gone.
          return findMessage(fetchMessages(*m_p.me, QStringLiteral("general")), mineId)
                     .value(QStringLiteral("body"))
                     .toString() == QStringLiteral("Rewritten while the row went away");
        },
        5000));
  }

  // In the edit dialog Enter breaks the line and Ctrl+Enter saves, as
  // "Save changes" does.
  void editSavedWithCtrlEnter() {
    const auto stored = fetchMessages(*m_p.me, QStringLiteral("general"));
    const QString mineId = newestOfMine(stored);
    QVERIFY(!mineId.isEmpty());
    // Opened directly with the engine, the window's content item, the scope and the message, with
    // no row involved at all.
    openEditDialog(m_engine, m_window->contentItem(), paneState(QStringLiteral("general"))->scope(),
                   findMessage(stored, mineId));
    QPointer<QObject> dialog = openedEditDialog();
    QVERIFY(dialog);
    QQuickItem* field = find(QStringLiteral("editField"));
    // Waits for field to be non-null as well as focused.
    QVERIFY(QTest::qWaitFor([&] { return field && field->hasActiveFocus(); }, 10000));
    QTest::keyClick(m_window.get(), Qt::Key_A, Qt::ControlModifier);
    type(QStringLiteral("First line"));
    // In this dialog a plain Return adds a line break, unlike the composer, where it sends.
    QTest::keyClick(m_window.get(), Qt::Key_Return);
    type(QStringLiteral("second line"));
    QVERIFY(dialog->property("opened").toBool());
    // Ctrl+Return saves the two lines joined by a newline.
    QTest::keyClick(m_window.get(), Qt::Key_Return, Qt::ControlModifier);
    QVERIFY(QTest::qWaitFor(
        [&] {
          return findMessage(paneState(QStringLiteral("general"))->scope()->messages(), mineId)
                     .value(QStringLiteral("body"))
                     .toString() == QStringLiteral("First line\nsecond line");
        },
        10000));
    // The dialog either hides or is destroyed after saving.
    QVERIFY(QTest::qWaitFor([&] { return !dialog || !dialog->property("visible").toBool(); }, 10000));
  }

  // "Seen" sits under the text of a read message, plain or with links, and
  // the row ends right below it: no mark over the author's name, no gap.
  void seenUnderTheText_data() {
    // Each row's data tag also names its screenshot, so "mail and web, wrapped" is saved as
    // seen-under-mail-and-web-wrapped.
    QTest::addColumn<QString>("body");
    QTest::newRow("plain") << QStringLiteral("Plain words, read by the partner.");
    QTest::newRow("web link") << QStringLiteral("The plan is at https://example.org/plan, read it first.");
    QTest::newRow("mail and web, wrapped") << QStringLiteral(
        "Write to ana@example.org or see https://example.org/a/long/path/for/wrapping "
        "and then a second sentence so that the row wraps over several lines in this pane.");
  }
  void seenUnderTheText() {
    QFETCH(QString, body);
    QQuickItem* list = findItem(find(QStringLiteral("pane-general")), QStringLiteral("messageList"), true);
    QVERIFY(list);
    // The newest message is row 0, so this keeps the message posted below in view.
    QMetaObject::invokeMethod(list, "positionViewAtBeginning");
    const QJsonObject sent = post(*m_p.me, QStringLiteral("general"), body);
    const QString id = sent.value(QStringLiteral("id")).toString();
    QVERIFY(!id.isEmpty());
    // The partner must hold the message before marking the conversation read, or the read might
    // not cover it.
    QVERIFY(QTest::qWaitFor([&] { return findMessage(m_p.partner->messages(), id).contains(QStringLiteral("id")); },
                            10000));
    QVERIFY(!run(m_p.partner->markRead()).error);
    QVERIFY(QTest::qWaitFor([&] { return m_p.me->seen(sent); }, 10000));
    QQuickItem* tile = nullptr;
    // Long timeouts, since the mark goes through the server, then the me client, then the tile's
    // state.
    QVERIFY(QTest::qWaitFor([&] { return (tile = find(QStringLiteral("tile-") + id)) != nullptr; }, 20000));
    auto* tileState = tile->property("tileState").value<MessageTileState*>();
    QVERIFY(tileState);
    QVERIFY(QTest::qWaitFor([&] { return tileState->seen(); }, 20000));
    QQuickItem* seen = nullptr;
    QVERIFY(
        QTest::qWaitFor([&] { return (seen = findItem(tile, QStringLiteral("seenMark"), true)) != nullptr; }, 20000));
    QQuickItem* text = findItem(tile, QStringLiteral("messageBody"), true);
    QQuickItem* author = findItem(tile, QStringLiteral("authorName"), true);
    QVERIFY(text && author);
    // Both helpers give scene y coordinates, so items in different parents can be compared.
    const auto top = [](QQuickItem* item) { return item->mapToScene(QPointF(0, 0)).y(); };
    const auto bottom = [](QQuickItem* item) { return item->mapToScene(QPointF(0, item->height())).y(); };
    // Laid out once the text has its width: wait for the mark to settle below it.
    const auto placed = [&] {
      return top(seen) >= bottom(text) - 0.5 && top(text) >= bottom(author) - 0.5 &&
             bottom(tile) - bottom(seen) <= 12.5;
    };
    // The result is stored, not checked yet, so the screenshot is saved even when the layout never
    // settles.
    const bool settled = QTest::qWaitFor(placed, 10000);
    // The data tag with spaces turned into dashes and commas removed, so "web link" becomes
    // web-link.
    const QString tag = QString::fromLatin1(QTest::currentDataTag())
                            .replace(QLatin1Char(' '), QLatin1Char('-'))
                            .remove(QLatin1Char(','));
    shoot(QStringLiteral("seen-under-") + tag);
    QVERIFY2(settled, qPrintable(QStringLiteral("author %1–%2, text %3–%4, seen %5–%6, row ends at %7")
                                     .arg(top(author))
                                     .arg(bottom(author))
                                     .arg(top(text))
                                     .arg(bottom(text))
                                     .arg(top(seen))
                                     .arg(bottom(seen))
                                     .arg(bottom(tile))));
    // The text turning selectable under the pointer moves nothing.
    QTest::mouseMove(m_window.get(), text->mapToScene(QPointF(2, 4)).toPoint());
    // Hovering swaps in the selectable editor; placed() is then checked once more, without
    // waiting, to show that nothing moved.
    QVERIFY(QTest::qWaitFor([&] { return findItem(tile, QStringLiteral("selectableBody"), true) != nullptr; }, 5000));
    QVERIFY(placed());
  }

  // The growing composer stops at four whole lines; past them it scrolls by
  // whole lines, and the line with the caret stays in view.
  void composerScrollsByWholeLines() {
    QQuickItem* composer = find(QStringLiteral("composer-general"));
    QVERIFY(composer);
    QTest::mouseClick(m_window.get(), Qt::LeftButton, Qt::NoModifier, centre(composer));
    QVERIFY(QTest::qWaitFor([&] { return composer->hasActiveFocus(); }, 5000));
    // Climbs from the composer to the nearest Flickable ancestor, the view that scrolls it.
    QQuickItem* view = composer->parentItem();
    while (view && !view->inherits("QQuickFlickable")) view = view->parentItem();
    QVERIFY(view);
    type(QStringLiteral("line 1"));
    for (int line = 2; line <= 7; ++line) {
      QTest::keyClick(m_window.get(), Qt::Key_Return, Qt::ShiftModifier);
      type(QStringLiteral("line %1").arg(line));
    }
    // Seven lines, three more than the four the view shows, so the view has to scroll.
    QCOMPARE(composer->property("lineCount").toInt(), 7);
    // The height of one line, taken from the content height over seven lines.
    const double pitch = composer->property("contentHeight").toDouble() / 7;
    const auto check = [&](const QString& where) -> QString {
      const double y = view->property("contentY").toDouble();
      const double shown = view->height();
      const QRectF caret = composer->property("cursorRectangle").toRectF();
      const double caretTop =
          composer->mapToItem(view->property("contentItem").value<QQuickItem*>(), caret.topLeft()).y();
      // The number of lines scrolled past; a whole number means the top line is shown complete.
      const double firstLine = (y - composer->property("topPadding").toDouble()) / pitch;
      // The view must show exactly four lines plus both paddings, within 1 px.
      if (std::abs(shown - 4 * pitch - composer->property("topPadding").toDouble() -
                   composer->property("bottomPadding").toDouble()) > 1)
        return where + QStringLiteral(": %1 px shown for lines of %2 px").arg(shown).arg(pitch);
      // Allows 1 px of error: with 20 px lines and a topPadding of 8, a contentY of 68 gives
      // exactly 3 lines and passes, while 75 gives 3.35, which is 7 px off, and fails.
      if (std::abs(firstLine - std::round(firstLine)) * pitch > 1)
        return where + QStringLiteral(": the top line is cut (scrolled %1 px, lines of %2 px)").arg(y).arg(pitch);
      // The caret must lie fully inside the visible range, with 0.5 px of slack at both ends.
      if (caretTop < y - 0.5 || caretTop + caret.height() > y + shown + 0.5)
        return where + QStringLiteral(": the caret at %1 is out of %2–%3").arg(caretTop).arg(y).arg(y + shown);
      return {};
    };
    QString fault;
    QVERIFY2(QTest::qWaitFor([&] { return (fault = check(QStringLiteral("at the end"))).isEmpty(); }, 3000),
             qPrintable(fault));
    shoot(QStringLiteral("composer-scrolled-to-the-end"));
    for (int up = 1; up <= 6; ++up) {
      QTest::keyClick(m_window.get(), Qt::Key_Up);
      const QString where = QStringLiteral("%1 lines up").arg(up);
      QVERIFY2(QTest::qWaitFor([&] { return (fault = check(where)).isEmpty(); }, 3000), qPrintable(fault));
    }
    shoot(QStringLiteral("composer-scrolled-to-the-top"));
    // Clears the composer and waits until the pane's text is empty.
    QTest::keyClick(m_window.get(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(m_window.get(), Qt::Key_Delete);
    QTRY_COMPARE_WITH_TIMEOUT(paneState(QStringLiteral("general"))->composerText(), QString(), 5000);
  }
};

// The moc include below is needed because ViewsTest, with Q_OBJECT, is declared in this .cpp file.
QTEST_MAIN(ViewsTest)
#include "tst_views.moc"
