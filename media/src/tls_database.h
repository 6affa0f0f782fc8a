// What an HTTPS source of the player trusts: the system's authorities, those
// named by SSL_CERT_FILE and SSL_CERT_DIR, and the one certificate a person
// chose to trust for that source's server.
#pragma once

#include <gio/gio.h>

#include <string>

namespace hollowmere::media::detail {

// Records (or, with an empty fingerprint, withdraws) the certificate trusted
// for the server at `origin`.
void setPinnedCertificate(const std::string& origin, const std::string& sha256);

// A database for a source that reads `url`, or null when the system's own
// default serves (no pin for its server, no authorities from the environment,
// or not HTTPS at all). The caller owns the result.
GTlsDatabase* sourceTlsDatabase(const std::string& url);

// "host:port" of an http(s) address with the scheme's port filled in; empty
// when the address does not parse.
std::string serverKey(const std::string& url);

} // namespace hollowmere::media::detail
