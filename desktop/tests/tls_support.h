#pragma once

// Throw-away certificates for 127.0.0.1, made with openssl in a temporary
// folder that goes with the object: self-signed ones, and a private authority
// with a certificate it signed.

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace hollowmere::test {

class TestCertificates {
 public:
  // Holds only the two paths; nothing guarantees the files were written, so check ok() before
  // handing them to a server.
  struct Pair {
    QString certificate;  // PEM file
    QString key;          // PEM file
  };

  QString folder() const { return m_dir.path(); }

  // A self-signed certificate named NAME (its files are NAME.pem and NAME.key).
  Pair selfSigned(const QString& name) {
    // The paths are fixed by the name, so calling again with the same name overwrites both files
    // with a new key and certificate.
    const Pair pair = files(name);
    // When m_ok is already false, the openssl call is skipped and the returned paths may name
    // files that were never written; the IP subject alternative name is what lets a client match
    // the address 127.0.0.1.
    m_ok =
        m_ok &&
        openssl({QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                 QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                 QStringLiteral("-keyout"), pair.key, QStringLiteral("-out"), pair.certificate, QStringLiteral("-days"),
                 QStringLiteral("30"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"),
                 QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:127.0.0.1")});
    return pair;
  }

  // The private authority (made once) and a server certificate NAME it signed.
  Pair signedByAuthority(const QString& name) {
    // Creating or reusing the authority first makes its key and certificate exist before the
    // signing step below reads them.
    const Pair ca = authority();
    const Pair pair = files(name);
    const QString request = m_dir.filePath(name + QStringLiteral(".csr"));
    const QString extensions = m_dir.filePath(name + QStringLiteral(".ext"));
    // The signing step takes the leaf's extensions from this file, marking it as a non-authority
    // server certificate for 127.0.0.1.
    QFile ext(extensions);
    m_ok = m_ok && ext.open(QIODevice::WriteOnly) &&
           ext.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n") > 0;
    // Closing flushes the text to disk before openssl reads the file.
    ext.close();
    // A fresh key and signing request with the same subject; the request file is an intermediate
    // read only by the next step.
    m_ok = m_ok && openssl({QStringLiteral("req"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                            QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"),
                            QStringLiteral("-nodes"), QStringLiteral("-keyout"), pair.key, QStringLiteral("-out"),
                            request, QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1")});
    // -CAcreateserial creates a serial-number file for the authority when none exists yet, so
    // later signings draw their serial numbers from it.
    m_ok = m_ok && openssl({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), request,
                            QStringLiteral("-CA"), ca.certificate, QStringLiteral("-CAkey"), ca.key,
                            QStringLiteral("-CAcreateserial"), QStringLiteral("-out"), pair.certificate,
                            QStringLiteral("-days"), QStringLiteral("30"), QStringLiteral("-extfile"), extensions});
    return pair;
  }

  Pair authority() {
    const Pair ca = files(QStringLiteral("authority"));
    // Only the certificate file is checked, so the authority is generated once per object and
    // every signed certificate shares it.
    if (QFile::exists(ca.certificate)) return ca;
    // CA:TRUE and keyCertSign mark this certificate as one allowed to sign others, which a
    // verifier checks before accepting a leaf it signed.
    m_ok =
        m_ok &&
        openssl({QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                 QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                 QStringLiteral("-keyout"), ca.key, QStringLiteral("-out"), ca.certificate, QStringLiteral("-days"),
                 QStringLiteral("30"), QStringLiteral("-subj"), QStringLiteral("/CN=Hollowmere Test Authority"),
                 QStringLiteral("-addext"), QStringLiteral("basicConstraints=critical,CA:TRUE"),
                 QStringLiteral("-addext"), QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")});
    return ca;
  }

  // False once any openssl step failed.
  bool ok() const { return m_ok && m_dir.isValid(); }

  // The fingerprint as the client shows it, computed here independently:
  // SHA-256 over the DER form, upper-case pairs joined by ':'.
  static QString fingerprintOf(const QString& pemFile) {
    // A file may hold several certificates; only the first is fingerprinted, and an unreadable or
    // empty file gives an empty string.
    const QList<QSslCertificate> certificates = QSslCertificate::fromPath(pemFile, QSsl::Pem);
    if (certificates.isEmpty()) return {};
    const QByteArray digest = QCryptographicHash::hash(certificates.first().toDer(), QCryptographicHash::Sha256);
    QStringList pairs;
    // Each byte becomes two zero-padded hex digits, so 0x0a gives "0A"; casting to quint8 keeps
    // bytes above 0x7f from formatting as negative numbers. The 32 digest bytes give 32 pairs
    // joined by 31 colons.
    for (const char byte : digest)
      pairs.append(QStringLiteral("%1").arg(quint8(byte), 2, 16, QLatin1Char('0')).toUpper());
    return pairs.join(QLatin1Char(':'));
  }

 private:
  Pair files(const QString& name) const {
    return Pair{m_dir.filePath(name + QStringLiteral(".pem")), m_dir.filePath(name + QStringLiteral(".key"))};
  }
  // Runs one openssl invocation to completion; merged channels put any diagnostics into a single
  // stream for the warning below.
  static bool openssl(const QStringList& arguments) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("openssl"), arguments);
    // A run longer than 60 seconds is killed and counts as a failure; the second wait lets the
    // killed process finish before the QProcess is destroyed.
    if (!process.waitForFinished(60000)) {
      process.kill();
      process.waitForFinished();
      return false;
    }
    // Output is printed only for a nonzero exit code; a crash is still rejected by the exit-status
    // check below.
    if (process.exitCode() != 0) qWarning("openssl: %s", process.readAll().constData());
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
  }

  QTemporaryDir m_dir;
  // Starts true and is only ever lowered, so one failed step marks the object as failed for good.
  bool m_ok = true;
};

}  // namespace hollowmere::test
