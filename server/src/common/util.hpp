#pragma once
// Small helpers shared by every server module: time, randomness, text checks.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace hm {

// Milliseconds since the Unix epoch (UTC).
std::int64_t nowMs();
// The current UTC time as 20261216T213800Z: for file names that sort like the time.
std::string utcStamp();

// Random bytes from libsodium; sodium_init() must have run (see initCrypto).
void initCrypto();
std::string randomBytes(std::size_t n);

// A random identifier: 128 bits as 26 lowercase base32 characters.
std::string randomId();
// A random token for bearer authentication: 256 bits, base64url without padding.
std::string randomToken();
// A code people type (setup and invitation codes): 80 bits as XXXX-XXXX-XXXX-XXXX.
std::string randomCode();
// Uppercases and strips separators so a code typed with or without dashes compares equal.
std::string normalizeCode(std::string_view code);

// BLAKE2b-256 of the text, hex encoded: how tokens and codes are stored.
std::string secretHash(std::string_view secret);

// Number of Unicode code points; invalid UTF-8 returns -1.
long utf8Length(std::string_view s);
bool isUuid(std::string_view s);
bool isBlank(std::string_view s);
std::string trim(std::string_view s);
std::string toLowerAscii(std::string_view s);

// The group a client address is limited as: an IPv4 address alone (an IPv4-mapped
// IPv6 address counts as its IPv4 address), an IPv6 address by its /64, since one
// machine is routinely handed a whole /64. Text that is no address is its own group.
std::string addressGroup(std::string_view address);

// Flushes a file or folder to disk, so that a rename after it survives a power cut.
// Throws when the disk refuses.
void syncToDisk(const std::filesystem::path& path, bool directory);

}  // namespace hm
