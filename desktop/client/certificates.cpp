#include "certificates.h"

#include "../platform/environment.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QSslConfiguration>

namespace hollowmere {

namespace {

void addOnce(QList<QSslCertificate>& into, QSet<QByteArray>& seen, const QList<QSslCertificate>& found) {
  for (const auto& certificate : found) {
    const QByteArray der = certificate.toDer();
    if (certificate.isNull() || seen.contains(der)) continue;
    seen.insert(der);
    into.append(certificate);
  }
}

}  // namespace

QList<QSslCertificate> environmentAuthorities() {
  QList<QSslCertificate> found;
  QSet<QByteArray> seen;
  const QString file = environmentValue("SSL_CERT_FILE");
  if (!file.isEmpty()) addOnce(found, seen, QSslCertificate::fromPath(file, QSsl::Pem));
  // A folder as OpenSSL keeps it holds its certificates under hashed names
  // that link to the real files; reading every file finds each one.
  const QStringList folders = environmentValue("SSL_CERT_DIR").split(QLatin1Char(':'), Qt::SkipEmptyParts);
  for (const QString& folder : folders) {
    const QFileInfoList entries = QDir(folder).entryInfoList(QDir::Files | QDir::Readable, QDir::Name);
    for (const QFileInfo& entry : entries)
      addOnce(found, seen, QSslCertificate::fromPath(entry.absoluteFilePath(), QSsl::Pem));
  }
  return found;
}

void trustEnvironmentAuthorities() {
  // Read again whenever the variables change, so a process that sets them
  // after its first connection is still heard.
  static QString applied;
  const QString named = environmentValue("SSL_CERT_FILE") + QLatin1Char('\n') + environmentValue("SSL_CERT_DIR");
  if (named == applied) return;
  const bool first = applied.isNull();
  applied = named;
  const QList<QSslCertificate> extra = environmentAuthorities();
  if (first && extra.isEmpty()) return;
  // Setting any list ends the system's on-demand loading, so the system's
  // own authorities are named here too.
  QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
  configuration.setCaCertificates(QSslConfiguration::systemCaCertificates() + extra);
  QSslConfiguration::setDefaultConfiguration(configuration);
}

QString certificateFingerprint(const QSslCertificate& certificate) {
  return QString::fromLatin1(certificate.digest(QCryptographicHash::Sha256).toHex(':').toUpper());
}

QSslCertificate certificateRefusedBy(const QList<QSslError>& errors, const QSslCertificate& peer) {
  if (!peer.isNull()) return peer;
  for (const auto& error : errors)
    if (!error.certificate().isNull()) return error.certificate();
  return QSslCertificate();
}

bool pinCovers(const QList<QSslError>& errors, const QString& fingerprint) {
  if (fingerprint.isEmpty() || errors.isEmpty()) return false;
  for (const auto& error : errors)
    if (error.certificate().isNull() || certificateFingerprint(error.certificate()) != fingerprint) return false;
  return true;
}

}  // namespace hollowmere
