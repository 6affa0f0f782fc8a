// Certificates a small server really has, against the real server over TLS on
// loopback: an authority named only in SSL_CERT_FILE or SSL_CERT_DIR.
#include "test_support.h"
#include "tls_support.h"

#include <QDir>
#include <QFile>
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

}  // namespace

class CertificatesTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void cleanup();
  void authorityFromTheEnvironment_data();
  void authorityFromTheEnvironment();

 private:
  // Signs in to a server, registering its first account the first time.
  Outcome<Unit> signIn(ChatState& state, ServerFixture& server, bool& registered);

  TestCertificates m_certificates;
  ServerFixture m_authorityServer;  // a certificate from the private authority
  bool m_authorityRegistered = false;
};

void CertificatesTest::initTestCase() {
  QVERIFY2(!ServerFixture::program().isEmpty(), "HOLLOWMERE_SERVER_BIN is not set");
  const auto signedOne = m_certificates.signedByAuthority(QStringLiteral("server"));
  QVERIFY(m_certificates.ok());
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
    QVERIFY(outcome.error);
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
