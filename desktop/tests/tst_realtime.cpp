// The realtime connection against the real server: the first "reconnected",
// events from the partner, unreadable frames, stale close notices, a real
// drop and reconnect, an expired session, and sign-out with a reconnect
// pending. One transport fault the real server cannot be made to produce on
// cue (a reload that fails only after its socket is gone) runs against a
// scripted peer.
#include "test_support.h"

#include <QTest>
#include <QWebSocketServer>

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
  void lateReloadFailureKeepsTheNewerSocket();

 private:
  ServerFixture m_server;
  MemoryStore m_storeA;
  MemoryStore m_storeB;
  std::unique_ptr<ChatState> m_a;
  std::unique_ptr<ChatState> m_b;
};

void RealtimeTest::initTestCase() {
  QVERIFY2(!ServerFixture::program().isEmpty(), "HOLLOWMERE_SERVER_BIN is not set");
  QVERIFY2(m_server.start(), m_server.log().constData());
  m_a = testModeState(m_server, m_storeA);
  m_b = testModeState(m_server, m_storeB);
}

void RealtimeTest::cleanupTestCase() {
  if (m_a) m_a->dispose();
  if (m_b) m_b->dispose();
  // Aborted steps finish on the next turns of the loop.
  QTest::qWait(100);
  m_server.stop();
}

void RealtimeTest::firstConnectionFollowsTheReload() {
  bool loadedAtEvent = false;
  int reconnected = 0;
  auto subscription = m_a->events()->subscribe([&](const QJsonObject& event) {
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

void RealtimeTest::everyEventReachesListeners() {
  // The server relays signalling only within a live call between the two.
  const QJsonObject placing{{QStringLiteral("channelId"), QStringLiteral("general")},
                            {QStringLiteral("record"), false},
                            {QStringLiteral("mediaType"), QStringLiteral("audio")}};
  const auto placed = run(m_a->api()->request(QStringLiteral("/api/calls"), QStringLiteral("POST"), placing));
  QVERIFY2(placed.value, qPrintable(placed.errorText()));
  const QString callId = placed.value->toObject().value(QStringLiteral("id")).toString();
  QVERIFY(!callId.isEmpty());

  EventLog log(*m_a);
  int notifications = 0;
  auto counter = connect(m_a.get(), &ChatState::changed, [&] { ++notifications; });
  // "signal" means nothing to the root state, yet it is broadcast.
  const QJsonObject signal{{QStringLiteral("type"), QStringLiteral("signal")},
                           {QStringLiteral("callId"), callId},
                           {QStringLiteral("signal"), QJsonObject{{QStringLiteral("kind"), QStringLiteral("probe")}}}};
  m_b->sendEvent(signal);
  const bool relayed = QTest::qWaitFor([&] { return log.count(QStringLiteral("signal")) == 1; }, 5000);
  disconnect(counter);
  QVERIFY(relayed);
  QVERIFY(notifications >= 1);
  QCOMPARE(log.events.last().value(QStringLiteral("callId")).toString(), callId);
  const QString end = QStringLiteral("/api/calls/") + callId + QStringLiteral("/end");
  QVERIFY(run(m_a->api()->request(end, QStringLiteral("POST"), QJsonObject{})).value);

  // Presence as loaded: the partner is online.
  const QString partnerId = m_b->user()->value(QStringLiteral("id")).toString();
  auto online = [&] {
    for (const auto& member : m_a->members())
      if (member.value(QStringLiteral("id")).toString() == partnerId)
        return member.value(QStringLiteral("online")).toBool();
    return false;
  };
  QVERIFY(QTest::qWaitFor(online, 5000));
}

void RealtimeTest::unreadableFrameKeepsTheConnection() {
  QWebSocket* socket = m_a->socket();
  QVERIFY(socket);
  ChatStateTestAccess::receiveFrame(*m_a, QStringLiteral("this is not json"));
  QVERIFY(m_a->error());
  QVERIFY(m_a->error()->startsWith(texts::unreadableUpdate));
  QVERIFY(m_a->error()->size() > texts::unreadableUpdate.size());
  m_a->clearError();
  ChatStateTestAccess::receiveFrame(*m_a, QStringLiteral("[1,2]"));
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

void RealtimeTest::staleCloseNoticeChangesNothing() {
  QWebSocket* socket = m_a->socket();
  QVERIFY(socket);
  QWebSocket older;
  int notifications = 0;
  auto counter = connect(m_a.get(), &ChatState::changed, [&] { ++notifications; });
  ChatStateTestAccess::socketEnded(*m_a, &older);
  disconnect(counter);
  QCOMPARE(notifications, 0);
  QVERIFY(m_a->connected());
  QCOMPARE(m_a->socket(), socket);
  QVERIFY(!m_a->reconnectPending());
}

void RealtimeTest::reconnectsAfterTheServerReturns() {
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

void RealtimeTest::expiredSessionIsShownAndRetried() {
  // Forget A's token on the server, then drop the connection.
  QVERIFY(run(m_a->api()->request(QStringLiteral("/api/auth/logout"), QStringLiteral("POST"))).value);
  QVERIFY2(m_server.restart(), m_server.log().constData());
  QVERIFY(QTest::qWaitFor([&] { return m_a->error() == std::optional<QString>(texts::sessionExpired); }, 15000));
  QVERIFY(!m_a->connected());
  QVERIFY(m_a->reconnectPending());  // the schedule goes on
  QVERIFY(m_a->reconnectAttempts() >= 2);
}

void RealtimeTest::signOutCancelsAPendingReconnect() {
  QVERIFY(QTest::qWaitFor([&] { return m_b->connected(); }, 15000));
  m_server.stop();
  QVERIFY(QTest::qWaitFor([&] { return m_b->reconnectPending(); }, 5000));
  m_b->setDraft(QStringLiteral("ideas"), QStringLiteral("unsent"));
  QVERIFY(run(m_b->logout()).value);  // the server is gone: its sign-out fails quietly
  QVERIFY(!m_b->reconnectPending());
  QVERIFY(!m_b->socket());
  QVERIFY(!m_b->connected());
  QVERIFY(m_b->drafts().isEmpty());
  QVERIFY2(m_server.restart(), m_server.log().constData());
  QTest::qWait(2500);  // longer than the first two delays
  QVERIFY(!m_b->socket());
  QVERIFY(!m_b->connected());
  QVERIFY(!m_b->reconnectPending());
}

namespace {

// Speaks just enough of the workspace's HTTP and WebSocket for one signed-in
// state: every list is empty, every ticket is accepted, and the reloads that
// follow an accepted socket can be held and answered later.
class ScriptedWorkspace : public QObject {
 public:
  ScriptedWorkspace() : m_sockets(QStringLiteral("scripted"), QWebSocketServer::NonSecureMode) {
    m_server.listen(QHostAddress::LocalHost, 0);
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onData(socket); });
      }
    });
    connect(&m_sockets, &QWebSocketServer::newConnection, this, [this] {
      while (QWebSocket* socket = m_sockets.nextPendingConnection()) {
        socket->setParent(this);
        open.append(socket);
      }
    });
  }

  QString address() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()); }

  int tickets = 0;
  int reloads = 0;         // requests of the channel list
  QList<int> heldReloads;  // which reloads (1-based) to hold
  QList<QPointer<QTcpSocket>> held;
  QList<QPointer<QWebSocket>> open;

  void failHeld() {
    for (const auto& socket : held)
      if (socket) reply(socket, 500, R"({"error":"The reload failed late."})");
    held.clear();
  }

 private:
  void onData(QTcpSocket* socket) {
    // A socket upgrade goes to the WebSocket server with its bytes unread.
    if (socket->peek(7) == "GET /ws") {
      disconnect(socket, nullptr, this, nullptr);
      socket->setParent(nullptr);
      m_sockets.handleConnection(socket);
      return;
    }
    QByteArray& buffer = m_buffers[socket];
    buffer += socket->readAll();
    const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
    if (headEnd < 0) return;
    static const QRegularExpression lengthHeader(QStringLiteral("(?im)^content-length:\\s*(\\d+)"));
    const auto match = lengthHeader.match(QString::fromLatin1(buffer.left(headEnd + 2)));
    const qsizetype length = match.hasMatch() ? match.captured(1).toLongLong() : 0;
    if (buffer.size() < headEnd + 4 + length) return;
    const QByteArray line = buffer.left(buffer.indexOf("\r\n"));
    buffer.clear();
    const QByteArray user = R"({"id":"u1","name":"Ann","email":"ann@example.com"})";
    if (line.startsWith("POST /api/auth/test-session")) reply(socket, 200, R"({"token":"t1","user":)" + user + "}");
    else if (line.startsWith("GET /api/me HTTP")) reply(socket, 200, R"({"user":)" + user + "}");
    else if (line.startsWith("POST /api/ws-ticket"))
      reply(socket, 200, R"({"ticket":"k)" + QByteArray::number(++tickets) + R"("})");
    else if (line.startsWith("GET /api/channels HTTP")) {
      if (heldReloads.contains(++reloads)) held.append(socket);
      else reply(socket, 200, "[]");
    } else reply(socket, 200, "[]");
  }

  static void reply(QTcpSocket* socket, int status, const QByteArray& body) {
    socket->write(ScriptedServer::response(status, body, "application/json"));
    socket->disconnectFromHost();
  }

  QTcpServer m_server;
  QWebSocketServer m_sockets;
  QHash<QTcpSocket*, QByteArray> m_buffers;
};

}  // namespace

// The first reload after a socket is accepted is held; that socket drops, a
// second one connects and reloads; then the first reload fails. The failure
// belongs to a connection already handled: the newer socket stays.
void RealtimeTest::lateReloadFailureKeepsTheNewerSocket() {
  ScriptedWorkspace peer;
  peer.heldReloads = {2};  // 1: the sign-in's reload; 2: after the first socket
  MemoryStore store;
  ChatState::Options options;
  options.storage = &store;
  options.testMode = true;
  options.testServer = peer.address();
  ChatState state(options);
  EventLog log(state);
  QVERIFY(run(state.restore()).done);
  QVERIFY(QTest::qWaitFor([&] { return peer.held.size() == 1 && peer.open.size() == 1 && state.connected(); }, 5000));

  peer.open.first()->close();
  QVERIFY(QTest::qWaitFor([&] { return !state.connected(); }, 5000));
  // The schedule's first delay, then the second socket and its reload.
  QVERIFY2(QTest::qWaitFor([&] { return log.count(QStringLiteral("reconnected")) == 1; }, 5000),
           qPrintable(QStringLiteral("tickets %1, sockets %2, reloads %3, connected %4, error %5")
                          .arg(peer.tickets)
                          .arg(peer.open.size())
                          .arg(peer.reloads)
                          .arg(state.connected())
                          .arg(state.error().value_or(QString()))));
  QPointer<QWebSocket> newer = state.socket();
  QVERIFY(newer && state.connected());
  QCOMPARE(peer.tickets, 2);

  peer.failHeld();
  QTest::qWait(500);
  QVERIFY2(newer && state.socket() == newer.data(), "the newer socket was dropped");
  QVERIFY(state.connected());
  QVERIFY(!state.reconnectPending());
  QCOMPARE(state.reconnectAttempts(), 0);  // so the next loss waits 1 s
  QTest::qWait(1200);
  QCOMPARE(peer.tickets, 2);
  state.dispose();
  QTest::qWait(50);
}

QTEST_GUILESS_MAIN(RealtimeTest)
#include "tst_realtime.moc"
