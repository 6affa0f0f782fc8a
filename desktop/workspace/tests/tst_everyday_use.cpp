// What a person living in the client all day relies on, driven through the
// real workspace screen against the real server: unread counts beside the
// tabs and "Messages", the "Newest messages" button, links in messages, the
// composer's Escape, Up and Ctrl+V, files dropped on a pane, and desktop
// notifications on a session bus started for the test.

#include "workspace_test_support.h"
#include "screen_window.h"

#include "channels_board.h"
#include "message_tile.h"
#include "texts.h"
#include "platform/url_opener.h"

#include <QClipboard>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QJsonDocument>
#include <QMimeData>
#include <QProcess>
#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(Hollowmere_WorkspacePlugin)
Q_IMPORT_QML_PLUGIN(Hollowmere_ProjectsPlugin)

using namespace hollowmere;
using namespace hollowmere::test;

namespace {

// Remembers what the views asked the desktop to open, and opens nothing.
class RecordingOpener : public UrlOpener {
 public:
  QStringList opened;

 protected:
  bool openAccepted(const QUrl& url) override {
    opened << url.toString();
    return true;
  }
};

}  // namespace

// A notification server as the desktop runs one, answering on the test's bus.
class NotificationServer : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
 public:
  struct Shown {
    uint id;
    uint replaces;
    QString summary, body, category;
  };
  QList<Shown> shown;
  QList<uint> closed;

 public slots:
  uint Notify(const QString&, uint replaces, const QString&, const QString& summary, const QString& body,
              const QStringList&, const QVariantMap& hints, int) {
    const uint id = replaces ? replaces : ++m_next;
    shown.append({id, replaces, summary, body, hints.value(QStringLiteral("category")).toString()});
    return id;
  }
  void CloseNotification(uint id) {
    closed << id;
    emit NotificationClosed(id, 3);
  }
  QStringList GetCapabilities() {
    return {QStringLiteral("actions"), QStringLiteral("body"), QStringLiteral("body-markup")};
  }

 signals:
  void ActionInvoked(uint id, const QString& action);
  void NotificationClosed(uint id, uint reason);

 private:
  uint m_next = 0;
};

class EverydayUseTest : public QObject {
  Q_OBJECT
 private:
  QProcess m_bus;
  NotificationServer m_notifications;
  RecordingOpener m_opener;
  Partners m_p;
  QQmlEngine* m_engine = nullptr;
  ScreenWindow m_s;
  QString m_general, m_projects, m_trips;
  QTemporaryDir m_files;

  ChannelsBoardState* board() const {
    return m_s.find(QStringLiteral("board"))->property("boardState").value<ChannelsBoardState*>();
  }
  ChannelPaneState* pane(const QString& channelId) const { return board()->pane(channelId); }
  QQuickItem* inPane(const QString& channelId, const QString& name) const {
    QQuickItem* paneItem = m_s.find(QStringLiteral("pane-") + channelId);
    return paneItem ? findItem(paneItem, name, true) : nullptr;
  }
  QString badge(const QString& name) const {
    QQuickItem* item = m_s.find(name);
    return item && item->isVisible() ? item->property("text").toString() : QString();
  }
  bool focusTab(const QString& channelId) {
    // Inside the board: the navigation has a "projects" tab of its own.
    QQuickItem* tab = findItem(m_s.find(QStringLiteral("board")), QStringLiteral("tab-") + channelId, true);
    if (!tab) return false;
    QTest::mouseClick(m_s.window.get(), Qt::LeftButton, Qt::NoModifier, settledCentre(tab));
    // The row slides to the pane before it counts as the one looked at.
    return QTest::qWaitFor([&] { return board()->activeId() == channelId; }, 20000);
  }
  void focusComposer(const QString& channelId) {
    QQuickItem* composer = m_s.find(QStringLiteral("composer-") + channelId);
    QVERIFY(composer);
    composer->forceActiveFocus();
    QVERIFY(QTest::qWaitFor([&] { return composer->hasActiveFocus(); }, 20000));
  }
  QObject* overlayPopup(const QString& name) const { return m_s.window->contentItem()->findChild<QObject*>(name); }
  QJsonObject newestIn(const QString& channelId) const {
    const QList<QJsonObject> held = pane(channelId)->scope()->messages();
    return held.isEmpty() ? QJsonObject() : held.last();
  }
  // A drag of local or remote addresses let go over a point of the window.
  void drop(QPoint at, const QList<QUrl>& urls) {
    QMimeData data;
    data.setUrls(urls);
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(m_s.window.get(), &enter);
    QDragMoveEvent move(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(m_s.window.get(), &move);
    QDropEvent dropped(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(m_s.window.get(), &dropped);
  }
  QString localFile(const QString& name, const QByteArray& bytes) {
    const QString path = m_files.filePath(name);
    QFile file(path);
    if (file.open(QIODevice::WriteOnly)) file.write(bytes);
    return path;
  }
  QStringList temporaryCopies() const {
    return QDir(QDir::tempPath()).entryList({QStringLiteral("hollowmere-*")}, QDir::Files);
  }
  // Where in a body the given link is drawn, found as a pointer would.
  static std::optional<QPointF> linkPoint(QQuickItem* body, const QString& link) {
    for (qreal y = 2; y < body->height(); y += 4)
      for (qreal x = 1; x < body->width(); x += 3) {
        QString at;
        QMetaObject::invokeMethod(body, "linkAt", Q_RETURN_ARG(QString, at), Q_ARG(qreal, x), Q_ARG(qreal, y));
        if (at == link) return QPointF(x, y);
      }
    return std::nullopt;
  }
  static QStringList linksIn(QQuickItem* body) {
    QStringList found;
    for (qreal y = 2; y < body->height(); y += 4)
      for (qreal x = 1; x < body->width(); x += 3) {
        QString at;
        QMetaObject::invokeMethod(body, "linkAt", Q_RETURN_ARG(QString, at), Q_ARG(qreal, x), Q_ARG(qreal, y));
        if (!at.isEmpty() && !found.contains(at)) found << at;
      }
    return found;
  }
  // The lifecycle report of a window in the background, as the panes get it.
  void setForeground(bool foreground) {
    for (const QString& id : {m_general, m_projects, m_trips})
      if (ChannelPaneState* p = pane(id))
        p->applicationStateChanged(foreground ? Qt::ApplicationActive : Qt::ApplicationInactive);
  }

 private slots:
  void initTestCase() {
    // The test's own session bus with a notification server on it, before
    // anything in this process asks for the session bus.
    m_bus.start(QStringLiteral("dbus-daemon"),
                {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    QVERIFY2(m_bus.waitForStarted(5000), "dbus-daemon did not start");
    QVERIFY(QTest::qWaitFor([&] { return m_bus.canReadLine(); }, 20000));
    const QByteArray address = m_bus.readLine().trimmed();
    qputenv("DBUS_SESSION_BUS_ADDRESS", address);
    QDBusConnection server = QDBusConnection::connectToBus(QString::fromUtf8(address), QStringLiteral("notifications"));
    QVERIFY(server.isConnected());
    QVERIFY(server.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &m_notifications,
                                  QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals));
    QVERIFY(server.registerService(QStringLiteral("org.freedesktop.Notifications")));

    UrlOpener::install(&m_opener);
    QVERIFY2(m_p.start(), m_p.server.log().constData());
    QVERIFY(run(m_p.me->addChannel(QStringLiteral("trips"), QString())).value);
    m_general = channelNamed(*m_p.me, QStringLiteral("general")).value(QStringLiteral("id")).toString();
    m_projects = channelNamed(*m_p.me, QStringLiteral("projects")).value(QStringLiteral("id")).toString();
    m_trips = channelNamed(*m_p.me, QStringLiteral("trips")).value(QStringLiteral("id")).toString();
    QVERIFY(!m_general.isEmpty() && !m_projects.isEmpty() && !m_trips.isEmpty());
    QVERIFY(QTest::qWaitFor([&] { return !channelNamed(*m_p.partner, QStringLiteral("trips")).isEmpty(); }, 20000) ||
            run(m_p.partner->refresh()).value);

    m_engine = new QQmlEngine(this);
    m_engine->addImportPath(QStringLiteral("qrc:/"));
    // Wide enough for all four panes side by side.
    QVERIFY(m_s.open(*m_engine, *m_p.me, QSize(1500, 800)));
    m_s.window->requestActivate();
    QVERIFY(QTest::qWaitFor([&] { return pane(m_trips) && pane(m_general) && m_s.window->isActive(); }, 20000));
  }

  void cleanupTestCase() {
    m_s.window.reset();
    UrlOpener::install(nullptr);
    m_bus.kill();
    m_bus.waitForFinished(5000);
  }

  // A partner's message raises the counts of its tab, of General and of
  // "Messages" elsewhere; each clears when its pane's read mark goes out,
  // and reading one channel leaves General's count alone.
  void unreadCountsFollowReadMarks() {
    // Too narrow for every pane: only the one looked at may mark read,
    // and the "projects" pane never does.
    m_s.resize(QSize(900, 800));
    QVERIFY(QTest::qWaitFor([&] { return !board()->fitsAll(); }, 20000));
    QTest::qWait(400);
    QVERIFY(focusTab(m_projects));
    post(*m_p.partner, m_trips, QStringLiteral("Are we still on for Saturday?"));
    QVERIFY(QTest::qWaitFor([&] { return badge(QStringLiteral("unread-") + m_trips) == QStringLiteral("1"); }, 20000));
    QCOMPARE(badge(QStringLiteral("unread-") + m_general), QStringLiteral("1"));
    QCOMPARE(badge(QStringLiteral("unread-") + m_projects), QString());
    // "Messages" counts only while another view is shown.
    QCOMPARE(badge(QStringLiteral("navUnread-conversation")), QString());

    state()->changeView(QStringLiteral("files"));
    QVERIFY(
        QTest::qWaitFor([&] { return badge(QStringLiteral("navUnread-conversation")) == QStringLiteral("1"); }, 20000));
    post(*m_p.partner, m_trips, QStringLiteral("I found a cabin by the lake."));
    QVERIFY(
        QTest::qWaitFor([&] { return badge(QStringLiteral("navUnread-conversation")) == QStringLiteral("2"); }, 20000));
    QCOMPARE(badge(QStringLiteral("navUnread-files")), QString());
    m_s.shoot(QStringLiteral("unread-messages-tab"));

    state()->changeView(QStringLiteral("conversation"));
    QVERIFY(QTest::qWaitFor([&] { return m_s.find(QStringLiteral("board"))->isVisible(); }, 20000));
    QCOMPARE(badge(QStringLiteral("unread-") + m_trips), QStringLiteral("2"));
    QCOMPARE(badge(QStringLiteral("navUnread-conversation")), QString());
    m_s.shoot(QStringLiteral("unread-channel-tabs"));

    QVERIFY(focusTab(m_trips));
    QVERIFY(QTest::qWaitFor([&] { return badge(QStringLiteral("unread-") + m_trips).isEmpty(); }, 20000));
    QCOMPARE(unreadOf(*m_p.me, m_trips), 0);
    QTest::qWait(300);
    QCOMPARE(badge(QStringLiteral("unread-") + m_general), QStringLiteral("2"));

    QVERIFY(focusTab(m_general));
    QVERIFY(QTest::qWaitFor([&] { return badge(QStringLiteral("unread-") + m_general).isEmpty(); }, 20000));
    m_s.resize(QSize(1500, 800));
    QVERIFY(QTest::qWaitFor([&] { return board()->fitsAll(); }, 20000));
  }

  // Scrolled up, the button shows and counts what arrives without moving
  // the reader; a click goes to the end, where the read mark follows.
  void newestMessagesButton() {
    for (int i = 1; i <= 30; ++i) post(*m_p.partner, m_trips, QStringLiteral("Packing list item %1").arg(i));
    QVERIFY(QTest::qWaitFor(
        [&] { return unreadOf(*m_p.me, m_trips) == 0 && pane(m_trips)->scope()->messages().size() >= 30; }, 20000));
    QQuickItem* list = inPane(m_trips, QStringLiteral("messageList"));
    QVERIFY(list);
    QVERIFY(!inPane(m_trips, QStringLiteral("newestMessages")));
    // The list's own move to the end is over before the reader scrolls up:
    // at the end, and still there a while later.
    qreal lastY = -1;
    QElapsedTimer still;
    still.start();
    QVERIFY(QTest::qWaitFor(
        [&] {
          const qreal y = list->property("contentY").toReal();
          if (y != lastY || list->property("moving").toBool()) {
            lastY = y;
            still.restart();
          }
          return pane(m_trips)->distanceFromEnd() < 1 && still.elapsed() >= 400;
        },
        20000));
    QMetaObject::invokeMethod(list, "positionViewAtIndex", Q_ARG(int, list->property("count").toInt() - 1),
                              Q_ARG(int, 1));
    QVERIFY(QTest::qWaitFor([&] { return inPane(m_trips, QStringLiteral("newestMessages")) != nullptr; }, 20000));
    QVERIFY(!inPane(m_trips, QStringLiteral("newestCount")));
    const qreal readingAt = list->property("contentY").toReal();

    post(*m_p.partner, m_trips, QStringLiteral("Don’t forget the map"));
    post(*m_p.partner, m_trips, QStringLiteral("And the torch"));
    QVERIFY(QTest::qWaitFor([&] { return pane(m_trips)->arrivedAway() == 2; }, 20000));
    QQuickItem* count = inPane(m_trips, QStringLiteral("newestCount"));
    QVERIFY(count);
    QCOMPARE(count->childItems().first()->property("text").toString(), QStringLiteral("2"));
    QCOMPARE(list->property("contentY").toReal(), readingAt);
    m_s.shoot(QStringLiteral("newest-messages"));

    QTest::mouseClick(m_s.window.get(), Qt::LeftButton, Qt::NoModifier,
                      centreOf(inPane(m_trips, QStringLiteral("newestMessages"))));
    QVERIFY(QTest::qWaitFor([&] { return !inPane(m_trips, QStringLiteral("newestMessages")); }, 20000));
    QVERIFY(QTest::qWaitFor([&] { return pane(m_trips)->distanceFromEnd() < 1; }, 20000));
    QCOMPARE(pane(m_trips)->arrivedAway(), 0);
    QVERIFY(QTest::qWaitFor([&] { return unreadOf(*m_p.me, m_trips) == 0; }, 20000));
  }

  // Web and mail addresses, plain ones too, are links that reach the opener;
  // a mail link reaches it with at most its subject and body; other schemes
  // are never drawn as links nor opened; the text stays selectable.
  void linksOpenThroughTheOpener() {
    const QString web = QStringLiteral("https://example.com/trip?day=sat&time=9");
    const QString mail = QStringLiteral("mailto:ann@example.com");
    const QString plain = QStringLiteral("bo@example.org");
    const QString withKey = QStringLiteral("mailto:ann@example.com?subject=Trip&attach=/home/me/.ssh/id_ed25519");
    const QJsonObject linked = post(*m_p.partner, m_trips,
                                    QStringLiteral("Plans at ") + web + QStringLiteral(" or mail ") + mail +
                                        QStringLiteral(". Or write to ") + plain + QStringLiteral(" or ") + withKey);
    const QJsonObject unlinked =
        post(*m_p.partner, m_trips, QStringLiteral("Not links: file:///etc/passwd javascript:alert(1) <b>bold</b>"));
    const QString linkedId = linked.value(QStringLiteral("id")).toString();
    const QString unlinkedId = unlinked.value(QStringLiteral("id")).toString();
    QVERIFY(QTest::qWaitFor([&] { return inPane(m_trips, QStringLiteral("tile-") + unlinkedId) != nullptr; }, 20000));
    QQuickItem* body =
        findItem(inPane(m_trips, QStringLiteral("tile-") + linkedId), QStringLiteral("messageBody"), true);
    QVERIFY(body);
    m_opener.opened.clear();
    const QStringList links = linksIn(body);
    QCOMPARE(links.size(), 4);
    for (const QString& link : links) {
      const std::optional<QPointF> at = linkPoint(body, link);
      QVERIFY2(at, qPrintable(link));
      QTest::mouseClick(m_s.window.get(), Qt::LeftButton, Qt::NoModifier, body->mapToScene(*at).toPoint());
    }
    const QStringList reached{web, mail, QStringLiteral("mailto:") + plain,
                              QStringLiteral("mailto:ann@example.com?subject=Trip")};
    QCOMPARE(m_opener.opened, reached);

    QQuickItem* plainTile = inPane(m_trips, QStringLiteral("tile-") + unlinkedId);
    QQuickItem* plainBody = findItem(plainTile, QStringLiteral("messageBody"), true);
    QVERIFY(linksIn(plainBody).isEmpty());
    QCOMPARE(plainBody->property("text").toString(), unlinked.value(QStringLiteral("body")).toString());
    auto* plainState = plainTile->property("tileState").value<MessageTileState*>();
    QVERIFY(!plainState->openLink(QStringLiteral("file:///etc/passwd")));
    QVERIFY(!plainState->openLink(QStringLiteral("javascript:alert(1)")));
    QCOMPARE(m_opener.opened.size(), 4);
    // Whatever reaches the row as a link leaves it in its safe form.
    QVERIFY(plainState->openLink(withKey));
    QCOMPARE(m_opener.opened.last(), reached.last());
    m_opener.opened.removeLast();

    // Selecting across the text does not open anything.
    const QPoint from = body->mapToScene(QPointF(1, 8)).toPoint();
    QTest::mouseMove(m_s.window.get(), from);
    QVERIFY(QTest::qWaitFor([&] { return findItem(body, QStringLiteral("selectableBody"), true) != nullptr; }, 20000));
    QQuickItem* selectable = findItem(body, QStringLiteral("selectableBody"), true);
    QTest::mousePress(m_s.window.get(), Qt::LeftButton, Qt::NoModifier, from);
    QTest::mouseMove(m_s.window.get(), from + QPoint(60, 0));
    QTest::mouseMove(m_s.window.get(), from + QPoint(120, 0));
    QTest::mouseRelease(m_s.window.get(), Qt::LeftButton, Qt::NoModifier, from + QPoint(120, 0));
    QVERIFY(selectable->property("selectedText").toString().startsWith(QStringLiteral("Plans")));
    QCOMPARE(m_opener.opened.size(), 4);
    m_s.shoot(QStringLiteral("links"));
  }

  // Escape drops a reply target; Up in an empty composer edits one's own
  // last message here, not the partner's newer one; with text it moves the cursor.
  void escapeAndUpInTheComposer() {
    const QJsonObject mine = post(*m_p.me, m_trips, QStringLiteral("See you at nine"));
    const QJsonObject theirs = post(*m_p.partner, m_trips, QStringLiteral("ok"));
    QVERIFY(QTest::qWaitFor(
        [&] { return newestIn(m_trips).value(QStringLiteral("id")) == theirs.value(QStringLiteral("id")); }, 20000));
    focusComposer(m_trips);

    pane(m_trips)->replyTo(theirs);
    QVERIFY(QTest::qWaitFor([&] { return inPane(m_trips, QStringLiteral("composerRow")) != nullptr; }, 20000));
    QTest::keyClick(m_s.window.get(), Qt::Key_Escape);
    QVERIFY(!pane(m_trips)->replyingTo());
    QVERIFY(QTest::qWaitFor([&] { return !inPane(m_trips, QStringLiteral("composerRow")); }, 20000));

    m_s.type(QStringLiteral("x"));
    QTest::keyClick(m_s.window.get(), Qt::Key_Up);
    QTest::qWait(200);
    QVERIFY(!overlayPopup(QStringLiteral("editDialog")));
    m_s.clearField();
    QCOMPARE(pane(m_trips)->composerText(), QString());

    QTest::keyClick(m_s.window.get(), Qt::Key_Up);
    QVERIFY(QTest::qWaitFor(
        [&] {
          QObject* dialog = overlayPopup(QStringLiteral("editDialog"));
          return dialog && dialog->property("opened").toBool();
        },
        20000));
    QQuickItem* field = m_s.find(QStringLiteral("editField"));
    QCOMPARE(field->property("text").toString(), QStringLiteral("See you at nine"));
    m_s.shoot(QStringLiteral("up-edits-last-own"));
    m_s.type(QStringLiteral(" or ten"));
    QVERIFY(m_s.click(QStringLiteral("saveEdit")));
    const QString id = mine.value(QStringLiteral("id")).toString();
    QVERIFY(QTest::qWaitFor(
        [&] {
          return findMessage(fetchMessages(*m_p.partner, m_trips), id).value(QStringLiteral("body")).toString() ==
                 QStringLiteral("See you at nine or ten");
        },
        20000));
  }

  // Ctrl+V of a picture attaches it as a PNG through a temporary copy that
  // is gone afterwards; text on the clipboard is pasted as text.
  void pasteAttachesAPicture() {
    const QStringList copiesBefore = temporaryCopies();
    QImage picture(48, 32, QImage::Format_RGB32);
    picture.fill(QColor(0x24, 0x66, 0x4C));
    QGuiApplication::clipboard()->setImage(picture);
    focusComposer(m_trips);
    QTest::keyClick(m_s.window.get(), Qt::Key_V, Qt::ControlModifier);
    QVERIFY(QTest::qWaitFor([&] { return pane(m_trips)->attachment().has_value(); }, 20000));
    const QString name = pane(m_trips)->attachment()->value(QStringLiteral("name")).toString();
    QVERIFY2(name.startsWith(QStringLiteral("pasted-image-")) && name.endsWith(QStringLiteral(".png")),
             qPrintable(name));
    QCOMPARE(pane(m_trips)->composerText(), QString());
    QCOMPARE(temporaryCopies(), copiesBefore);
    m_s.shoot(QStringLiteral("pasted-picture"));

    QTest::keyClick(m_s.window.get(), Qt::Key_Return);
    QVERIFY(QTest::qWaitFor([&] { return newestIn(m_trips).value(QStringLiteral("file_name")).toString() == name; },
                            20000));
    const auto bytes =
        run(m_p.partner->api()->fileBytes(newestIn(m_trips).value(QStringLiteral("file_id")).toString()));
    QVERIFY(bytes.value);
    const QImage stored = QImage::fromData(*bytes.value, "PNG");
    QCOMPARE(stored.size(), picture.size());
    QCOMPARE(stored.pixelColor(10, 10), QColor(0x24, 0x66, 0x4C));

    QVERIFY(QTest::qWaitFor([&] { return pane(m_trips)->canSend(); }, 20000));
    QGuiApplication::clipboard()->setText(QStringLiteral("just words"));
    QTest::keyClick(m_s.window.get(), Qt::Key_V, Qt::ControlModifier);
    QVERIFY(QTest::qWaitFor([&] { return pane(m_trips)->composerText() == QStringLiteral("just words"); }, 20000));
    QVERIFY(!pane(m_trips)->attachment());
    m_s.clearField();
  }

  // The first local file of a drop is attached (a remote address before it
  // is passed over), Escape removes it, and the size check still refuses.
  void dropAttachesTheFirstFile() {
    const QString notes = localFile(QStringLiteral("notes.txt"), "bring boots\n");
    const QString other = localFile(QStringLiteral("other.txt"), "not this one\n");
    const QPoint at = centreOf(m_s.find(QStringLiteral("pane-") + m_trips));
    const QList<QUrl> dropped{QUrl(QStringLiteral("https://example.com/photo.png")), QUrl::fromLocalFile(notes),
                              QUrl::fromLocalFile(other)};
    drop(at, dropped);
    QVERIFY(QTest::qWaitFor([&] { return pane(m_trips)->attachment().has_value(); }, 20000));
    QCOMPARE(pane(m_trips)->attachment()->value(QStringLiteral("name")).toString(), QStringLiteral("notes.txt"));
    m_s.shoot(QStringLiteral("dropped-file"));
    focusComposer(m_trips);
    QTest::keyClick(m_s.window.get(), Qt::Key_Escape);
    QVERIFY(!pane(m_trips)->attachment());

    drop(at, dropped);
    QVERIFY(QTest::qWaitFor([&] { return pane(m_trips)->attachment().has_value(); }, 20000));
    focusComposer(m_trips);
    QTest::keyClick(m_s.window.get(), Qt::Key_Return);
    QVERIFY(QTest::qWaitFor(
        [&] { return newestIn(m_trips).value(QStringLiteral("file_name")).toString() == QStringLiteral("notes.txt"); },
        20000));

    const QString big = m_files.filePath(QStringLiteral("big.bin"));
    QFile file(big);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(ChannelPaneState::uploadLimit + 1));
    file.close();
    const int uploads = m_p.server.served(QStringLiteral("POST /api/files"));
    // The posted message can be shown before its send has finished; a pane
    // takes no drop until then.
    QVERIFY(QTest::qWaitFor([&] { return pane(m_trips)->canAttach(); }, 20000));
    drop(at, {QUrl::fromLocalFile(big)});
    QVERIFY(QTest::qWaitFor([&] { return state()->errorText() == texts::fileTooLarge; }, 20000));
    QCOMPARE(m_p.server.served(QStringLiteral("POST /api/files")), uploads);
    QVERIFY(!pane(m_trips)->attachment());
    state()->dismissError();
  }

  // In the background: one bubble per conversation, replaced as messages
  // arrive, none for one's own, none once switched off or while the window
  // is active; a call rings with the partner's name; a click comes back.
  void notificationsWhileInTheBackground() {
    const QString partnerName = m_p.partner->user()->value(QStringLiteral("name")).toString();
    QQuickWindow elsewhere;
    elsewhere.resize(200, 100);
    elsewhere.show();
    elsewhere.requestActivate();
    QVERIFY(QTest::qWaitFor([&] { return !m_s.window->isActive(); }, 20000));
    setForeground(false);
    m_notifications.shown.clear();

    post(*m_p.partner, m_trips, QStringLiteral("  Train tickets booked\nSeats 14 and 15"));
    QVERIFY(QTest::qWaitFor([&] { return m_notifications.shown.size() == 1; }, 20000));
    const auto first = m_notifications.shown.first();
    QCOMPARE(first.summary, partnerName);
    QCOMPARE(first.body, QStringLiteral("Train tickets booked"));
    QCOMPARE(first.replaces, 0u);
    QCOMPARE(first.category, QStringLiteral("im.received"));

    // The service reads markup: the text stays text.
    post(*m_p.partner, m_trips, QStringLiteral("Fish & chips <b>tonight</b>"));
    QVERIFY(QTest::qWaitFor([&] { return m_notifications.shown.size() == 2; }, 20000));
    QCOMPARE(m_notifications.shown.last().body, QStringLiteral("Fish &amp; chips &lt;b&gt;tonight&lt;/b&gt;"));
    m_notifications.shown.removeLast();

    post(*m_p.partner, m_trips, QStringLiteral("Leaving at 8"));
    post(*m_p.me, m_trips, QStringLiteral("Great"));
    post(*m_p.partner, m_general, QStringLiteral("Dinner?"));
    QVERIFY(QTest::qWaitFor([&] { return m_notifications.shown.size() == 3; }, 20000));
    QTest::qWait(300);
    QCOMPARE(m_notifications.shown.size(), 3);
    QCOMPARE(m_notifications.shown.at(1).replaces, first.id);
    QCOMPARE(m_notifications.shown.at(1).body, QStringLiteral("Leaving at 8"));
    QCOMPARE(m_notifications.shown.at(2).replaces, 0u);
    QVERIFY(m_notifications.shown.at(2).id != first.id);

    // The settings switch turns message bubbles off, and on again.
    state()->settings();
    QVERIFY(QTest::qWaitFor([&] { return m_s.opened(QStringLiteral("settingsDialog")); }, 20000));
    QTest::qWait(300);
    QVERIFY(m_s.find(QStringLiteral("messageNotifications"))->property("checked").toBool());
    QVERIFY(m_s.click(QStringLiteral("messageNotifications")));
    QVERIFY(QTest::qWaitFor([&] { return !m_p.me->messageNotifications(); }, 20000));
    m_s.shoot(QStringLiteral("settings-notifications-off"));
    QVERIFY(m_s.click(QStringLiteral("settingsDone")));
    QVERIFY(QTest::qWaitFor([&] { return !m_s.popup(QStringLiteral("settingsDialog")); }, 20000));
    post(*m_p.partner, m_trips, QStringLiteral("Quiet now?"));
    QVERIFY(QTest::qWaitFor(
        [&] { return newestIn(m_trips).value(QStringLiteral("body")) == QStringLiteral("Quiet now?"); }, 20000));
    QTest::qWait(300);
    QCOMPARE(m_notifications.shown.size(), 3);
    QVERIFY(run(m_p.me->setMessageNotifications(true)).value);

    // A call rings whatever the switch says about messages.
    const QJsonObject call = CallPlacer::place(*m_p.partner);
    QVERIFY2(call.contains(QStringLiteral("id")), qPrintable(QJsonDocument(call).toJson()));
    QVERIFY(QTest::qWaitFor([&] { return m_notifications.shown.size() == 4; }, 20000));
    QCOMPARE(m_notifications.shown.last().summary, partnerName + texts::isCalling);
    QCOMPARE(m_notifications.shown.last().body, texts::voiceCallTitle);
    QCOMPARE(m_notifications.shown.last().category, QStringLiteral("call.incoming"));
    const uint callBubble = m_notifications.shown.last().id;
    // Its click brings the window forward with the ringing banner.
    emit m_notifications.ActionInvoked(callBubble, QStringLiteral("default"));
    QVERIFY(QTest::qWaitFor([&] { return m_s.window->isActive(); }, 20000));
    QVERIFY(m_s.shown(QStringLiteral("callBanner")));
    m_s.shoot(QStringLiteral("call-notification-clicked"));
    CallPlacer::end(*m_p.partner, call);
    QVERIFY(QTest::qWaitFor([&] { return m_notifications.closed.contains(callBubble); }, 20000));
    elsewhere.requestActivate();
    QVERIFY(QTest::qWaitFor([&] { return !m_s.window->isActive(); }, 20000));

    // A click on the trips bubble, from another view, comes back to trips.
    state()->changeView(QStringLiteral("pinned"));
    emit m_notifications.ActionInvoked(first.id, QStringLiteral("default"));
    QVERIFY(QTest::qWaitFor([&] { return m_s.window->isActive(); }, 20000));
    QVERIFY(QTest::qWaitFor([&] { return state()->view() == QStringLiteral("conversation"); }, 20000));
    QVERIFY(QTest::qWaitFor([&] { return board()->activeId() == m_trips; }, 20000));
    setForeground(true);
    // Once read there, its bubble is withdrawn.
    QVERIFY(QTest::qWaitFor([&] { return m_notifications.closed.contains(first.id); }, 20000));

    // In front, nothing pops up.
    post(*m_p.partner, m_trips, QStringLiteral("You’re back"));
    QVERIFY(QTest::qWaitFor(
        [&] { return newestIn(m_trips).value(QStringLiteral("body")) == QStringLiteral("You’re back"); }, 20000));
    QTest::qWait(300);
    QCOMPARE(m_notifications.shown.size(), 4);
  }

 private:
  WorkspaceScreenState* state() const { return m_s.state(); }

  // Calls placed and ended through the API, as the partner's client would.
  struct CallPlacer {
    static QJsonObject place(ChatState& chat) {
      const QJsonObject body{{QStringLiteral("channelId"), QStringLiteral("general")},
                             {QStringLiteral("mediaType"), QStringLiteral("audio")},
                             {QStringLiteral("record"), false}};
      const auto answer = run(chat.api()->request(QStringLiteral("/api/calls"), QStringLiteral("POST"), body));
      return answer.value ? answer.value->toObject() : QJsonObject();
    }
    static void end(ChatState& chat, const QJsonObject& call) {
      const QString path =
          QStringLiteral("/api/calls/") + call.value(QStringLiteral("id")).toString() + QStringLiteral("/end");
      run(chat.api()->request(path, QStringLiteral("POST"), QJsonObject()));
    }
  };
};

QTEST_MAIN(EverydayUseTest)
#include "tst_everyday_use.moc"
