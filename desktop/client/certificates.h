#pragma once

#include <QList>
#include <QSslCertificate>
#include <QSslError>
#include <QString>

namespace hollowmere {

// The authorities named by SSL_CERT_FILE (one PEM file) and SSL_CERT_DIR
// (folders separated by ':'): every certificate that could be read, once each.
QList<QSslCertificate> environmentAuthorities();

// Adds those authorities to the ones every connection of this process trusts,
// beside the system's; a call that finds the variables unchanged does nothing.
void trustEnvironmentAuthorities();

// SHA-256 over the certificate's DER form, in the form people compare:
// upper-case hex pairs joined by ':'.
QString certificateFingerprint(const QSslCertificate& certificate);

// The certificate a refused handshake was about: the server's own one.
QSslCertificate certificateRefusedBy(const QList<QSslError>& errors, const QSslCertificate& peer);

// Whether a person's trust in the certificate with this fingerprint covers
// every complaint of a handshake: each one is about that very certificate.
bool pinCovers(const QList<QSslError>& errors, const QString& fingerprint);

}  // namespace hollowmere
