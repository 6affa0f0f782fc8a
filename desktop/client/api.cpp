/*
 * Talks to the workspace server over HTTP or HTTPS for one session and turns every kind of failure
 * into an exception with a sentence people can read. Free helpers validate addresses, classify Qt
 * network errors, decode bodies and write JSON in a fixed member order. ChatApi builds each
 * request with the session's bearer header and registers the reply through track(), which lets
 * close() abort it and applies the pinned certificate to its handshake. The call then awaits the
 * reply through QCoro. Network-layer failures become certificate, unreachable or connect errors.
 * Whole responses pass through decode, which throws for non-2xx statuses. A successful exchange
 * may drop the pin and update the server clock offset.
 */
#include "api.h"

#include "certificates.h"

#include <QCoroNetworkReply>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QHttpMultiPart>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QStringDecoder>
#include <QTimer>

#include <chrono>
#include <cmath>
#include <memory>

namespace hollowmere {

ApiException::ApiException(QString message_, std::optional<int> status_)
    : message(std::move(message_)), status(status_), m_what(message.toStdString()) {}

CertificateException::CertificateException(RefusedCertificate refused_)
    : ApiException(refused_.changed ? texts::certificateChanged : texts::certificateUntrusted),
      refused(std::move(refused_)) {}

// Rethrowing is the only way to inspect the type inside an exception_ptr. Every failure other than
// CertificateException yields none.
std::optional<RefusedCertificate> refusedCertificateOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const CertificateException& e) {
    return e.refused;
  } catch (...) {
    return std::nullopt;
  }
}

// A CertificateException is also an ApiException, so it reaches the first handler and yields its
// status, which its constructor leaves empty.
std::optional<int> statusOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ApiException& e) {
    return e.status;
  } catch (...) {
    return std::nullopt;
  }
}

// ApiException is caught before std::exception so its message keeps its QString form.
// TransferError falls to the second handler and shows Qt's own text.
QString errorText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ApiException& e) {
    return e.message;
  } catch (const std::exception& e) {
    return QString::fromStdString(e.what());
  } catch (...) {
    return QStringLiteral("Unknown error");
  }
}

namespace {

// Lets unique_ptr hand a QObject to the event loop instead of deleting it immediately.
struct LaterDeleter {
  void operator()(QObject* object) const {
    if (object) object->deleteLater();
  }
};

qint64 nowMs() { return QDateTime::currentMSecsSinceEpoch(); }

bool isIpv4(const QString& host, int octets[4]) {
  static const QRegularExpression pattern(QStringLiteral("^(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})$"));
  const auto match = pattern.match(host);
  if (!match.hasMatch()) return false;
  for (int i = 0; i < 4; ++i) {
    octets[i] = match.captured(i + 1).toInt();
    if (octets[i] > 255) return false;
  }
  return true;
}

bool trustedLocalHost(const QString& host) {
  int o[4];
  if (isIpv4(host, o)) {
    if (o[0] == 10 || o[0] == 127) return true;
    if (o[0] == 192 && o[1] == 168) return true;
    if (o[0] == 172 && o[1] >= 16 && o[1] <= 31) return true;
    return false;
  }
  return host == QLatin1String("localhost") || host == QLatin1String("::1") || host.endsWith(QLatin1String(".local"));
}

// These errors become the unreachable message; every other network-layer error becomes
// couldNotConnect.
bool isSocketError(QNetworkReply::NetworkError error) {
  switch (error) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
      return true;
    default:
      return false;
  }
}

// Failures of the exchange itself, as opposed to error statuses of a
// response that arrived whole.
bool isNetworkLayerError(QNetworkReply::NetworkError error) {
  // In Qt's enum, 1–199 are connection and proxy errors, while 201–299 report HTTP error statuses,
  // which are left for decode to read from the body.
  const int code = int(error);
  return (code > 0 && code < 200) || error == QNetworkReply::ProtocolUnknownError ||
         error == QNetworkReply::ProtocolFailure;
}

// A status line we could not make sense of is no usable response.
bool hasUsableStatus(const QVariant& status) {
  // For example, an aborted reply has no status attribute and is treated as a failed exchange.
  return status.isValid() && status.toInt() >= 100 && status.toInt() <= 599;
}

// Rejects non-numbers, fractions such as 1.5, and magnitudes above that bound, so toInteger only
// receives whole values within it.
std::optional<qint64> integerMember(const QJsonObject& object, const QString& key) {
  const QJsonValue value = object.value(key);
  if (!value.isDouble()) return std::nullopt;
  const double number = value.toDouble();
  if (std::floor(number) != number || std::fabs(number) > 9007199254740992.0) return std::nullopt;
  return value.toInteger();
}

// Backslashes are escaped first so the backslashes added for quotes are not doubled. CR and LF
// become spaces so a name cannot break the header line.
QString quotedFileName(QString name) {
  name.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
  name.replace(QLatin1Char('"'), QLatin1String("\\\""));
  name.replace(QLatin1Char('\r'), QLatin1Char(' '));
  name.replace(QLatin1Char('\n'), QLatin1Char(' '));
  return name;
}

// A request to the server carrying the session's headers.
QNetworkRequest sessionRequest(const QUrl& url, const QHash<QByteArray, QByteArray>& headers) {
  QNetworkRequest request(url);
  for (auto it = headers.begin(); it != headers.end(); ++it) request.setRawHeader(it.key(), it.value());
  return request;
}

// Where a reply keeps the fingerprint of the certificate its handshake refused.
constexpr char refusedProperty[] = "hollowmere.refusedCertificate";

// A refused certificate is the person's to decide on, so it is named rather
// than reported as a broken connection.
void throwIfRefused(QNetworkReply* reply, const QString& server, const std::optional<QString>& pin) {
  // Only a failed handshake whose fingerprint was recorded by track()'s handler counts. The
  // refusal is marked as changed when a pin exists and differs from the presented certificate.
  if (reply->error() != QNetworkReply::SslHandshakeFailedError) return;
  const QString fingerprint = reply->property(refusedProperty).toString();
  if (fingerprint.isEmpty()) return;
  throw CertificateException(RefusedCertificate{server, fingerprint, pin.has_value() && *pin != fingerprint});
}

// Waits for a whole upload or download within its limit and returns the HTTP
// status; failures keep Qt's own text. The caller owns the reply throughout.
QCoro::Task<int> finishTransfer(QNetworkReply* reply, std::chrono::milliseconds limit, QString server,
                                std::optional<QString> pin) {
  // On timeout the reply is aborted before throwing, so the transfer does not continue unseen.
  const bool finished = co_await qCoro(reply).waitForFinished(limit);
  if (!finished) {
    reply->abort();
    throw TransferError(QStringLiteral("Operation timed out"));
  }
  const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (isNetworkLayerError(reply->error()) || !hasUsableStatus(statusAttribute)) {
    throwIfRefused(reply, server, pin);
    throw TransferError(reply->errorString());
  }
  co_return statusAttribute.toInt();
}

}  // namespace

QString normalizeServer(QString typed) {
  const QUrl url(typed.trimmed(), QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  const QString host = url.host().toLower();
  const QString path = url.path();
  const bool wellFormed = url.isValid() && (scheme == QLatin1String("https") || scheme == QLatin1String("http")) &&
                          !host.isEmpty() && url.userInfo().isEmpty() &&
                          (path.isEmpty() || path == QLatin1String("/")) && !url.hasQuery() && !url.hasFragment();
  if (!wellFormed) throw ApiException(texts::badAddress);
  if (scheme == QLatin1String("http") && !trustedLocalHost(host)) throw ApiException(texts::httpsOnly);

  QUrl base;
  base.setScheme(scheme);
  base.setHost(host);
  const int defaultPort = scheme == QLatin1String("https") ? 443 : 80;
  if (url.port() != -1 && url.port() != defaultPort) base.setPort(url.port());
  QString text = base.toString();
  // QUrl writes a bare host with a trailing slash; removing it lets callers append paths that
  // begin with "/".
  if (text.endsWith(QLatin1Char('/'))) text.chop(1);
  return text;
}

// Example: `application/json; charset="utf-8"` has its quotes stripped before the charset is
// looked up. A later charset parameter overrides an earlier one.
QString decodeBody(const QByteArray& bytes, const QByteArray& contentType) {
  const QList<QByteArray> parts = contentType.split(';');
  const QByteArray mediaType = parts.value(0).trimmed().toLower();
  QByteArray charset;
  for (qsizetype i = 1; i < parts.size(); ++i) {
    const QByteArray parameter = parts.at(i).trimmed();
    const qsizetype equals = parameter.indexOf('=');
    if (equals > 0 && parameter.left(equals).trimmed().toLower() == "charset") {
      charset = parameter.mid(equals + 1).trimmed();
      if (charset.size() >= 2 && charset.startsWith('"') && charset.endsWith('"'))
        charset = charset.mid(1, charset.size() - 2);
    }
  }
  if (!charset.isEmpty()) {
    QStringDecoder decoder(charset.constData());
    if (decoder.isValid()) return decoder.decode(bytes);
    // An encoding we cannot read is treated like an unstated one.
    return QString::fromLatin1(bytes);
  }
  if (mediaType == "application/json") return QString::fromUtf8(bytes);
  return QString::fromLatin1(bytes);
}

QByteArray orderedJson(const QList<QPair<QString, QJsonValue>>& members) {
  QByteArray out("{");
  for (qsizetype i = 0; i < members.size(); ++i) {
    if (i) out += ',';
    // Encode key and value through a one-element array so escaping is
    // exactly the JSON writer's.
    QJsonArray pair{members.at(i).first, members.at(i).second};
    QByteArray encoded = QJsonDocument(pair).toJson(QJsonDocument::Compact);
    encoded = encoded.mid(1, encoded.size() - 2);  // "key",value
    // The length of the key alone, with its brackets removed, marks where the key ends. For key
    // "a" and value 1, the pair encodes as `"a",1`, comma is 5−2 = 3, and the output is `"a"` then
    // `:` then `1`.
    const qsizetype comma = QJsonDocument(QJsonArray{members.at(i).first}).toJson(QJsonDocument::Compact).size() - 2;
    out += encoded.left(comma);
    out += ':';
    out += encoded.mid(comma + 1);
  }
  out += '}';
  return out;
}

ChatApi::ChatApi(QString server, QNetworkAccessManager* network, QObject* parent)
    : QObject(parent), m_server(std::move(server)), m_network(network) {
  // A private server's authority is often named only in these variables.
  // Reading them means parsing every certificate they name (a whole system
  // folder on many machines), which plain HTTP on a local network never needs.
  if (m_server.startsWith(QLatin1String("https:"), Qt::CaseInsensitive)) trustEnvironmentAuthorities();
}

// Aborts whatever is still running so no reply outlives its session.
ChatApi::~ChatApi() { close(); }

// Local clock shifted by the offset learned from the last response that carried serverTime.
qint64 ChatApi::serverNow() const { return nowMs() + m_serverOffset; }

QUrl ChatApi::uri(const QString& path) const { return QUrl(m_server + path); }

QHash<QByteArray, QByteArray> ChatApi::headers() const {
  QHash<QByteArray, QByteArray> map;
  if (m_token) map.insert("Authorization", "Bearer " + m_token->toUtf8());
  return map;
}

// Finished or deleted replies are pruned before each addition, so the list does not grow. The pin
// is copied here, so changing it later does not affect a handshake that is already under way.
QNetworkReply* ChatApi::track(QNetworkReply* reply) {
  m_inFlight.removeIf([](const QPointer<QNetworkReply>& p) { return p.isNull() || p->isFinished(); });
  m_inFlight.append(reply);
  // Trust in one certificate covers that certificate's complaints and
  // nothing else; any other refusal is kept for the person to see.
  const std::optional<QString> pin = m_pin;
  connect(reply, &QNetworkReply::sslErrors, reply, [reply, pin](const QList<QSslError>& errors) {
    if (pin && pinCovers(errors, *pin)) {
      reply->ignoreSslErrors(errors);
      return;
    }
    const QSslCertificate refused = certificateRefusedBy(errors, reply->sslConfiguration().peerCertificate());
    if (!refused.isNull()) reply->setProperty(refusedProperty, certificateFingerprint(refused));
  });
  return reply;
}

void ChatApi::throwIfRefused(QNetworkReply* reply) const { hollowmere::throwIfRefused(reply, m_server, m_pin); }

// Runs only after a usable response, so the handshake succeeded. A peer other than the pinned one
// can only have passed on the system's own trust.
void ChatApi::retirePinIfSystemTrusted(QNetworkReply* reply) {
  if (!m_pin) return;
  // A handshake that passed without the pin's help on another certificate
  // means the system vouches for the server now.
  const QSslCertificate peer = reply->sslConfiguration().peerCertificate();
  if (peer.isNull() || certificateFingerprint(peer) == *m_pin) return;
  m_pin.reset();
  emit pinRetired();
}

// The list is copied and cleared first, so code run by abort() through the reply's signals never
// changes the list being walked. Later calls fail at once because m_closed is set.
void ChatApi::close() {
  m_closed = true;
  const auto inFlight = m_inFlight;
  m_inFlight.clear();
  for (const auto& reply : inFlight)
    if (reply && !reply->isFinished()) reply->abort();
}

// Examples: an empty body becomes "[]" and is refused. A 404 whose body is {"error":"x"} throws
// "x" with status 404. A 500 without such a member throws requestFailed.
QJsonValue ChatApi::decode(int status, const QString& text) {
  // Wrapping in a list lets the parser accept a scalar answer as well, and
  // turns an empty body into an empty list that we refuse below.
  QJsonParseError error{};
  const QString wrapped = QLatin1Char('[') + text + QLatin1Char(']');
  const QJsonDocument document = QJsonDocument::fromJson(wrapped.toUtf8(), &error);
  if (error.error != QJsonParseError::NoError || !document.isArray() || document.array().size() != 1)
    throw ApiException(texts::unexpectedResponse, status);
  const QJsonValue value = document.array().at(0);
  if (status >= 200 && status < 300) return value;
  const QJsonValue message = value.toObject().value(QStringLiteral("error"));
  if (value.isObject() && message.isString()) throw ApiException(message.toString(), status);
  throw ApiException(texts::requestFailed, status);
}

QCoro::Task<QJsonValue> ChatApi::request(QString path, QString method, std::optional<QJsonObject> body) {
  std::optional<QByteArray> encoded;
  if (body) encoded = QJsonDocument(*body).toJson(QJsonDocument::Compact);
  QJsonValue result = co_await requestRaw(std::move(path), std::move(method), std::move(encoded));
  co_return result;
}

// self tracks whether this object still exists after the await; every member access after it goes
// through self.
QCoro::Task<QJsonValue> ChatApi::requestRaw(QString path, QString method, std::optional<QByteArray> body) {
  QPointer<ChatApi> self(this);
  if (m_closed || !m_network) throw ApiException(texts::couldNotConnect);

  const qint64 start = nowMs();
  QNetworkRequest request = sessionRequest(uri(path), headers());
  request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
  const QByteArray verb = method.toLatin1();
  QNetworkReply* raw =
      body ? m_network->sendCustomRequest(request, verb, *body) : m_network->sendCustomRequest(request, verb);
  std::unique_ptr<QNetworkReply, LaterDeleter> reply(track(raw));

  // The limit covers the exchange up to the response head; once the head
  // is in, the body may take as long as it needs.
  auto timedOut = std::make_shared<bool>(false);
  QTimer headLimit;
  headLimit.setSingleShot(true);
  // The timer only aborts the reply; the flag tells the code after the wait that the abort was a
  // timeout and not some other failure.
  QObject::connect(&headLimit, &QTimer::timeout, raw, [raw, timedOut] {
    *timedOut = true;
    raw->abort();
  });
  // Once the response head arrives the timer stops, so a slow body is never cut off.
  QObject::connect(raw, &QNetworkReply::metaDataChanged, &headLimit, &QTimer::stop);
  headLimit.start(m_requestLimitMs);
  const std::chrono::milliseconds noLimit(-1);
  co_await qCoro(raw).waitForFinished(noLimit);
  headLimit.stop();

  const QVariant statusAttribute = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  const QNetworkReply::NetworkError networkError = raw->error();
  // Checked before the error classification, because an aborted reply would otherwise be reported
  // as a connection failure.
  if (*timedOut) throw ApiException(texts::tooSlow);
  if (isNetworkLayerError(networkError) || !hasUsableStatus(statusAttribute)) {
    if (self) self->throwIfRefused(raw);
    if (isSocketError(networkError)) throw ApiException(texts::unreachable);
    throw ApiException(texts::couldNotConnect);
  }
  const int status = statusAttribute.toInt();
  const QString text = decodeBody(raw->readAll(), raw->rawHeader("Content-Type"));
  if (self) self->retirePinIfSystemTrusted(raw);
  QJsonValue result = decode(status, text);
  // Example: sent at 1000, answered at 1200, serverTime 5000 gives an offset of 5000−1100 = 3900.
  if (self && result.isObject()) {
    if (const auto serverTime = integerMember(result.toObject(), QStringLiteral("serverTime")))
      self->m_serverOffset = offsetFrom(*serverTime, start, nowMs());
  }
  co_return result;
}

QCoro::Task<QJsonObject> ChatApi::upload(QString path, QString filePath, bool audio, QVariantMap fields,
                                         std::optional<QString> name) {
  if (m_closed || !m_network) throw ApiException(texts::couldNotConnect);

  auto* multiPart = new QHttpMultiPart(QHttpMultiPart::FormDataType);
  std::unique_ptr<QHttpMultiPart, LaterDeleter> ownsParts(multiPart);
  // Field names pass through the same escaping as file names because they sit inside a quoted
  // header parameter.
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    QHttpPart part;
    part.setHeader(QNetworkRequest::ContentDispositionHeader,
                   QStringLiteral("form-data; name=\"%1\"").arg(quotedFileName(it.key())));
    part.setBody(it.value().toString().toUtf8());
    multiPart->append(part);
  }
  // Parented to the multipart so it is freed with it, including when opening fails and ownsParts
  // discards the multipart.
  auto* file = new QFile(filePath, multiPart);
  if (!file->open(QIODevice::ReadOnly)) throw TransferError(file->errorString());
  const QString fileName = name ? *name : QFileInfo(filePath).fileName();
  QHttpPart filePart;
  filePart.setHeader(QNetworkRequest::ContentDispositionHeader,
                     QStringLiteral("form-data; name=\"file\"; filename=\"%1\"").arg(quotedFileName(fileName)));
  filePart.setHeader(QNetworkRequest::ContentTypeHeader,
                     audio ? QByteArrayLiteral("audio/wav") : QByteArrayLiteral("application/octet-stream"));
  filePart.setBodyDevice(file);
  multiPart->append(filePart);

  const QNetworkRequest request = sessionRequest(uri(path), headers());
  std::unique_ptr<QNetworkReply, LaterDeleter> reply(track(m_network->post(request, multiPart)));
  // From here the reply owns the multipart. Releasing ownsParts prevents a second, early deletion
  // while the body is still being sent.
  multiPart->setParent(reply.get());
  (void)ownsParts.release();

  const std::chrono::milliseconds uploadLimit(m_uploadLimitMs);
  const int status = co_await finishTransfer(reply.get(), uploadLimit, m_server, m_pin);
  const QJsonValue value = decode(status, decodeBody(reply->readAll(), reply->rawHeader("Content-Type")));
  // A 2xx body that is valid JSON but not an object is still refused.
  if (!value.isObject()) throw ApiException(texts::unexpectedResponse, status);
  co_return value.toObject();
}

// fileId is appended to the path as given.
QCoro::Task<QByteArray> ChatApi::fileBytes(QString fileId) {
  if (m_closed || !m_network) throw ApiException(texts::couldNotConnect);
  const QNetworkRequest request = sessionRequest(uri(QStringLiteral("/api/files/") + fileId), headers());
  std::unique_ptr<QNetworkReply, LaterDeleter> reply(track(m_network->get(request)));

  const std::chrono::milliseconds downloadLimit(m_downloadLimitMs);
  const int status = co_await finishTransfer(reply.get(), downloadLimit, m_server, m_pin);
  QByteArray bytes = reply->readAll();
  // decode is used here only for its throwing: a non-2xx status throws the server's message, while
  // another 2xx status still returns the bytes.
  if (status != 200) decode(status, decodeBody(bytes, reply->rawHeader("Content-Type")));
  co_return bytes;
}

}  // namespace hollowmere
