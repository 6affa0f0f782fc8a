// The server client's own rules: addresses, the response rule, the clock
// offset, and transport faults that only a scripted peer can produce.
#include "client/api.h"
#include "client/chat_state.h"
#include "test_support.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QTemporaryFile>
#include <QTest>

using namespace hollowmere;
using namespace hollowmere::test;

// Each slot runs as a QtTest case, and every _data slot feeds its rows one at a time to the slot
// of the same name.
class ApiTest : public QObject {
  Q_OBJECT

 private slots:
  void normalizeServer_data();
  void normalizeServer();
  void decodeRule_data();
  void decodeRule();
  void bodyDecodingFollowsContentType_data();
  void bodyDecodingFollowsContentType();
  void offsetAssumesTheMidpoint();
  void headersCarryOnlyTheToken();
  void authBodyKeepsFieldOrder();
  void backoffSchedule();
  void socketAddressFollowsScheme();
  void scriptedAnswers_data();
  void scriptedAnswers();
  void requestSendsJsonContentTypeAndBody();
  void serverTimeUpdatesOffset();
  void responseThatNeverComesTimesOut();
  void slowBodyAfterHeadIsNotATimeout();
  void refusedConnectionIsUnreachable();
  void uploadSendsOnePartWithItsType_data();
  void uploadSendsOnePartWithItsType();
  void fileBytesFailures();
  void closeAbortsWhatIsInFlight();
  void queriesOnTheWire_data();
  void queriesOnTheWire();

 private:
  // Every ChatApi in these cases receives this manager's address, so the manager outlives each
  // client the cases create.
  QNetworkAccessManager m_network;
};

// Rows pair typed input with its normalized address, or with the refusal text when expected is
// empty. The plain http rows trace the private ranges: 172.16 and 172.31 pass while 172.15 and
// 172.32 fail, and 192.169 falls just outside 192.168. The same refused hosts pass over https, so
// the host restriction applies to plain http only.
void ApiTest::normalizeServer_data() {
  QTest::addColumn<QString>("typed");
  QTest::addColumn<QString>("expected");  // empty: refused
  QTest::addColumn<QString>("refusal");

  const QString https = texts::httpsOnly;
  const QString bad = texts::badAddress;
  QTest::newRow("spaces and slash") << "  https://192.168.1.20:8787/ "
                                    << "https://192.168.1.20:8787"
                                    << "";
  QTest::newRow("scheme and host case") << "HTTPS://Chat.Example.COM"
                                        << "https://chat.example.com"
                                        << "";
  // 443 is the https default port, so it is removed, while ports such as 8787 in other rows stay.
  QTest::newRow("default port dropped") << "https://chat.example.com:443/"
                                        << "https://chat.example.com"
                                        << "";
  QTest::newRow("http 192.168") << "http://192.168.1.20"
                                << "http://192.168.1.20"
                                << "";
  QTest::newRow("http 10/8") << "http://10.1.2.3"
                             << "http://10.1.2.3"
                             << "";
  QTest::newRow("http 172.16") << "http://172.16.0.1"
                               << "http://172.16.0.1"
                               << "";
  QTest::newRow("http 172.31 top") << "http://172.31.255.254"
                                   << "http://172.31.255.254"
                                   << "";
  QTest::newRow("http loopback with port") << "http://127.0.0.1:8787"
                                           << "http://127.0.0.1:8787"
                                           << "";
  QTest::newRow("http ipv6 loopback") << "http://[::1]:8787"
                                      << "http://[::1]:8787"
                                      << "";
  QTest::newRow("http localhost") << "http://localhost"
                                  << "http://localhost"
                                  << "";
  QTest::newRow("http .local") << "http://nas.local:8080"
                               << "http://nas.local:8080"
                               << "";
  QTest::newRow("http 172.32") << "http://172.32.0.1"
                               << "" << https;
  QTest::newRow("http 172.15") << "http://172.15.0.1"
                               << "" << https;
  QTest::newRow("http 192.169") << "http://192.169.1.1"
                                << "" << https;
  QTest::newRow("http link-local") << "http://169.254.1.1"
                                   << "" << https;
  QTest::newRow("http public name") << "http://chat.example.com"
                                    << "" << https;
  QTest::newRow("http other ipv6") << "http://[fe80::1]"
                                   << "" << https;
  // localhost counts only as the whole host name; a longer name that begins with it is treated
  // like any public name.
  QTest::newRow("http localhost suffix trick") << "http://localhost.example.com"
                                               << "" << https;
  QTest::newRow("https 172.32") << "https://172.32.0.1"
                                << "https://172.32.0.1"
                                << "";
  QTest::newRow("https 172.15") << "https://172.15.0.1"
                                << "https://172.15.0.1"
                                << "";
  QTest::newRow("https 192.169") << "https://192.169.1.1"
                                 << "https://192.169.1.1"
                                 << "";
  QTest::newRow("https link-local") << "https://169.254.1.1"
                                    << "https://169.254.1.1"
                                    << "";
  // Anything beyond scheme, host and port is refused with the bad-address text, even for a host
  // that plain http would allow.
  QTest::newRow("path") << "https://chat.example.com/chat"
                        << "" << bad;
  QTest::newRow("path on http local") << "http://127.0.0.1/chat"
                                      << "" << bad;
  QTest::newRow("query") << "https://chat.example.com/?a=1"
                         << "" << bad;
  QTest::newRow("fragment") << "https://chat.example.com/#top"
                            << "" << bad;
  QTest::newRow("user info") << "https://me@chat.example.com"
                             << "" << bad;
  QTest::newRow("user info on http public") << "http://me:pw@chat.example.com"
                                            << "" << bad;
  QTest::newRow("other scheme") << "ftp://chat.example.com"
                                << "" << bad;
  QTest::newRow("no scheme") << "chat.example.com"
                             << "" << bad;
  QTest::newRow("no scheme with port") << "192.168.1.20:8787"
                                       << "" << bad;
  // The first row shows surrounding spaces being trimmed, so this input amounts to nothing and is
  // refused as a bad address.
  QTest::newRow("empty") << "   "
                         << "" << bad;
  QTest::newRow("no host") << "https://"
                           << "" << bad;
}

// Accepting a row that expects a refusal fails the case. A thrown ApiException must carry the
// refusal in both message and what() and must have no status set.
void ApiTest::normalizeServer() {
  QFETCH(QString, typed);
  QFETCH(QString, expected);
  QFETCH(QString, refusal);
  try {
    const QString normalized = hollowmere::normalizeServer(typed);
    QVERIFY2(refusal.isEmpty(), qPrintable(QStringLiteral("accepted as ") + normalized));
    QCOMPARE(normalized, expected);
  } catch (const ApiException& e) {
    QCOMPARE(e.message, refusal);
    QCOMPARE(QString::fromUtf8(e.what()), refusal);
    QVERIFY(!e.status);
  }
  // These text checks run for every row and pin the wording that the refusal rows compare against.
  QVERIFY(texts::badAddress.startsWith(QStringLiteral("Enter a server address such as https://")));
  QVERIFY(texts::exampleServer.endsWith(QStringLiteral(".example.com")));
}

// A successful status needs a body holding exactly one JSON value. A body that does not parse
// gives unexpectedResponse whatever the status. An error status with a parseable body takes its
// string error field as the message, and falls back to requestFailed when that field is absent,
// null or the body is a list.
void ApiTest::decodeRule_data() {
  QTest::addColumn<int>("status");
  QTest::addColumn<QString>("text");
  QTest::addColumn<QString>("result");  // compact JSON of the result, or empty when it throws
  QTest::addColumn<QString>("message");

  QTest::newRow("object") << 200 << R"({"a":1})"
                          << R"({"a":1})"
                          << "";
  QTest::newRow("list") << 200 << R"([1,2])"
                        << R"([1,2])"
                        << "";
  // A bare scalar is accepted; the test wraps non-container values in a one-element array to
  // compare them, hence [true].
  QTest::newRow("scalar") << 200 << "true"
                          << "[true]"
                          << "";
  QTest::newRow("empty 204") << 204 << ""
                             << "" << texts::unexpectedResponse;
  QTest::newRow("empty 200") << 200 << ""
                             << "" << texts::unexpectedResponse;
  // Two comma-separated values are not one JSON document, so this fails even with status 200.
  QTest::newRow("two values") << 200 << "1,2"
                              << "" << texts::unexpectedResponse;
  QTest::newRow("html 502") << 502 << "<html><body>Bad gateway</body></html>"
                            << "" << texts::unexpectedResponse;
  QTest::newRow("error text 400") << 400 << R"({"error":"That name is taken."})"
                                  << ""
                                  << "That name is taken.";
  QTest::newRow("no error 500") << 500 << R"({"detail":"x"})"
                                << "" << texts::requestFailed;
  QTest::newRow("null error") << 409 << R"({"error":null})"
                              << "" << texts::requestFailed;
  QTest::newRow("list error") << 400 << R"(["error"])"
                              << "" << texts::requestFailed;
}

// QJsonDocument holds only objects or arrays, so a scalar result is wrapped before its compact
// text is compared. On a throw, the status must be the row's own, including 200 for an unparseable
// body.
void ApiTest::decodeRule() {
  QFETCH(int, status);
  QFETCH(QString, text);
  QFETCH(QString, result);
  QFETCH(QString, message);
  try {
    const QJsonValue value = ChatApi::decode(status, text);
    QVERIFY(message.isEmpty());
    const QJsonDocument document = value.isObject()  ? QJsonDocument(value.toObject())
                                   : value.isArray() ? QJsonDocument(value.toArray())
                                                     : QJsonDocument(QJsonArray{value});
    QCOMPARE(QString::fromUtf8(document.toJson(QJsonDocument::Compact)), result);
  } catch (const ApiException& e) {
    QCOMPARE(e.message, message);
    QCOMPARE(QString::fromUtf8(e.what()), message);
    QCOMPARE(e.status, std::optional<int>(status));
  }
}

// A stated charset decides the decoding. Without one, a JSON media type, matched without regard to
// case, means UTF-8, and any other type or none means Latin-1. The html row therefore reads UTF-8
// bytes as Latin-1, and each multi-byte character becomes several characters.
void ApiTest::bodyDecodingFollowsContentType_data() {
  QTest::addColumn<QByteArray>("bytes");
  QTest::addColumn<QByteArray>("contentType");
  QTest::addColumn<QString>("text");
  const QByteArray utf8 = QStringLiteral("caf\u00e9 \u2019").toUtf8();
  const QByteArray latin1 = QByteArray("caf\xe9");
  QTest::newRow("json is utf-8") << utf8 << QByteArray("application/json") << QStringLiteral("caf\u00e9 \u2019");
  QTest::newRow("json case") << utf8 << QByteArray("Application/JSON") << QStringLiteral("caf\u00e9 \u2019");
  QTest::newRow("stated charset") << latin1 << QByteArray("application/json; charset=ISO-8859-1")
                                  << QStringLiteral("caf\u00e9");
  QTest::newRow("stated utf-8 on text") << utf8 << QByteArray("text/plain; charset=\"utf-8\"")
                                        << QStringLiteral("caf\u00e9 \u2019");
  QTest::newRow("other type is latin-1") << utf8 << QByteArray("text/html") << QString::fromLatin1(utf8);
  QTest::newRow("no type is latin-1") << latin1 << QByteArray() << QStringLiteral("caf\u00e9");
}

void ApiTest::bodyDecodingFollowsContentType() {
  QFETCH(QByteArray, bytes);
  QFETCH(QByteArray, contentType);
  QFETCH(QString, text);
  QCOMPARE(decodeBody(bytes, contentType), text);
}

// Taking the last two arguments as send and receive times: the midpoint of 1000000 and 1000400 is
// 1000200, and 1005000 minus that is 4800. With a 1 ms round trip, the midpoint rounds to 1000000,
// which gives an offset of 0.
void ApiTest::offsetAssumesTheMidpoint() {
  QCOMPARE(ChatApi::offsetFrom(1005000, 1000000, 1000400), qint64(4800));
  QCOMPARE(ChatApi::offsetFrom(1000000, 1000000, 1000001), qint64(0));
}

// Without a token there are no headers at all; after setToken the bearer Authorization header is
// the only one. uri() keeps an already-encoded query as it is, so %26 and + pass through
// unchanged.
void ApiTest::headersCarryOnlyTheToken() {
  ChatApi api(QStringLiteral("https://chat.example.com"), &m_network);
  QVERIFY(api.headers().isEmpty());
  api.setToken(QStringLiteral("abc"));
  const auto headers = api.headers();
  QCOMPARE(headers.size(), 1);
  QCOMPARE(headers.value("Authorization"), QByteArray("Bearer abc"));
  QCOMPARE(api.uri(QStringLiteral("/api/search?q=a+b%26c")).toString(),
           QStringLiteral("https://chat.example.com/api/search?q=a+b%26c"));
}

// The email is trimmed but the password keeps its spaces. Name and code appear only when given,
// always after email and password and in that order, with inner quotes JSON-escaped.
void ApiTest::authBodyKeepsFieldOrder() {
  QCOMPARE(
      ChatState::authBody(QStringLiteral("  ann@example.com \n"), QStringLiteral(" pw "), std::nullopt, std::nullopt),
      QByteArray(R"({"email":"ann@example.com","password":" pw "})"));
  QCOMPARE(ChatState::authBody(QStringLiteral("ann@example.com"), QStringLiteral("pw"), QStringLiteral("Ann \"A\""),
                               QStringLiteral("CODE-1")),
           QByteArray(R"({"email":"ann@example.com","password":"pw","name":"Ann \"A\"","code":"CODE-1"})"));
  QCOMPARE(ChatState::authBody(QStringLiteral("a@b.c"), QStringLiteral("pw"), std::nullopt, QStringLiteral("C")),
           QByteArray(R"({"email":"a@b.c","password":"pw","code":"C"})"));
}

// The delay doubles from 1 second and caps at 30 from attempt 5 on, since 32 would exceed the cap;
// attempt 1000 still gives 30.
void ApiTest::backoffSchedule() {
  const QList<int> expected{1, 2, 4, 8, 16, 30, 30, 30};
  for (int n = 0; n < expected.size(); ++n) QCOMPARE(ChatState::reconnectDelaySeconds(n), expected.at(n));
  QCOMPARE(ChatState::reconnectDelaySeconds(1000), 30);
}

// The socket scheme mirrors the server's, with https giving wss and http giving ws. The port is
// kept and the ticket is the only query.
void ApiTest::socketAddressFollowsScheme() {
  QCOMPARE(ChatState::socketUrl(QStringLiteral("https://host:8443"), QStringLiteral("t1")).toString(),
           QStringLiteral("wss://host:8443/ws?ticket=t1"));
  QCOMPARE(ChatState::socketUrl(QStringLiteral("http://127.0.0.1:8787"), QStringLiteral("t2")).toString(),
           QStringLiteral("ws://127.0.0.1:8787/ws?ticket=t2"));
}

// These rows follow the decodeRule cases but travel as real HTTP bytes, so the reported status
// must come from the status line. The 204 row carries no Content-Type header, because response()
// omits it when given an empty type.
void ApiTest::scriptedAnswers_data() {
  QTest::addColumn<QByteArray>("raw");
  QTest::addColumn<QString>("message");
  QTest::addColumn<int>("status");
  QTest::newRow("204 empty") << ScriptedServer::response(204, "", "") << texts::unexpectedResponse << 204;
  QTest::newRow("200 empty") << ScriptedServer::response(200, "", "application/json") << texts::unexpectedResponse
                             << 200;
  QTest::newRow("502 html") << ScriptedServer::response(502, "<html><h1>Bad Gateway</h1></html>", "text/html")
                            << texts::unexpectedResponse << 502;
  QTest::newRow("400 error") << ScriptedServer::response(400, R"({"error":"Name is required."})", "application/json")
                             << QStringLiteral("Name is required.") << 400;
  QTest::newRow("500 without error") << ScriptedServer::response(500, R"({"oops":true})", "application/json")
                                     << texts::requestFailed << 500;
  QTest::newRow("401 with error") << ScriptedServer::response(401, R"({"error":"Sign in first."})", "application/json")
                                  << QStringLiteral("Sign in first.") << 401;
}

// Only one reply is scripted, and the last reply answers every later request, so any retry meets
// the same failure.
void ApiTest::scriptedAnswers() {
  QFETCH(QByteArray, raw);
  QFETCH(QString, message);
  QFETCH(int, status);
  ScriptedServer peer;
  peer.answer(ScriptedServer::Reply::bytes(raw));
  ChatApi api(peer.address(), &m_network);
  const auto outcome = run(api.request(QStringLiteral("/api/channels")));
  QVERIFY(outcome.done);
  QVERIFY(outcome.isApiException());
  QCOMPARE(outcome.errorText(), message);
  QCOMPARE(outcome.status(), std::optional<int>(status));
}

// The two replies are used in order: the array answers the first request and the object answers
// the second. The first request checks that a plain GET carries a JSON content type, no
// authorization and no body, and that a reply without serverTime leaves the offset at zero.
void ApiTest::requestSendsJsonContentTypeAndBody() {
  ScriptedServer peer;
  peer.answerJson(200, R"([{"id":"a"}])");
  peer.answerJson(200, R"({"ok":true})");
  ChatApi api(peer.address(), &m_network);
  auto outcome = run(api.request(QStringLiteral("/api/channels")));
  QVERIFY(outcome.value && outcome.value->isArray());
  QCOMPARE(api.serverOffset(), qint64(0));
  QCOMPARE(peer.requestLine(0), QByteArray("GET /api/channels HTTP/1.1"));
  QCOMPARE(peer.header(0, "content-type"), QByteArray("application/json"));
  QVERIFY(peer.header(0, "authorization").isEmpty());
  QVERIFY(peer.body(0).isEmpty());

  api.setToken(QStringLiteral("tok"));
  const QJsonObject body{{QStringLiteral("name"), QStringLiteral("caf\u00e9")}};
  outcome = run(api.request(QStringLiteral("/api/channels"), QStringLiteral("POST"), body));
  QVERIFY(outcome.value);
  QCOMPARE(peer.requestLine(1), QByteArray("POST /api/channels HTTP/1.1"));
  QCOMPARE(peer.header(1, "content-type"), QByteArray("application/json"));
  QCOMPARE(peer.header(1, "authorization"), QByteArray("Bearer tok"));
  // The body is compact JSON encoded as UTF-8, so é travels as two bytes.
  QCOMPARE(peer.body(1), QStringLiteral("{\"name\":\"caf\u00e9\"}").toUtf8());
}

// The first reply's serverTime is an hour ahead of the local clock, so the offset lands near
// 3600000 ms. A serverTime given as a string, and one on an error reply, must both leave the
// offset alone; the third reply's time of 1 would otherwise shift it by decades.
void ApiTest::serverTimeUpdatesOffset() {
  ScriptedServer peer;
  const qint64 ahead = 3600 * 1000;
  const QByteArray time = QByteArray::number(QDateTime::currentMSecsSinceEpoch() + ahead);
  peer.answerJson(200, "{\"serverTime\":" + time + "}");
  peer.answerJson(200, R"({"serverTime":"12345"})");
  peer.answerJson(404, "{\"error\":\"Gone.\",\"serverTime\":1}");
  ChatApi api(peer.address(), &m_network);
  QVERIFY(run(api.request(QStringLiteral("/a"))).value);
  // Loopback round trips are short; the offset is the hour, give or take them.
  QVERIFY2(qAbs(api.serverOffset() - ahead) < 2000, qPrintable(QString::number(api.serverOffset())));
  QVERIFY(qAbs(api.serverNow() - QDateTime::currentMSecsSinceEpoch() - ahead) < 2000);
  const qint64 offset = api.serverOffset();
  QVERIFY(run(api.request(QStringLiteral("/b"))).value);
  QCOMPARE(api.serverOffset(), offset);
  QCOMPARE(run(api.request(QStringLiteral("/c"))).errorText(), QStringLiteral("Gone."));
  QCOMPARE(api.serverOffset(), offset);
}

// With the request limit lowered to 300 ms and a peer that never answers, the call must end with
// the too-slow text and no status, well inside the 5 s wait.
void ApiTest::responseThatNeverComesTimesOut() {
  ScriptedServer peer;
  peer.answer(ScriptedServer::Reply::silence());
  ChatApi api(peer.address(), &m_network);
  ChatApiTestAccess::setRequestLimit(api, 300);
  const auto outcome = run(api.request(QStringLiteral("/api/me")), 5000);
  QVERIFY(outcome.done);
  QCOMPARE(outcome.errorText(), texts::tooSlow);
  QVERIFY(!outcome.status());
}

// The head and 3 body bytes arrive at once and the rest 600 ms later, twice the 300 ms limit.
// Success shows that the limit does not cut off a body still arriving after its head.
void ApiTest::slowBodyAfterHeadIsNotATimeout() {
  ScriptedServer peer;
  const QByteArray body = R"({"slow":true})";
  ScriptedServer::Reply reply;
  reply.raw =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) +
      "\r\n\r\n" + body.left(3);
  reply.thenLater = body.mid(3);
  reply.laterMs = 600;
  peer.answer(reply);
  ChatApi api(peer.address(), &m_network);
  ChatApiTestAccess::setRequestLimit(api, 300);
  const auto outcome = run(api.request(QStringLiteral("/api/me")), 5000);
  QVERIFY2(outcome.value, qPrintable(outcome.errorText()));
  QCOMPARE(outcome.value->toObject().value(QStringLiteral("slow")), QJsonValue(true));
}

void ApiTest::refusedConnectionIsUnreachable() {
  quint16 port;
  {
    // Port 0 picks a free port, and leaving the scope closes the listener, so a connection to that
    // port should be refused unless another process takes it in between.
    QTcpServer closed;
    closed.listen(QHostAddress::LocalHost, 0);
    port = closed.serverPort();
  }
  ChatApi api(QStringLiteral("http://127.0.0.1:%1").arg(port), &m_network);
  const auto outcome = run(api.request(QStringLiteral("/api/me")));
  QCOMPARE(outcome.errorText(), texts::unreachable);
  QVERIFY(!outcome.status());
}

// The audio flag alone picks the file part's type: audio/wav when set, application/octet-stream
// otherwise.
void ApiTest::uploadSendsOnePartWithItsType_data() {
  QTest::addColumn<bool>("audio");
  QTest::addColumn<QByteArray>("type");
  QTest::newRow("voice") << true << QByteArray("audio/wav");
  QTest::newRow("other") << false << QByteArray("application/octet-stream");
}

void ApiTest::uploadSendsOnePartWithItsType() {
  QFETCH(bool, audio);
  QFETCH(QByteArray, type);
  QTemporaryFile file;
  QVERIFY(file.open());
  file.write("RIFF-bytes-of-the-file");
  // Flushing puts the bytes on disk, because the upload is given only the file's name.
  file.flush();

  ScriptedServer peer;
  peer.answerJson(200, R"({"id":"f1","name":"x"})");
  ChatApi api(peer.address(), &m_network);
  api.setToken(QStringLiteral("tok"));
  const QVariantMap fields{{QStringLiteral("offsetMs"), 1500}};
  const auto outcome =
      run(api.upload(QStringLiteral("/api/files"), file.fileName(), audio, fields, QStringLiteral("notes \"v2\".txt")));
  QVERIFY2(outcome.value, qPrintable(outcome.errorText()));
  QCOMPARE(outcome.value->value(QStringLiteral("id")).toString(), QStringLiteral("f1"));
  QVERIFY(peer.header(0, "content-type").startsWith("multipart/form-data; boundary="));
  QCOMPARE(peer.header(0, "authorization"), QByteArray("Bearer tok"));
  const QByteArray body = peer.body(0);
  QVERIFY(body.contains("Content-Disposition: form-data; name=\"offsetMs\"\r\n\r\n1500\r\n"));
  // Quotes inside the given file name are escaped with backslashes in the filename parameter.
  QVERIFY(body.contains("form-data; name=\"file\"; filename=\"notes \\\"v2\\\".txt\""));
  QVERIFY(body.contains("Content-Type: " + type + "\r\n\r\nRIFF-bytes-of-the-file\r\n"));
}

// Three replies are used in order: a JSON 404 error, raw bytes typed as an image, then silence for
// every later request. The error status surfaces as an ApiException with the server's message, and
// the 200 returns the body bytes unchanged. When the download limit expires, some other exception
// is passed on.
void ApiTest::fileBytesFailures() {
  ScriptedServer peer;
  peer.answerJson(404, R"({"error":"File not found."})");
  peer.answer(ScriptedServer::Reply::bytes(ScriptedServer::response(200, "\x89PNG-raw", "image/png")));
  peer.answer(ScriptedServer::Reply::silence());
  ChatApi api(peer.address(), &m_network);
  auto missing = run(api.fileBytes(QStringLiteral("f-1")));
  QCOMPARE(missing.errorText(), QStringLiteral("File not found."));
  QCOMPARE(missing.status(), std::optional<int>(404));
  QCOMPARE(peer.requestLine(0), QByteArray("GET /api/files/f-1 HTTP/1.1"));

  auto bytes = run(api.fileBytes(QStringLiteral("f-2")));
  QCOMPARE(bytes.value, std::optional<QByteArray>("\x89PNG-raw"));

  ChatApiTestAccess::setDownloadLimit(api, 300);
  auto late = run(api.fileBytes(QStringLiteral("f-3")), 5000);
  QVERIFY(late.done);
  QVERIFY(late.error);
  QVERIFY(!late.isApiException());  // reaches the caller untranslated
}

// collect is started directly instead of through run, so close() can be called while the request
// is pending; waiting for the recorded request shows it reached the peer first.
void ApiTest::closeAbortsWhatIsInFlight() {
  ScriptedServer peer;
  peer.answer(ScriptedServer::Reply::silence());
  ChatApi api(peer.address(), &m_network);
  auto outcome = std::make_shared<Outcome<QJsonValue>>();
  collect(api.request(QStringLiteral("/api/me")), outcome);
  QVERIFY(QTest::qWaitFor([&] { return !peer.requests.isEmpty(); }, 5000));
  api.close();
  QVERIFY(QTest::qWaitFor([&] { return outcome->done; }, 5000));
  // Aborting in flight gives the could-not-connect text, not too-slow or unreachable.
  QCOMPARE(outcome->errorText(), texts::couldNotConnect);
}

// On the wire, spaces become +, while &, +, /, the two UTF-8 bytes of ü, #, = and ? are
// percent-encoded, so the search words cannot split into extra parameters or a fragment.
void ApiTest::queriesOnTheWire_data() {
  QTest::addColumn<QString>("path");
  QTest::addColumn<QByteArray>("requestLine");
  QTest::newRow("search words") << ChatState::searchPath(QStringLiteral("kickoff ten"))
                                << QByteArray("GET /api/search?q=kickoff+ten HTTP/1.1");
  QTest::newRow("search signs") << ChatState::searchPath(QStringLiteral("a & b+c/\u00fc"))
                                << QByteArray("GET /api/search?q=a+%26+b%2Bc%2F%C3%BC HTTP/1.1");
  QTest::newRow("search hash and equals")
      << ChatState::searchPath(QStringLiteral("#tea=1?")) << QByteArray("GET /api/search?q=%23tea%3D1%3F HTTP/1.1");
  QTest::newRow("library") << ChatState::libraryPath(QStringLiteral("files"))
                           << QByteArray("GET /api/library?filter=files HTTP/1.1");
}

// What the server receives, byte for byte, after the network layer had its say.
void ApiTest::queriesOnTheWire() {
  QFETCH(QString, path);
  QFETCH(QByteArray, requestLine);
  ScriptedServer peer;
  peer.answerJson(200, "[]");
  ChatApi api(peer.address(), &m_network);
  QVERIFY(run(api.request(path)).value);
  QCOMPARE(peer.requestLine(0), requestLine);
}

// A main without a GUI is enough, since these cases need only the event loop and networking.
QTEST_GUILESS_MAIN(ApiTest)
#include "tst_api.moc"
