// The session against the real server: restoring a remembered session in its
// four outcomes, test mode, sign-in and registration, and sign-out.
#include "test_support.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QTest>

using namespace hollowmere;
using namespace hollowmere::test;

namespace {

// Builds the compact JSON text that the tests place under the session key, holding only a server
// and a token. The token is a QJsonValue, so a case could pass a value that is not a string.
QString storedSession(const QString& server, const QJsonValue& token) {
  return QString::fromUtf8(
      QJsonDocument(QJsonObject{{QStringLiteral("server"), server}, {QStringLiteral("token"), token}})
          .toJson(QJsonDocument::Compact));
}

// Turns test mode off explicitly, so restore goes through the given store rather than a test
// workspace. testModeFlagComesFromTheEnvironment shows that a state left to its defaults can take
// test mode from HOLLOWMERE_TEST_MODE.
std::unique_ptr<ChatState> plainState(MemoryStore& store) {
  ChatState::Options options;
  options.storage = &store;
  options.testMode = false;
  return std::make_unique<ChatState>(options);
}

// Listens on port 0 to get a free loopback port, then returns it. When probe is destroyed its
// listener closes, so nothing answers on that port and connections to it fail at once.
quint16 closedPort() {
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost, 0);
  return probe.serverPort();
}

}  // namespace

class SessionTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void testModeFlagComesFromTheEnvironment();
  void restoreWithoutStoredValue();
  void restoreWithRejectedToken();
  void restoreWithUnreachableServer();
  void restoreWithUnreadableValue_data();
  void restoreWithUnreadableValue();
  void restoreWithValidToken();
  void testModeNeverTouchesTheStore();
  void testModeWithoutServer();
  void registerSignInAndSignOut();
  void signingInToAnotherServerStartsAtGeneral();

 private:
  // Asks the test-mode server for a session token, with the partner profile when asked. Returns an
  // empty string if the request fails, which the callers check.
  QString testToken(bool partner);

  ServerFixture m_server;    // test mode, for stored sessions
  ServerFixture m_accounts;  // test mode too, but its accounts have passwords
};

// Every case needs the server program, so the suite stops here with a clear message when the
// environment does not name it. m_accounts is started only by the case that needs accounts with
// passwords.
void SessionTest::initTestCase() {
  QVERIFY2(!ServerFixture::program().isEmpty(), "HOLLOWMERE_SERVER_BIN is not set");
  QVERIFY2(m_server.start(), m_server.log().constData());
}

QString SessionTest::testToken(bool partner) {
  QNetworkAccessManager network;
  ChatApi api(m_server.address(), &network);
  std::optional<QJsonObject> body;
  if (partner) body = QJsonObject{{QStringLiteral("profile"), QStringLiteral("partner")}};
  const auto answer = run(api.request(QStringLiteral("/api/auth/test-session"), QStringLiteral("POST"), body));
  return answer.value ? answer.value->toObject().value(QStringLiteral("token")).toString() : QString();
}

// Only the exact lowercase "true" turns test mode on; "TRUE" and an empty value do not. An
// explicit options.testMode = true wins whatever the variable holds.
void SessionTest::testModeFlagComesFromTheEnvironment() {
  MemoryStore store;
  ChatState::Options options;
  options.storage = &store;
  qputenv("HOLLOWMERE_TEST_MODE", "true");
  QVERIFY(ChatState(options).testMode());
  qputenv("HOLLOWMERE_TEST_MODE", "TRUE");
  QVERIFY(!ChatState(options).testMode());
  qputenv("HOLLOWMERE_TEST_MODE", "");
  QVERIFY(!ChatState(options).testMode());
  options.testMode = true;
  QVERIFY(ChatState(options).testMode());

  // A new state starts loading, with no user and no connection, and already points at general
  // before any restore.
  ChatState fresh(options);
  QVERIFY(fresh.loading());
  QVERIFY(!fresh.user());
  QCOMPARE(fresh.channelId(), QStringLiteral("general"));
  QVERIFY(!fresh.connected());
}

// With nothing stored, restore still succeeds. It reads the store once and leaves no user, API,
// error or storage notice, so the sign-in screen starts empty.
void SessionTest::restoreWithoutStoredValue() {
  MemoryStore store;
  auto state = plainState(store);
  const auto restored = run(state->restore());
  QVERIFY(restored.value);
  QVERIFY(!state->loading());
  QVERIFY(!state->user());
  QVERIFY(!state->error());
  QVERIFY(!state->storageNotice());
  QVERIFY(!state->api());
  QCOMPARE(store.reads, 1);
}

// A token the server refuses is forgotten quietly: the stored value is removed and no error is
// shown, only a change notification.
void SessionTest::restoreWithRejectedToken() {
  MemoryStore store;
  store.values.insert(texts::sessionKey, storedSession(m_server.address(), QStringLiteral("not-a-token")));
  auto state = plainState(store);
  int notifications = 0;
  connect(state.get(), &ChatState::changed, [&] { ++notifications; });
  QVERIFY(run(state->restore()).value);
  QVERIFY(!state->loading());
  QVERIFY(!state->user());
  QVERIFY(!state->api());
  QVERIFY(!state->error());
  QVERIFY(!state->storageNotice());
  QVERIFY(!store.values.contains(texts::sessionKey));
  QVERIFY(notifications >= 1);

  // The next start finds nothing.
  auto next = plainState(store);
  QVERIFY(run(next->restore()).value);
  QVERIFY(!next->api() && !next->error());
}

// An unreachable server keeps the stored session: nothing is removed and the value stays byte for
// byte. The API is still built so its address can be shown, and the error is the unreachable text.
void SessionTest::restoreWithUnreachableServer() {
  MemoryStore store;
  const QString server = QStringLiteral("http://127.0.0.1:%1").arg(closedPort());
  const QString value = storedSession(server, QStringLiteral("kept"));
  store.values.insert(texts::sessionKey, value);
  auto state = plainState(store);
  QVERIFY(run(state->restore()).value);
  QVERIFY(!state->loading());
  QVERIFY(!state->user());
  QVERIFY(state->api());
  QCOMPARE(state->api()->server(), server);  // offered on the sign-in screen
  QCOMPARE(state->error(), std::optional<QString>(texts::unreachable));
  QCOMPARE(store.values.value(texts::sessionKey), value);
  QCOMPARE(store.removes, 0);
}

// Four ways the session cannot be read. The last row stores nothing and makes the read itself
// fail, so its empty value means "no entry". The third uses plain http to a non-local host, which
// is refused, while the loopback http address in restoreWithUnreachableServer is accepted.
void SessionTest::restoreWithUnreadableValue_data() {
  QTest::addColumn<QString>("value");
  QTest::addColumn<bool>("storeFails");
  QTest::newRow("not json") << "{{{" << false;
  QTest::newRow("not an object") << "[1]" << false;
  QTest::newRow("unacceptable server") << storedSession(QStringLiteral("http://chat.example.com"), QStringLiteral("t"))
                                       << false;
  QTest::newRow("store unavailable") << "" << true;
}

// All rows end the same way: the storage notice is set, and there is no error and no API. Unlike a
// rejected token, the unreadable value is never removed.
void SessionTest::restoreWithUnreadableValue() {
  QFETCH(QString, value);
  QFETCH(bool, storeFails);
  MemoryStore store;
  store.failRead = storeFails;
  if (!value.isEmpty()) store.values.insert(texts::sessionKey, value);
  auto state = plainState(store);
  QVERIFY(run(state->restore()).value);
  QVERIFY(!state->loading());
  QVERIFY(!state->api());
  QVERIFY(!state->error());
  QCOMPARE(state->storageNotice(), std::optional<QString>(texts::storageUnavailable));
  QCOMPARE(store.removes, 0);
}

// The stored address ends with a slash, and the restored API reports it without one. The wait
// requires both a live connection and exactly one reconnected event, so an event sent twice on
// restore would fail here.
void SessionTest::restoreWithValidToken() {
  MemoryStore store;
  const QString token = testToken(false);
  QVERIFY(!token.isEmpty());
  store.values.insert(texts::sessionKey, storedSession(m_server.address() + QStringLiteral("/"), token));
  auto state = plainState(store);
  EventLog log(*state);
  QVERIFY(run(state->restore()).value);
  QVERIFY(!state->loading());
  QVERIFY(state->user());
  QCOMPARE(state->user()->value(QStringLiteral("name")).toString(), QStringLiteral("Test user"));
  QCOMPARE(state->api()->server(), m_server.address());
  QVERIFY(!state->channels().isEmpty());
  QVERIFY(QTest::qWaitFor([&] { return state->connected() && log.count(QStringLiteral("reconnected")) == 1; }, 10000));
}

// In test mode the store is neither read, written nor removed from, even through sign-in and
// sign-out. The stored value stays as inserted, while logout still clears user, API and drafts.
void SessionTest::testModeNeverTouchesTheStore() {
  MemoryStore store;
  store.values.insert(texts::sessionKey, QStringLiteral("untouched"));
  auto state = testModeState(m_server, store);
  QVERIFY(signIn(*state, true));
  QCOMPARE(state->user()->value(QStringLiteral("name")).toString(), QStringLiteral("Test partner"));
  state->setDraft(QStringLiteral("general"), QStringLiteral("draft"));
  QVERIFY(run(state->logout()).value);
  QVERIFY(!state->user());
  QVERIFY(!state->api());
  QVERIFY(state->drafts().isEmpty());
  QCOMPARE(store.reads, 0);
  QCOMPARE(store.writes, 0);
  QCOMPARE(store.removes, 0);
  QCOMPARE(store.values.value(texts::sessionKey), QStringLiteral("untouched"));
}

// A test server that cannot be reached gives an error made of the test-workspace text followed by
// the unreachable text. The API is kept so the address can be offered, and the store is still
// never read.
void SessionTest::testModeWithoutServer() {
  MemoryStore store;
  ChatState::Options options;
  options.storage = &store;
  options.testMode = true;
  options.testServer = QStringLiteral("http://127.0.0.1:%1").arg(closedPort());
  ChatState state(options);
  QVERIFY(run(state.restore()).value);
  QVERIFY(!state.loading());
  QVERIFY(!state.user());
  QCOMPARE(state.error(), std::optional<QString>(texts::testWorkspaceFailed + texts::unreachable));
  QVERIFY(state.api());  // the sign-in screen offers its address
  QCOMPARE(store.reads, 0);
}

void SessionTest::registerSignInAndSignOut() {
  // Registration needs the server's one-time setup code, which it only prints in its log. The code
  // is taken as everything after the colon up to the next whitespace.
  QVERIFY2(m_accounts.start(), m_accounts.log().constData());
  static const QRegularExpression setupLine(QStringLiteral("Setup code[^:]*: (\\S+)"));
  const auto match = setupLine.match(QString::fromLocal8Bit(m_accounts.log()));
  QVERIFY2(match.hasMatch(), m_accounts.log().constData());
  const QString setupCode = match.captured(1);

  MemoryStore store;
  // Writes fail from the start, so the registration below must succeed anyway and only raise the
  // write-failed notice.
  store.failWrite = true;
  auto state = plainState(store);
  QVERIFY(run(state->restore()).value);

  // A refused sign-in passes the server's sentence on and changes nothing.
  const auto refused = run(state->authenticate(m_accounts.address(), QStringLiteral("ann@example.com"),
                                               QStringLiteral("wrong password!"), std::nullopt, std::nullopt),
                           20000);
  // The server's refusal comes back as an API exception with its HTTP status, and the state stays
  // signed out.
  QVERIFY(refused.isApiException());
  QVERIFY(refused.status().value_or(0) >= 400);
  QVERIFY(!state->api());
  QVERIFY(!state->user());

  // A bad address ends before anything is sent.
  const auto badAddress =
      run(state->authenticate(QStringLiteral("http://chat.example.com"), QStringLiteral("a@b.c"), QStringLiteral("x")));
  // The https-only refusal is returned as error text before any request is made.
  QCOMPARE(badAddress.errorText(), texts::httpsOnly);

  // Registration with the setup code; the keyring refuses to keep it.
  EventLog log(*state);
  // The address and email are padded with spaces, and the address also has a trailing slash; the
  // checks below show both are trimmed before use.
  const auto registered =
      run(state->authenticate(QStringLiteral(" ") + m_accounts.address() + QStringLiteral("/ "),
                              QStringLiteral("  ann@example.com "), QStringLiteral("a long password 1"),
                              QStringLiteral("Ann"), setupCode),
          20000);
  QVERIFY2(registered.value, qPrintable(registered.errorText()));
  QCOMPARE(state->user()->value(QStringLiteral("email")).toString(), QStringLiteral("ann@example.com"));
  QCOMPARE(state->user()->value(QStringLiteral("name")).toString(), QStringLiteral("Ann"));
  QCOMPARE(state->storageNotice(), std::optional<QString>(texts::storageWriteFailed));
  QCOMPARE(state->api()->server(), m_accounts.address());
  QVERIFY(QTest::qWaitFor([&] { return state->connected(); }, 10000));

  // Sign out: session gone locally and on the server.
  state->setDraft(QStringLiteral("general"), QStringLiteral("unsent"));
  // The token is copied before logout so the probe below can show that the server also revoked it
  // (401 on /api/me).
  const QString oldToken = *state->api()->token();
  QVERIFY(run(state->logout()).value);
  QVERIFY(!state->user() && !state->api() && !state->connected() && !state->socket());
  QVERIFY(state->drafts().isEmpty());
  QVERIFY(state->channels().isEmpty() && state->messages().isEmpty());
  // Logout removes the stored session even though it was never written, and exactly once.
  QCOMPARE(store.removes, 1);
  {
    QNetworkAccessManager network;
    ChatApi probe(m_accounts.address(), &network);
    probe.setToken(oldToken);
    QCOMPARE(run(probe.request(QStringLiteral("/api/me"))).status(), std::optional<int>(401));
  }

  // Sign in again with the password; this time the keyring works.
  store.failWrite = false;
  const auto signedIn = run(
      state->authenticate(m_accounts.address(), QStringLiteral("ann@example.com"), QStringLiteral("a long password 1")),
      20000);
  QVERIFY2(signedIn.value, qPrintable(signedIn.errorText()));
  // With writes working again, the stored JSON holds the normalised server address and the live
  // token.
  const QJsonObject stored = QJsonDocument::fromJson(store.values.value(texts::sessionKey).toUtf8()).object();
  QCOMPARE(stored.value(QStringLiteral("server")).toString(), m_accounts.address());
  QCOMPARE(stored.value(QStringLiteral("token")).toString(), *state->api()->token());

  QVERIFY(state->messageNotifications());

  // Turning message notifications off is kept with the stored session.
  QVERIFY(run(state->setMessageNotifications(false)).value);
  // The notification choice is written into the same stored object, and the token beside it is
  // unchanged.
  const QJsonObject quiet = QJsonDocument::fromJson(store.values.value(texts::sessionKey).toUtf8()).object();
  QCOMPARE(quiet.value(QStringLiteral("notifyMessages")), QJsonValue(false));
  QCOMPARE(quiet.value(QStringLiteral("token")).toString(), *state->api()->token());

  // A later start restores it, with that choice.
  auto next = plainState(store);
  QVERIFY(run(next->restore()).value);
  QVERIFY(next->user());
  QCOMPARE(next->user()->value(QStringLiteral("name")).toString(), QStringLiteral("Ann"));
  QVERIFY(!next->messageNotifications());
  // Signing out forgets it with the session.
  QVERIFY(run(next->logout()).value);
  // After logout, message notifications read as on again.
  QVERIFY(next->messageNotifications());
  next->dispose();
  // Both states are disposed before waiting, so their cancelled work can finish while the server
  // is still running.
  state->dispose();
  // Aborted steps finish on the next turns of the loop.
  QTest::qWait(100);
  m_accounts.stop();
}

void SessionTest::signingInToAnotherServerStartsAtGeneral() {
  // Two workspaces, each with its own first account.
  ServerFixture first, second;
  QVERIFY2(first.start(), first.log().constData());
  QVERIFY2(second.start(), second.log().constData());
  // Both logs are searched the same way as in registerSignInAndSignOut.
  static const QRegularExpression setupLine(QStringLiteral("Setup code[^:]*: (\\S+)"));
  const QString firstCode = setupLine.match(QString::fromLocal8Bit(first.log())).captured(1);
  const QString secondCode = setupLine.match(QString::fromLocal8Bit(second.log())).captured(1);

  MemoryStore store;
  auto state = plainState(store);
  QVERIFY(run(state->restore()).value);
  const auto a = run(state->authenticate(first.address(), QStringLiteral("ann@example.com"),
                                         QStringLiteral("a long password 1"), QStringLiteral("Ann"), firstCode),
                     20000);
  QVERIFY2(a.value, qPrintable(a.errorText()));
  QVERIFY(run(state->addChannel(QStringLiteral("trips"), QString())).value);
  // Adding a channel moves the state off general, so the later check shows the channel choice is
  // not carried to another server.
  QVERIFY(state->channelId() != QStringLiteral("general"));
  QVERIFY(run(state->logout()).value);

  // The trips channel does not exist over there; the new session starts at general.
  const auto b = run(state->authenticate(second.address(), QStringLiteral("bo@example.com"),
                                         QStringLiteral("a long password 2"), QStringLiteral("Bo"), secondCode),
                     20000);
  QVERIFY2(b.value, qPrintable(b.errorText()));
  // The channel is general right after the second sign-in; the channel list may still be loading,
  // hence the separate wait for it.
  QCOMPARE(state->channelId(), QStringLiteral("general"));
  QVERIFY(QTest::qWaitFor([&] { return state->connected() && !state->channels().isEmpty(); }, 10000));
  state->dispose();
  QTest::qWait(100);
  first.stop();
  second.stop();
}

QTEST_GUILESS_MAIN(SessionTest)
#include "tst_session.moc"
