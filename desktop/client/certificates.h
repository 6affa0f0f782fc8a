#pragma once

#include <QList>
#include <QSslCertificate>
#include <QString>

namespace hollowmere {

// The authorities named by SSL_CERT_FILE (one PEM file) and SSL_CERT_DIR
// (folders separated by ':'): every certificate that could be read, once each.
QList<QSslCertificate> environmentAuthorities();

// Adds those authorities to the ones every connection of this process trusts,
// beside the system's; a call that finds the variables unchanged does nothing.
void trustEnvironmentAuthorities();

}  // namespace hollowmere
