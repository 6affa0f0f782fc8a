#pragma once

#include <QCoroTask>
#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariantMap>

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

class QNetworkAccessManager;
class QNetworkReply;

namespace hollowmere {

// The one error type of the client's own operations. The text form is the
// sentence alone because views show it unchanged.
class ApiException : public std::exception {
 public:
  explicit ApiException(QString message, std::optional<int> status = std::nullopt);
  const char* what() const noexcept override { return m_what.c_str(); }

  QString message;
  std::optional<int> status;

 private:
  std::string m_what;
};

// A certificate the client would not accept for a server.
struct RefusedCertificate {
  QString server;       // the normalised address it was shown for
  QString fingerprint;  // SHA-256, as people compare it
  // The person had trusted another certificate for this server.
  bool changed = false;
};

// The handshake ended on a certificate this computer does not trust. The
// message says so; the certificate is kept so the person can decide on it.
class CertificateException : public ApiException {
 public:
  explicit CertificateException(RefusedCertificate refused);
  RefusedCertificate refused;
};

// The refused certificate of a failure, when that is what it was.
std::optional<RefusedCertificate> refusedCertificateOf(const std::exception_ptr& error);

// A failure of an upload or download that is not an answer of the server:
// those keep the network layer's own text.
class TransferError : public std::runtime_error {
 public:
  explicit TransferError(const QString& text) : std::runtime_error(text.toStdString()) {}
};

namespace texts {
inline const QString tooSlow = QStringLiteral("The server took too long to respond. Check your connection.");
inline const QString unreachable = QStringLiteral("Cannot reach the server. Check its address and your connection.");
inline const QString couldNotConnect = QStringLiteral("Could not connect to your server.");
inline const QString unexpectedResponse = QStringLiteral("The server returned an unexpected response.");
inline const QString requestFailed = QStringLiteral("Request failed.");
inline const QString exampleServer = QStringLiteral("https://chat.example.com");
inline const QString badAddress = QStringLiteral("Enter a server address such as ") + exampleServer;
inline const QString httpsOnly =
    QStringLiteral("Use HTTPS for an internet server. HTTP is allowed only on a trusted local network.");
inline const QString certificateUntrusted = QStringLiteral(
    "This computer does not trust your server’s certificate. Compare its fingerprint below with the one on your "
    "server, and trust it only if they match.");
inline const QString certificateChanged = QStringLiteral(
    "Your server showed a different certificate from the one you trusted, so the connection was refused. If you did "
    "not replace the certificate yourself, someone may be listening in. If you did, compare the new fingerprint below "
    "with your server’s before trusting it.");
}  // namespace texts

// Validates a typed server address and returns its base form
// (scheme://host[:port], no trailing slash). Throws ApiException.
QString normalizeServer(QString typed);

// The text form of any failure, as people see it.
QString errorText(const std::exception_ptr& error);
// The HTTP status of an ApiException; none for any other failure.
std::optional<int> statusOf(const std::exception_ptr& error);

// Decodes a response body by its Content-Type: JSON without a charset is
// UTF-8, a stated charset is honoured, anything else is Latin-1.
QString decodeBody(const QByteArray& bytes, const QByteArray& contentType);

// Wire JSON with its members in the given order (the server sees the order we
// write, which a QJsonObject would sort away).
QByteArray orderedJson(const QList<QPair<QString, QJsonValue>>& members);

// The one door to the workspace server for one signed-in session. It borrows
// the application's network manager; close() aborts whatever is still in flight.
class ChatApi : public QObject {
  Q_OBJECT
 public:
  ChatApi(QString server, QNetworkAccessManager* network, QObject* parent = nullptr);
  ~ChatApi() override;

  QString server() const { return m_server; }
  // The fingerprint of the one certificate the person trusted for this server
  // beyond what the system trusts; none when the system's trust is all.
  std::optional<QString> pinnedCertificate() const { return m_pin; }
  void setPinnedCertificate(std::optional<QString> fingerprint) { m_pin = std::move(fingerprint); }
  std::optional<QString> token() const { return m_token; }
  void setToken(std::optional<QString> token) { m_token = std::move(token); }
  qint64 serverOffset() const { return m_serverOffset; }
  qint64 serverNow() const;
  bool isClosed() const { return m_closed; }

  QUrl uri(const QString& path) const;
  QHash<QByteArray, QByteArray> headers() const;

  QCoro::Task<QJsonValue> request(QString path, QString method = QStringLiteral("GET"),
                                  std::optional<QJsonObject> body = std::nullopt);
  // The same exchange with a body already encoded as JSON text.
  QCoro::Task<QJsonValue> requestRaw(QString path, QString method, std::optional<QByteArray> body);
  QCoro::Task<QJsonObject> upload(QString path, QString filePath, bool audio = false, QVariantMap fields = {},
                                  std::optional<QString> name = std::nullopt);
  QCoro::Task<QByteArray> fileBytes(QString fileId);

  // The response rule shared by every transfer: throws ApiException.
  static QJsonValue decode(int status, const QString& text);
  // serverTime − midpoint of the exchange.
  static qint64 offsetFrom(qint64 serverTime, qint64 start, qint64 end) { return serverTime - (start + end) / 2; }

  void close();

 signals:
  // The server answered with a certificate the system trusts on its own, so
  // the person's pin was dropped.
  void pinRetired();

 private:
  friend struct ChatApiTestAccess;
  // Limits of the three transfers, in milliseconds; tests shorten them.
  int m_requestLimitMs = 20000;
  int m_uploadLimitMs = 600000;
  int m_downloadLimitMs = 300000;

  // Registers a reply for close() and applies the pinned certificate to its handshake.
  QNetworkReply* track(QNetworkReply* reply);
  // Throws CertificateException when the reply ended on a refused certificate.
  void throwIfRefused(QNetworkReply* reply) const;
  void retirePinIfSystemTrusted(QNetworkReply* reply);

  QString m_server;
  std::optional<QString> m_token;
  std::optional<QString> m_pin;
  qint64 m_serverOffset = 0;
  QPointer<QNetworkAccessManager> m_network;
  QList<QPointer<QNetworkReply>> m_inFlight;
  bool m_closed = false;
};

}  // namespace hollowmere
