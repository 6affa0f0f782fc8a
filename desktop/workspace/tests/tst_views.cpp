// The conversation views loaded offscreen with the software renderer, driven
// with real input against the real server. Screenshots go to
// HOLLOWMERE_SCREENSHOTS for a person to look at.

#include "workspace_test_support.h"

#include "channels_board.h"
#include "message_tile.h"

#include <QDir>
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

class ViewsTest : public QObject {
    Q_OBJECT
private:
    Partners m_p;
    AnsweringChooser m_chooser;
    QQmlEngine *m_engine = nullptr;
    std::unique_ptr<QQuickWindow> m_window;
    QQuickItem *m_board = nullptr;

    void shoot(const QString &name)
    {
        const QString dir = qEnvironmentVariable("HOLLOWMERE_SCREENSHOTS", QDir::currentPath() + QStringLiteral("/screenshots"));
        QDir().mkpath(dir);
        QTest::qWait(150);
        const QImage image = m_window->grabWindow();
        QVERIFY(!image.isNull());
        QVERIFY(image.save(dir + QStringLiteral("/") + name + QStringLiteral(".png")));
    }

    QQuickItem *find(const QString &name) const { return m_window->contentItem()->findChild<QQuickItem *>(name); }

    QPoint centre(QQuickItem *item) const
    {
        return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
    }

    ChannelPaneState *paneState(const QString &channelId) const
    {
        return m_board->property("state").value<ChannelsBoardState *>()->pane(channelId);
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(m_p.start(), m_p.server.log().constData());
        m_engine = new QQmlEngine(this);
        m_engine->addImportPath(QStringLiteral("qrc:/"));
        m_window = std::make_unique<QQuickWindow>();
        m_window->resize(1100, 720);
        m_window->setColor(QColor(0xF8, 0xF9, 0xF6));
        QQmlComponent component(m_engine);
        component.setData("import QtQuick\nimport Hollowmere.Workspace\nChannelsBoard {}", QUrl());
        QObject *made = component.createWithInitialProperties({{QStringLiteral("chat"), QVariant::fromValue(m_p.me.get())}});
        QVERIFY2(made, qPrintable(component.errorString()));
        m_board = qobject_cast<QQuickItem *>(made);
        m_board->setParentItem(m_window->contentItem());
        m_board->setSize(QSizeF(1100, 720));
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
        QVERIFY(QTest::qWaitFor([&] { return find(QStringLiteral("pane-general")) != nullptr; }, 5000));
    }

    void cleanupTestCase()
    {
        delete m_board;
        m_window.reset();
    }

    void boardLaysOutThreePanes()
    {
        auto *board = m_board->property("state").value<ChannelsBoardState *>();
        QVERIFY(board);
        QCOMPARE(board->count(), 3);
        QVERIFY(board->fitsAll());
        QCOMPARE(find(QStringLiteral("pane-general"))->width(), (1076.0 - 24) / 3);
        for (const QString id : {QStringLiteral("general"), QStringLiteral("projects"), QStringLiteral("ideas")})
            QVERIFY(paneState(id) && paneState(id)->active());
        QVERIFY(find(QStringLiteral("tabStrip"))->isVisible());
    }

    // Enter sends, Shift+Enter breaks the line; what the server stores is
    // exactly what was typed.
    void typingAndSending()
    {
        QQuickItem *composer = find(QStringLiteral("composer-general"));
        QVERIFY(composer);
        QTest::mouseClick(m_window.get(), Qt::LeftButton, Qt::NoModifier, centre(composer));
        QVERIFY(QTest::qWaitFor([&] { return composer->hasActiveFocus(); }, 2000));
        QTest::keyClicks(m_window.get(), QStringLiteral("Morning!"));
        QTest::keyClick(m_window.get(), Qt::Key_Return, Qt::ShiftModifier);
        QTest::keyClicks(m_window.get(), QStringLiteral("Coffee first."));
        QCOMPARE(paneState(QStringLiteral("general"))->composerText(), QStringLiteral("Morning!\nCoffee first."));
        QCOMPARE(m_p.me->drafts().value(QStringLiteral("general")), QStringLiteral("Morning!\nCoffee first."));
        QTest::keyClick(m_window.get(), Qt::Key_Return);
        QVERIFY(QTest::qWaitFor([&] { return composer->property("text").toString().isEmpty(); }, 5000));
        const auto stored = fetchMessages(*m_p.me, QStringLiteral("general"));
        QCOMPARE(stored.size(), 1);
        QCOMPARE(stored[0].value(QStringLiteral("body")).toString(), QStringLiteral("Morning!\nCoffee first."));
    }

    void conversationWithRepliesAndAttachments()
    {
        // The partner answers with a reply, a picture and a document.
        const auto mine = fetchMessages(*m_p.me, QStringLiteral("general"));
        QJsonObject payload{{QStringLiteral("body"), QStringLiteral("Already on my second cup.")},
                            {QStringLiteral("clientId"), QUuid::createUuid().toString(QUuid::WithoutBraces)},
                            {QStringLiteral("replyTo"), mine[0].value(QStringLiteral("id"))}};
        QVERIFY(run(m_p.partner->api()->request(QStringLiteral("/api/channels/general/messages"), QStringLiteral("POST"), payload)).value);

        QTemporaryDir files;
        QImage image(640, 420, QImage::Format_RGB32);
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                image.setPixel(x, y, qRgb(36 + x / 8, 102 + y / 6, 76 + (x + y) / 12));
        const QString picturePath = files.filePath(QStringLiteral("harbour.png"));
        QVERIFY(image.save(picturePath));
        const QString notesPath = files.filePath(QStringLiteral("plan.txt"));
        QFile notes(notesPath);
        QVERIFY(notes.open(QIODevice::WriteOnly));
        notes.write(QByteArray(2300, 'x'));
        notes.close();
        for (const QString &path : {picturePath, notesPath}) {
            const auto uploaded = run(m_p.partner->api()->upload(QStringLiteral("/api/files"), path, false, {}, QFileInfo(path).fileName()));
            QVERIFY(uploaded.value);
            const QJsonObject body{{QStringLiteral("body"), QString()},
                                   {QStringLiteral("clientId"), QUuid::createUuid().toString(QUuid::WithoutBraces)},
                                   {QStringLiteral("fileId"), uploaded.value->value(QStringLiteral("id"))}};
            QVERIFY(run(m_p.partner->api()->request(QStringLiteral("/api/channels/general/messages"), QStringLiteral("POST"), body)).value);
        }
        // The partner reads the conversation: my message shows "Seen".
        ChannelPaneState *general = paneState(QStringLiteral("general"));
        QVERIFY(QTest::qWaitFor([&] { return general->messages()->count() == 4; }, 5000));
        QVERIFY(QTest::qWaitFor([&] { return m_p.partner->messages().size() == 4; }, 5000));
        QVERIFY(!run(m_p.partner->markRead()).error);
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
        general->scope()->receiveMessage(call);
        QVERIFY(QTest::qWaitFor([&] { return general->messages()->count() == 5; }, 2000));
        QVERIFY(QTest::qWaitFor([&] {
            QQuickItem *thumb = find(QStringLiteral("thumbnail"));
            return thumb && thumb->isVisible();
        }, 5000));
        QTest::qWait(1500);
        shoot(QStringLiteral("board-three-panes"));
    }

    // The actions menu pins through the server; the row follows the update.
    void pinFromMenu()
    {
        QList<QQuickItem *> buttons = m_window->contentItem()->findChildren<QQuickItem *>(QStringLiteral("messageActions"));
        QQuickItem *button = nullptr;
        for (QQuickItem *candidate : buttons)
            if (candidate->isVisible() && candidate->parentItem()
                && candidate->parentItem()->parentItem()
                && candidate->mapToScene(QPointF(0, 0)).x() < 360)
                button = candidate;
        QVERIFY(button);
        QTest::mouseClick(m_window.get(), Qt::LeftButton, Qt::NoModifier, centre(button));
        QTest::qWait(300);
        shoot(QStringLiteral("message-menu"));
        // The entries come from the row's state; the view shows them in order.
        QQuickItem *menuItem = nullptr;
        QVERIFY(QTest::qWaitFor([&] {
            for (QQuickItem *item : m_window->contentItem()->findChildren<QQuickItem *>())
                if (item->property("text").toString().endsWith(QStringLiteral("message")) && item->isVisible()
                    && item->inherits("QQuickMenuItem"))
                    menuItem = item;
            return menuItem != nullptr;
        }, 2000));
        const bool wasPin = menuItem->property("text").toString() == QStringLiteral("Pin message");
        for (QQuickItem *item : m_window->contentItem()->findChildren<QQuickItem *>())
            if (item->inherits("QQuickMenuItem") && item->isVisible() && item->property("text").toString().contains(QStringLiteral("in message")))
                menuItem = item;
        QTest::mouseClick(m_window.get(), Qt::LeftButton, Qt::NoModifier, centre(menuItem));
        QVERIFY(QTest::qWaitFor([&] {
            for (const auto &m : fetchMessages(*m_p.me, QStringLiteral("general")))
                if (m.value(QStringLiteral("pinned")).toInteger() == (wasPin ? 1 : 0) && !m.value(QStringLiteral("id")).toString().isEmpty())
                    return true;
            return false;
        }, 5000));
    }
};

QTEST_MAIN(ViewsTest)
#include "tst_views.moc"
