/*
 * Implements the shared helpers, using libsodium for randomness and hashing and POSIX calls for
 * address parsing and disk syncs. Identifiers and typed codes share one bit-packing base32
 * encoder, each with its own alphabet. normalizeCode turns a code from randomCode back into its
 * bare 16 characters for comparison. The text helpers work on bytes and treat only ASCII
 * whitespace and ASCII letters specially.
 */
#include "common/util.hpp"

#include <sodium.h>

#include <fcntl.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace hm {

std::int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string utcStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
  return text;
}

void initCrypto() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
}

std::string randomBytes(std::size_t n) {
  std::string out(n, '\0');
  randombytes_buf(out.data(), n);
  return out;
}

namespace {
// Input bits collect in buffer and leave five at a time from the top, and any leftover bits are
// shifted left to fill one last character. For example, 16 bytes make 128 bits, which give 25 full
// characters with 3 bits left over, so 26 characters in all; 10 bytes make 80 bits, exactly 16
// characters. High bits lost as buffer shifts do not matter, since each read masks to 5 of at most
// 12 live bits.
std::string base32(std::string_view bytes, const char* alphabet) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out += alphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += alphabet[(buffer << (5 - bits)) & 31];
  return out;
}
// Crockford's alphabet: no I, L, O or U, so codes read aloud or copied by hand survive.
constexpr const char* kCodeAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr const char* kIdAlphabet = "0123456789abcdefghjkmnpqrstvwxyz";
}  // namespace

std::string randomId() { return base32(randomBytes(16), kIdAlphabet); }

std::string randomToken() {
  const std::string raw = randomBytes(32);
  std::string out(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  // The encoded length includes room for a terminating NUL, so the string is cut at that NUL; 32
  // bytes give 43 characters.
  out.resize(out.find('\0'));
  return out;
}

std::string randomCode() {
  const std::string raw = base32(randomBytes(10), kCodeAlphabet);  // exactly 16 characters
  return raw.substr(0, 4) + "-" + raw.substr(4, 4) + "-" + raw.substr(8, 4) + "-" + raw.substr(12, 4);
}

std::string normalizeCode(std::string_view code) {
  std::string out;
  for (char c : code) {
    if (c == '-' || c == ' ' || c == '\t') continue;
    // Subtracting 32 uppercases ASCII letters. Every other byte passes through unchanged.
    c = (c >= 'a' && c <= 'z') ? char(c - 32) : c;
    // Crockford decoding: the letters people confuse with digits mean those digits.
    if (c == 'O') c = '0';
    if (c == 'I' || c == 'L') c = '1';
    out += c;
  }
  return out;
}

std::string secretHash(std::string_view secret) {
  unsigned char digest[32];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(secret.data()), secret.size(),
                     nullptr, 0);
  char hex[65];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

long utf8Length(std::string_view s) {
  long count = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the sequence length: 110xxxxx means two bytes, 1110xxxx
    // three, 11110xxx four. A stray continuation byte, or a sequence that runs past the end,
    // returns -1.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return -1;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return -1;
    i += len;
    ++count;
  }
  return count;
}

bool isUuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // Dashes are required at offsets 8, 13, 18 and 23, which is the 8-4-4-4-12 layout; every other
    // position must be a hex digit in either case.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

bool isBlank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  return true;
}

std::string trim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  return out;
}

std::string addressGroup(std::string_view address) {
  const std::string text(address);
  in_addr v4{};
  // IPv4 text is returned exactly as given.
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return text;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return text;
  const unsigned char* b = v6.s6_addr;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  char out[INET6_ADDRSTRLEN];
  // An address whose first 12 bytes match the IPv4-mapped prefix is grouped under its IPv4 text,
  // so it shares a limit with the plain IPv4 form.
  if (std::equal(b, b + 12, kMapped)) {
    std::memcpy(&v4, b + 12, 4);
    inet_ntop(AF_INET, &v4, out, sizeof out);
    return out;
  }
  // Zeroing the low 8 bytes keeps the /64 prefix. For example, 2001:db8:1:2:aa::1 becomes
  // 2001:db8:1:2::/64.
  std::memset(v6.s6_addr + 8, 0, 8);
  inet_ntop(AF_INET6, &v6, out, sizeof out);
  return std::string(out) + "/64";
}

void syncToDisk(const std::filesystem::path& path, bool directory) {
  const int fd = ::open(path.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path.string() + ": " + std::strerror(errno));
  const int rc = ::fsync(fd);
  // errno is saved before close, which may overwrite it.
  const int error = errno;
  ::close(fd);
  if (rc != 0) throw std::runtime_error("cannot write " + path.string() + " to disk: " + std::strerror(error));
}

}  // namespace hm
