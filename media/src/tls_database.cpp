/*
 * Decides which HTTPS server certificates a media source accepts. A process-wide map, keyed by the
 * lower-cased "host:port" from serverKey and guarded by pinsMutex, holds the SHA-256 fingerprint
 * pinned for each server through setPinnedCertificate. sourceTlsDatabase copies the pin for a URL,
 * reads the authorities named by SSL_CERT_FILE and SSL_CERT_DIR, and packs both with the backend's
 * default database into a GTlsDatabase subclass. Its verify_chain accepts the pinned certificate
 * outright, otherwise asks the default database and, when that reports an unknown authority, tries
 * the environment's authorities; lookups are forwarded to the default database.
 */
#include "tls_database.h"

#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>

namespace hollowmere::media::detail {

namespace {

// Guards every read and write of pins().
std::mutex pinsMutex;
std::map<std::string, std::string>& pins() {
  // Built on first use and kept for the life of the process; keys come from serverKey, values from
  // plainHex.
  static std::map<std::string, std::string> byServer;
  return byServer;
}

// Lower-case hex without separators, so "AB:CD" and "abcd" compare equal.
std::string plainHex(const std::string& fingerprint) {
  // Any character that is not a hex digit is dropped, spaces and colons included.
  std::string out;
  for (char c : fingerprint)
    if (std::isxdigit(static_cast<unsigned char>(c))) out += char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// SHA-256 of the certificate's DER bytes as lower-case hex, the same form plainHex stores, so the
// two compare directly; empty when the certificate exposes no DER data.
std::string fingerprintOf(GTlsCertificate* certificate) {
  GByteArray* der = nullptr;
  g_object_get(certificate, "certificate", &der, nullptr);
  if (!der) return {};
  gchar* hex = g_compute_checksum_for_data(G_CHECKSUM_SHA256, der->data, der->len);
  std::string out = hex ? hex : "";
  g_free(hex);
  // The property getter handed over a reference to the byte array, released here.
  g_byte_array_unref(der);
  return out;
}

void appendFromFile(GList*& anchors, const std::string& path) {
  // Errors are discarded: an unreadable or non-certificate file yields null, and concatenating
  // null leaves the list as it was; a file holding several certificates adds them all.
  GList* found = g_tls_certificate_list_new_from_file(path.c_str(), nullptr);
  anchors = g_list_concat(anchors, found);
}

// The authorities the environment names, read at each opening so that the
// variables as they are now count.
GList* environmentAnchors() {
  GList* anchors = nullptr;
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) appendFromFile(anchors, file);
  if (const char* dirs = std::getenv("SSL_CERT_DIR"); dirs && *dirs) {
    std::stringstream list(dirs);
    std::string folder;
    // SSL_CERT_DIR is colon-separated: "a::b" reads folders a and b, and folders that cannot be
    // opened are skipped.
    while (std::getline(list, folder, ':')) {
      if (folder.empty()) continue;
      GDir* dir = g_dir_open(folder.c_str(), 0, nullptr);
      if (!dir) continue;
      while (const gchar* name = g_dir_read_name(dir)) {
        gchar* path = g_build_filename(folder.c_str(), name, nullptr);
        // Only regular files directly inside each folder are read; subfolders are not entered.
        if (g_file_test(path, G_FILE_TEST_IS_REGULAR)) appendFromFile(anchors, path);
        g_free(path);
      }
      g_dir_close(dir);
    }
  }
  return anchors;
}

} // namespace

} // namespace hollowmere::media::detail

// The database itself: a GObject subclass of GTlsDatabase. Everything it
// cannot settle itself goes to the system's database.
extern "C" {

typedef struct {
  GTlsDatabase parent;
  gchar* pin;           // plain hex, or null
  GTlsDatabase* system; // the backend's default database, or null
  GList* anchors;       // GTlsCertificate*, owned
} HollowmerePinnedDatabase;

typedef struct {
  GTlsDatabaseClass parent_class;
} HollowmerePinnedDatabaseClass;

// Registers the type and defines hollowmere_pinned_database_parent_class, which finalize chains
// to.
G_DEFINE_TYPE(HollowmerePinnedDatabase, hollowmere_pinned_database, G_TYPE_TLS_DATABASE)

static void hollowmere_pinned_database_finalize(GObject* object) {
  auto* self = reinterpret_cast<HollowmerePinnedDatabase*>(object);
  // Releases what sourceTlsDatabase handed over: the pin copy, the reference to the default
  // database, and each anchor certificate along with the list.
  g_free(self->pin);
  if (self->system) g_object_unref(self->system);
  g_list_free_full(self->anchors, g_object_unref);
  G_OBJECT_CLASS(hollowmere_pinned_database_parent_class)->finalize(object);
}

static GTlsCertificateFlags hollowmere_pinned_database_verify_chain(GTlsDatabase* database, GTlsCertificate* chain,
                                                                    const gchar* purpose, GSocketConnectable* identity,
                                                                    GTlsInteraction* interaction,
                                                                    GTlsDatabaseVerifyFlags flags,
                                                                    GCancellable* cancellable, GError** error) {
  auto* self = reinterpret_cast<HollowmerePinnedDatabase*>(database);
  // The pinned certificate is trusted as itself, whatever it says about its
  // name or issuer: that is what the person compared and chose.
  if (self->pin && hollowmere::media::detail::fingerprintOf(chain) == self->pin) return GTlsCertificateFlags(0);
  // Starting from an unknown authority sends a database that has no default straight to the
  // environment's anchors.
  GTlsCertificateFlags result = G_TLS_CERTIFICATE_UNKNOWN_CA;
  if (self->system) {
    result =
        g_tls_database_verify_chain(self->system, chain, purpose, identity, interaction, flags, cancellable, error);
    // A GError from the default database ends verification with that database's flags.
    if (error && *error) return result;
  }
  // Each anchor is tried as the trusted authority; g_tls_certificate_verify also checks the
  // identity, and its zero result replaces every flag the default database reported. Failures
  // without the unknown-authority bit are returned unchanged.
  if (result & G_TLS_CERTIFICATE_UNKNOWN_CA) {
    for (GList* it = self->anchors; it; it = it->next)
      if (g_tls_certificate_verify(chain, identity, G_TLS_CERTIFICATE(it->data)) == 0) return GTlsCertificateFlags(0);
  }
  return result;
}

static gchar* hollowmere_pinned_database_create_handle(GTlsDatabase* database, GTlsCertificate* certificate) {
  auto* self = reinterpret_cast<HollowmerePinnedDatabase*>(database);
  // Handles and this file's three lookups belong to the default database; without one, null is
  // returned.
  return self->system ? g_tls_database_create_certificate_handle(self->system, certificate) : nullptr;
}

static GTlsCertificate* hollowmere_pinned_database_lookup_handle(GTlsDatabase* database, const gchar* handle,
                                                                 GTlsInteraction* interaction,
                                                                 GTlsDatabaseLookupFlags flags,
                                                                 GCancellable* cancellable, GError** error) {
  auto* self = reinterpret_cast<HollowmerePinnedDatabase*>(database);
  return self->system ? g_tls_database_lookup_certificate_for_handle(self->system, handle, interaction, flags,
                                                                     cancellable, error)
                      : nullptr;
}

static GTlsCertificate* hollowmere_pinned_database_lookup_issuer(GTlsDatabase* database, GTlsCertificate* certificate,
                                                                 GTlsInteraction* interaction,
                                                                 GTlsDatabaseLookupFlags flags,
                                                                 GCancellable* cancellable, GError** error) {
  auto* self = reinterpret_cast<HollowmerePinnedDatabase*>(database);
  return self->system ? g_tls_database_lookup_certificate_issuer(self->system, certificate, interaction, flags,
                                                                 cancellable, error)
                      : nullptr;
}

static GList* hollowmere_pinned_database_lookup_issued_by(GTlsDatabase* database, GByteArray* issuer,
                                                          GTlsInteraction* interaction, GTlsDatabaseLookupFlags flags,
                                                          GCancellable* cancellable, GError** error) {
  auto* self = reinterpret_cast<HollowmerePinnedDatabase*>(database);
  return self->system ? g_tls_database_lookup_certificates_issued_by(self->system, issuer, interaction, flags,
                                                                     cancellable, error)
                      : nullptr;
}

static void hollowmere_pinned_database_class_init(HollowmerePinnedDatabaseClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = hollowmere_pinned_database_finalize;
  GTlsDatabaseClass* database = G_TLS_DATABASE_CLASS(klass);
  // Only these five virtual methods are overridden; the rest keep GTlsDatabase's behaviour.
  database->verify_chain = hollowmere_pinned_database_verify_chain;
  database->create_certificate_handle = hollowmere_pinned_database_create_handle;
  database->lookup_certificate_for_handle = hollowmere_pinned_database_lookup_handle;
  database->lookup_certificate_issuer = hollowmere_pinned_database_lookup_issuer;
  database->lookup_certificates_issued_by = hollowmere_pinned_database_lookup_issued_by;
}

// Nothing to set up: GObject zero-fills the instance, so pin, system and anchors stay null until
// sourceTlsDatabase assigns them.
static void hollowmere_pinned_database_init(HollowmerePinnedDatabase*) {}

} // extern "C"

namespace hollowmere::media::detail {

std::string serverKey(const std::string& url) {
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return {};
  const char* scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  std::string key;
  if (scheme && host && *host) {
    int port = g_uri_get_port(uri);
    if (port < 0) port = g_ascii_strcasecmp(scheme, "https") == 0 ? 443 : 80;
    gchar* hostLower = g_ascii_strdown(host, -1);
    key = std::string(hostLower) + ":" + std::to_string(port);
    g_free(hostLower);
  }
  g_uri_unref(uri);
  return key;
}

void setPinnedCertificate(const std::string& origin, const std::string& sha256) {
  const std::string key = serverKey(origin);
  // An origin without a parseable host is ignored rather than stored under an empty key.
  if (key.empty()) return;
  std::lock_guard lock(pinsMutex);
  // Normalising here makes "AB:CD:…" and "abcd…" set the same pin; a value with no hex digits at
  // all removes the pin.
  const std::string pin = plainHex(sha256);
  if (pin.empty())
    pins().erase(key);
  else
    pins()[key] = pin;
}

GTlsDatabase* sourceTlsDatabase(const std::string& url) {
  // Plain HTTP and other schemes get no database; the prefix is compared case-insensitively.
  if (g_ascii_strncasecmp(url.c_str(), "https:", 6) != 0) return nullptr;
  std::string pin;
  {
    std::lock_guard lock(pinsMutex);
    auto it = pins().find(serverKey(url));
    // The pin is copied out under the lock, so the database keeps its own copy and later changes
    // to the map do not reach it.
    if (it != pins().end()) pin = it->second;
  }
  // The environment is read afresh on each call.
  GList* anchors = environmentAnchors();
  // Neither a pin nor extra authorities: null lets the source use the default database.
  if (pin.empty() && !anchors) return nullptr;
  auto* database = static_cast<HollowmerePinnedDatabase*>(g_object_new(hollowmere_pinned_database_get_type(), nullptr));
  database->pin = pin.empty() ? nullptr : g_strdup(pin.c_str());
  // The backend returns a new reference or null; finalize releases it.
  database->system = g_tls_backend_get_default_database(g_tls_backend_get_default());
  // The anchor list and its certificates now belong to the database.
  database->anchors = anchors;
  return G_TLS_DATABASE(database);
}

} // namespace hollowmere::media::detail
