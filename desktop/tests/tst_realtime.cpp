// The realtime connection against the real server: the first "reconnected",
// events from the partner, unreadable frames, stale close notices, a real
// drop and reconnect, an expired session, and sign-out with a reconnect
// pending.
#include "test_support.h"

#include <QTest>

using namespace hollowmere;
using namespace hollowmere::test;

class RealtimeTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void firstConnectionFollowsTheReload();
    void everyEventReachesListeners();
    void unreadableFrameKeepsTheConnection();
    void staleCloseNoticeChangesNothing();
    void reconnectsAfterTheServerReturns();
    void expiredSessionIsShownAndRetried();
    void signOutCancelsAPendingReconnect();

private:
    ServerFixture m_server;
    MemoryStore m_storeA;
    MemoryStore m_storeB;
    std::unique_ptr<ChatState> m_a;
    std::unique_ptr<ChatState> m_b;
};

void RealtimeTest::initTestCase()
{
    QVERIFY2(!ServerFixture::program().isEmpty(), "HOLLOWMERE_SERVER_BIN is not set");
    QVERIFY2(m_server.start(), m_server.log().constData());
    m_a = testModeState(m_server, m_storeA);
    m_b = testModeState(m_server, m_storeB);
}

void RealtimeTest::cleanupTestCase()
{
    if (m_a)
        m_a->dispose();
    if (m_b)
        m_b->dispose();
    // Aborted steps finish on the next turns of the loop.
    QTest::qWait(100);
    m_server.stop();
}

void RealtimeTest::firstConnectionFollowsTheReload()
{
    bool loadedAtEvent = false;
    int reconnected = 0;
    auto subscription = m_a->events()->subscribe([&](const QJsonObject &event) {
        if (event.value(QStringLiteral("type")).toString() == QStringLiteral("reconnected")) {
            ++reconnected;
            loadedAtEvent = m_a->connected() && !m_a->channels().isEmpty();
        }
    });
    QVERIFY(signIn(*m_a, false));
    QCOMPARE(reconnected, 1);
    QVERIFY(loadedAtEvent);
    QCOMPARE(m_a->reconnectAttempts(), 0);
    QVERIFY(!m_a->reconnectPending());
    QVERIFY(signIn(*m_b, true));
}

void RealtimeTest::everyEventReachesListeners()
{
    EventLog log(*m_a);
    int notifications = 0;
    auto counter = connect(m_a.get(), &ChatState::changed, [&] { ++notifications; });
    // "signal" means nothing to the root state, yet it is broadcast.
    const QJsonObject signal{{QStringLiteral("type"), QStringLiteral("signal")},
                             {QStringLiteral("callId"), QStringLiteral("c1")},
                             {QStringLiteral("signal"), QJsonObject{{QStringLiteral("kind"), QStringLiteral("probe")}}}};
    m_b->sendEvent(signal);
    QVERIFY(QTest::qWaitFor([&] { return log.count(QStringLiteral("signal")) == 1; }, 5000));
    QVERIFY(notifications >= 1);
    QCOMPARE(log.events.last().value(QStringLiteral("callId")).toString(), QStringLiteral("c1"));
    disconnect(counter);

    // Presence as loaded: the partner is online.
    const QString partnerId = m_b->user()->value(QStringLiteral("id")).toString();
    auto online = [&] {
        for (const auto &member : m_a->members())
            if (member.value(QStringLiteral("id")).toString() == partnerId)
                return member.value(QStringLiteral("online")).toBool();
        return false;
    };
    QVERIFY(QTest::qWaitFor(online, 5000));
}

void RealtimeTest::unreadableFrameKeepsTheConnection()
{
    QWebSocket *socket = m_a->socket();
    QVERIFY(socket);
    m_a->receiveFrameForTest(QStringLiteral("this is not json"));
    QVERIFY(m_a->error());
    QVERIFY(m_a->error()->startsWith(texts::unreadableUpdate));
    QVERIFY(m_a->error()->size() > texts::unreadableUpdate.size());
    m_a->clearError();
    m_a->receiveFrameForTest(QStringLiteral("[1,2]"));
    QVERIFY(m_a->error() && m_a->error()->startsWith(texts::unreadableUpdate));
    m_a->clearError();
    QVERIFY(m_a->connected());
    QCOMPARE(m_a->socket(), socket);

    // The same connection still carries events.
    EventLog log(*m_a);
    m_b->typing();
    QVERIFY(QTest::qWaitFor([&] { return log.count(QStringLiteral("typing")) == 1; }, 5000));
    QCOMPARE(m_a->typingName(), std::optional<QString>(QStringLiteral("Test partner")));
}

void RealtimeTest::staleCloseNoticeChangesNothing()
{
    QWebSocket *socket = m_a->socket();
    QVERIFY(socket);
    QWebSocket older;
    int notifications = 0;
    auto counter = connect(m_a.get(), &ChatState::changed, [&] { ++notifications; });
    m_a->simulateSocketEnd(&older);
    disconnect(counter);
    QCOMPARE(notifications, 0);
    QVERIFY(m_a->connected());
    QCOMPARE(m_a->socket(), socket);
    QVERIFY(!m_a->reconnectPending());
}

void RealtimeTest::reconnectsAfterTheServerReturns()
{
    EventLog log(*m_a);
    const QString before = m_a->user()->value(QStringLiteral("id")).toString();
    m_server.stop();
    QVERIFY(QTest::qWaitFor([&] { return !m_a->connected(); }, 5000));
    QVERIFY(!m_a->socket());
    QVERIFY(m_a->reconnectPending());
    QVERIFY(m_a->reconnectAttempts() >= 1);
    QVERIFY2(m_server.restart(), m_server.log().constData());
    QVERIFY(QTest::qWaitFor([&] { return log.count(QStringLiteral("reconnected")) == 1; }, 15000));
    QVERIFY(m_a->connected());
    QCOMPARE(m_a->reconnectAttempts(), 0);
    QVERIFY(!m_a->channels().isEmpty());
    QCOMPARE(m_a->user()->value(QStringLiteral("id")).toString(), before);
    QVERIFY(QTest::qWaitFor([&] { return m_b->connected(); }, 15000));
}

void RealtimeTest::expiredSessionIsShownAndRetried()
{
    // Forget A's token on the server, then drop the connection.
    QVERIFY(run(m_a->api()->request(QStringLiteral("/api/auth/logout"), QStringLiteral("POST"))).value);
    QVERIFY2(m_server.restart(), m_server.log().constData());
    QVERIFY(QTest::qWaitFor([&] { return m_a->error() == std::optional<QString>(texts::sessionExpired); }, 15000));
    QVERIFY(!m_a->connected());
    QVERIFY(m_a->reconnectPending()); // the schedule goes on
    QVERIFY(m_a->reconnectAttempts() >= 2);
}

void RealtimeTest::signOutCancelsAPendingReconnect()
{
    QVERIFY(QTest::qWaitFor([&] { return m_b->connected(); }, 15000));
    m_server.stop();
    QVERIFY(QTest::qWaitFor([&] { return m_b->reconnectPending(); }, 5000));
    m_b->setDraft(QStringLiteral("ideas"), QStringLiteral("unsent"));
    QVERIFY(run(m_b->logout()).value); // the server is gone: its sign-out fails quietly
    QVERIFY(!m_b->reconnectPending());
    QVERIFY(!m_b->socket());
    QVERIFY(!m_b->connected());
    QVERIFY(m_b->drafts().isEmpty());
    QVERIFY2(m_server.restart(), m_server.log().constData());
    QTest::qWait(2500); // longer than the first two delays
    QVERIFY(!m_b->socket());
    QVERIFY(!m_b->connected());
    QVERIFY(!m_b->reconnectPending());
}

QTEST_GUILESS_MAIN(RealtimeTest)
#include "tst_realtime.moc"
