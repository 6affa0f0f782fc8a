// Certificates a small server really has, against the real server over TLS on
// loopback: a self-signed certificate trusted on first use and kept with the
// stored session, the same server later showing another one, and an
// authority named only in SSL_CERT_FILE or SSL_CERT_DIR.
#include "test_support.h"
#include "tls_support.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTemporaryFile>
#include <QTest>

using namespace hollowmere;
using namespace hollowmere::test;

namespace {

std::unique_ptr<ChatState> plainState(MemoryStore& store) {
  ChatState::Options options;
  options.storage = &store;
  options.testMode = false;
  return std::make_unique<ChatState>(options);
}

const QString email = QStringLiteral("ann@example.com");
const QString password = QStringLiteral("a long password 1");

QString setupCodeOf(const ServerFixture& server) {
  static const QRegularExpression setupLine(QStringLiteral("Setup code[^:]*: (\\S+)"));
  return setupLine.match(QString::fromLocal8Bit(server.log())).captured(1);
}

QJsonObject storedSession(const MemoryStore& store) {
  return QJsonDocument::fromJson(store.values.value(texts::sessionKey).toUtf8()).object();
}

// A restored state that got as far as the workspace and its socket.
bool restoredAndLive(ChatState& state) {
  const auto restored = run(state.restore(), 30000);
  return restored.value && state.user() && QTest::qWaitFor([&] { return state.connected(); }, 20000);
}

// A round trip of a file through the session's client: the upload and the download.
QByteArray fileRoundTrip(ChatApi& api, const QByteArray& content) {
  QTemporaryFile file;
  if (!file.open() || file.write(content) != content.size()) return {};
  file.flush();
  const auto stored = run(api.upload(QStringLiteral("/api/files"), file.fileName()), 30000);
  if (!stored.value) return QByteArrayLiteral("upload failed: ") + stored.errorText().toUtf8();
  const auto bytes = run(api.fileBytes(stored.value->value(QStringLiteral("id")).toString()), 30000);
  return bytes.value ? *bytes.value : QByteArrayLiteral("download failed: ") + bytes.errorText().toUtf8();
}

}  // namespace

class CertificatesTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void cleanup();
  void selfSignedTrustedOnFirstUse();
  void changedCertificateIsRefused();
  void sessionStoredBeforePinsIsReadable();
  void systemTrustReplacesThePin();
  void plainHttpReadsNoAuthorities();
  void authorityFromTheEnvironment_data();
  void authorityFromTheEnvironment();

 private:
  // Signs in to a server, registering its first account the first time.
  Outcome<Unit> signIn(ChatState& state, ServerFixture& server, bool& registered);

  TestCertificates m_certificates;
  ServerFixture m_server;  // self-signed, later another certificate
  bool m_registered = false;
  MemoryStore m_store;                // the session trusted on first use
  std::unique_ptr<ChatState> m_live;  // signed in with it, kept open across the change
  ServerFixture m_authorityServer;    // a certificate from the private authority
  bool m_authorityRegistered = false;
};

void CertificatesTest::initTestCase() {
  QVERIFY2(!ServerFixture::program().isEmpty(), "HOLLOWMERE_SERVER_BIN is not set");
  const auto first = m_certificates.selfSigned(QStringLiteral("first"));
  m_certificates.selfSigned(QStringLiteral("second"));
  const auto signedOne = m_certificates.signedByAuthority(QStringLiteral("server"));
  QVERIFY(m_certificates.ok());
  m_server.tlsCertificate = first.certificate;
  m_server.tlsKey = first.key;
  QVERIFY2(m_server.start(), m_server.log().constData());
  m_authorityServer.tlsCertificate = signedOne.certificate;
  m_authorityServer.tlsKey = signedOne.key;
  QVERIFY2(m_authorityServer.start(), m_authorityServer.log().constData());
  QVERIFY(m_authorityServer.address().startsWith(QLatin1String("https://")));
}

void CertificatesTest::cleanup() {
  qunsetenv("SSL_CERT_FILE");
  qunsetenv("SSL_CERT_DIR");
}

Outcome<Unit> CertificatesTest::signIn(ChatState& state, ServerFixture& server, bool& registered) {
  std::optional<QString> name, code;
  if (!registered) {
    name = QStringLiteral("Ann");
    code = setupCodeOf(server);
  }
  auto outcome = run(state.authenticate(server.address(), email, password, name, code), 30000);
  if (outcome.value) registered = true;
  return outcome;
}

// Untrusted at first: a sentence of its own and the fingerprint, nothing sent
// or stored. Trusted: sign-in, the socket, uploads and downloads work, the
// pin is stored with the session and a later start needs no question.
void CertificatesTest::selfSignedTrustedOnFirstUse() {
  const QString fingerprint = TestCertificates::fingerprintOf(m_certificates.folder() + QStringLiteral("/first.pem"));
  QCOMPARE(fingerprint.size(), 32 * 3 - 1);

  m_live = plainState(m_store);
  QVERIFY(run(m_live->restore()).value);
  const auto refused = signIn(*m_live, m_server, m_registered);
  QVERIFY(refused.error);
  QCOMPARE(refused.errorText(), texts::certificateUntrusted);
  QCOMPARE(refused.status(), std::nullopt);
  const auto offered = refusedCertificateOf(refused.error);
  QVERIFY(offered);
  QCOMPARE(offered->fingerprint, fingerprint);
  QCOMPARE(offered->server, m_server.address());
  QVERIFY(!offered->changed);
  QVERIFY(!m_live->user() && !m_live->api());
  QVERIFY(!m_store.values.contains(texts::sessionKey));

  // Whoever watches the state (the replay player's pin, the sign-in screen) hears of the
  // trust at once; trusting it again is no change.
  std::optional<CertificatePin> seen;
  const auto watch = connect(m_live.get(), &ChatState::changed, this, [&] { seen = m_live->pinnedCertificate(); });
  QSignalSpy changes(m_live.get(), &ChatState::changed);
  m_live->trustCertificate(offered->server, offered->fingerprint);
  QCOMPARE(changes.count(), 1);
  QVERIFY(seen);
  QCOMPARE(seen->server, m_server.address());
  QCOMPARE(seen->fingerprint, fingerprint);
  m_live->trustCertificate(offered->server, offered->fingerprint);
  QCOMPARE(changes.count(), 1);
  disconnect(watch);
  const auto trusted = signIn(*m_live, m_server, m_registered);
  QVERIFY2(trusted.value, qPrintable(trusted.errorText()));
  QVERIFY(QTest::qWaitFor([&] { return m_live->connected(); }, 20000));
  QVERIFY(m_live->socket()->requestUrl().toString().startsWith(QLatin1String("wss://")));
  QCOMPARE(storedSession(m_store).value(QStringLiteral("certificate")).toString(), fingerprint);
  QCOMPARE(storedSession(m_store).value(QStringLiteral("server")).toString(), m_server.address());
  const QByteArray content("bytes over a trusted certificate");
  QCOMPARE(fileRoundTrip(*m_live->api(), content), content);

  // Another start restores it without asking again.
  MemoryStore copy;
  copy.values = m_store.values;
  auto next = plainState(copy);
  QVERIFY(restoredAndLive(*next));
  QVERIFY(!next->error());
  QVERIFY(!next->refusedCertificate());
  next->dispose();
  QTest::qWait(50);
}

// The same server with another certificate: refused with a plain sentence at
// start, by a live session, and by its requests; the stored session stays.
void CertificatesTest::changedCertificateIsRefused() {
  QVERIFY(m_live && m_live->connected());
  const auto second = TestCertificates::Pair{m_certificates.folder() + QStringLiteral("/second.pem"),
                                             m_certificates.folder() + QStringLiteral("/second.key")};
  m_server.tlsCertificate = second.certificate;
  m_server.tlsKey = second.key;
  QVERIFY2(m_server.restart(), m_server.log().constData());
  const QString fingerprint = TestCertificates::fingerprintOf(second.certificate);

  // The signed-in state does not reconnect, and says why.
  QVERIFY(
      QTest::qWaitFor([&] { return m_live->error() == std::optional<QString>(texts::certificateRefusedLive); }, 30000));
  QVERIFY(!m_live->connected());
  const auto download = run(m_live->api()->fileBytes(QStringLiteral("anything")), 30000);
  QCOMPARE(download.errorText(), texts::certificateChanged);

  MemoryStore copy;
  copy.values = m_store.values;
  auto next = plainState(copy);
  QVERIFY(run(next->restore(), 30000).value);
  QVERIFY(!next->user());
  QCOMPARE(next->error(), std::optional<QString>(texts::certificateChanged));
  QVERIFY(next->refusedCertificate());
  QCOMPARE(next->refusedCertificate()->fingerprint, fingerprint);
  QVERIFY(next->refusedCertificate()->changed);
  QCOMPARE(copy.values, m_store.values);

  // Signing in again meets the change too, until the person trusts the new one.
  const auto again = signIn(*next, m_server, m_registered);
  QCOMPARE(again.errorText(), texts::certificateChanged);
  QSignalSpy changes(next.get(), &ChatState::changed);
  next->trustCertificate(m_server.address(), fingerprint);
  QCOMPARE(changes.count(), 1);
  QVERIFY(!next->refusedCertificate());
  QCOMPARE(next->pinnedCertificate()->fingerprint, fingerprint);
  const auto trusted = signIn(*next, m_server, m_registered);
  QVERIFY2(trusted.value, qPrintable(trusted.errorText()));
  QCOMPARE(storedSession(copy).value(QStringLiteral("certificate")).toString(), fingerprint);
  next->dispose();
  m_live->dispose();
  QTest::qWait(50);
}

// A session stored by an earlier version ({"server", "token"} alone) still
// opens; its self-signed server is then a question, not a failure to read.
void CertificatesTest::sessionStoredBeforePinsIsReadable() {
  MemoryStore old;
  old.values.insert(texts::sessionKey,
                    QString::fromUtf8(QJsonDocument(QJsonObject{
                                                        {QStringLiteral("server"), m_server.address()},
                                                        {QStringLiteral("token"), QStringLiteral("t")},
                                                    })
                                          .toJson(QJsonDocument::Compact)));
  auto state = plainState(old);
  QVERIFY(run(state->restore(), 30000).value);
  QVERIFY(!state->storageNotice());
  QCOMPARE(state->error(), std::optional<QString>(texts::certificateUntrusted));
  QVERIFY(state->refusedCertificate() && !state->refusedCertificate()->changed);
  QVERIFY(old.values.contains(texts::sessionKey));
  state->dispose();
  QTest::qWait(50);
}

// A server whose certificate the system trusts needs no pin: the session
// opens and its stored value loses the pin.
void CertificatesTest::systemTrustReplacesThePin() {
  QVERIFY(!m_authorityServer.address().isEmpty());
  qputenv("SSL_CERT_FILE", QFile::encodeName(m_certificates.authority().certificate));
  MemoryStore store;
  auto first = plainState(store);
  QVERIFY(run(first->restore()).value);
  QVERIFY(signIn(*first, m_authorityServer, m_authorityRegistered).value);
  first->dispose();
  QJsonObject session = storedSession(store);
  QVERIFY(!session.contains(QStringLiteral("certificate")));
  // As if the server had had a self-signed certificate when it was trusted.
  session.insert(QStringLiteral("certificate"),
                 TestCertificates::fingerprintOf(m_certificates.folder() + QStringLiteral("/first.pem")));
  store.values.insert(texts::sessionKey, QString::fromUtf8(QJsonDocument(session).toJson(QJsonDocument::Compact)));

  auto state = plainState(store);
  QVERIFY(restoredAndLive(*state));
  QVERIFY(!state->error());
  QVERIFY(!state->pinnedCertificate());
  QVERIFY(QTest::qWaitFor([&] { return !storedSession(store).contains(QStringLiteral("certificate")); }, 10000));
  QCOMPARE(storedSession(store).value(QStringLiteral("token")), session.value(QStringLiteral("token")));
  state->dispose();
  QTest::qWait(50);
}

// A client of a plain HTTP server reads no certificate from the variables
// (they may name a whole system folder); one of an HTTPS server does.
void CertificatesTest::plainHttpReadsNoAuthorities() {
  const QString authorityFile = m_certificates.authority().certificate;
  const QList<QSslCertificate> authority = QSslCertificate::fromPath(authorityFile, QSsl::Pem);
  QCOMPARE(authority.size(), 1);
  QNetworkAccessManager network;
  const auto trusted = [&] {
    return QSslConfiguration::defaultConfiguration().caCertificates().contains(authority[0]);
  };
  // Without the variables an HTTPS client forgets what earlier ones trusted.
  ChatApi reset(m_authorityServer.address(), &network);
  QVERIFY(!trusted());
  qputenv("SSL_CERT_FILE", QFile::encodeName(authorityFile));
  ChatApi plain(QStringLiteral("http://127.0.0.1:9"), &network);
  QVERIFY(!trusted());
  ChatApi secure(m_authorityServer.address(), &network);
  QVERIFY(trusted());
}

// The authority is trusted when either variable names it, and only then.
void CertificatesTest::authorityFromTheEnvironment_data() {
  QTest::addColumn<QString>("variable");
  QTest::newRow("neither") << QString();
  QTest::newRow("SSL_CERT_FILE") << QStringLiteral("SSL_CERT_FILE");
  QTest::newRow("SSL_CERT_DIR") << QStringLiteral("SSL_CERT_DIR");
}

void CertificatesTest::authorityFromTheEnvironment() {
  QFETCH(QString, variable);
  const QString authority = m_certificates.authority().certificate;
  if (variable == QLatin1String("SSL_CERT_FILE")) {
    qputenv("SSL_CERT_FILE", QFile::encodeName(authority));
  } else if (variable == QLatin1String("SSL_CERT_DIR")) {
    // A folder of its own beside one that does not exist, as a colon list.
    const QString folder = m_certificates.folder() + QStringLiteral("/authorities");
    QVERIFY(QDir().mkpath(folder));
    QFile::remove(folder + QStringLiteral("/authority.pem"));
    QVERIFY(QFile::copy(authority, folder + QStringLiteral("/authority.pem")));
    qputenv("SSL_CERT_DIR", QFile::encodeName(QStringLiteral("/nonexistent:") + folder));
  }

  MemoryStore store;
  auto state = plainState(store);
  QVERIFY(run(state->restore()).value);
  const auto outcome = signIn(*state, m_authorityServer, m_authorityRegistered);
  if (variable.isEmpty()) {
    QCOMPARE(outcome.errorText(), texts::certificateUntrusted);
    QVERIFY(!state->user());
  } else {
    QVERIFY2(outcome.value, qPrintable(outcome.errorText()));
    QCOMPARE(state->user()->value(QStringLiteral("email")).toString(), email);
    // The socket goes to the same server over WSS and is trusted the same way.
    QVERIFY(QTest::qWaitFor([&] { return state->connected(); }, 20000));
  }
  state->dispose();
  QTest::qWait(50);
}

QTEST_GUILESS_MAIN(CertificatesTest)
#include "tst_certificates.moc"
