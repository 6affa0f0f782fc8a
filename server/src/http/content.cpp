/*
 * Provides the header values a file download needs. contentTypeFor looks up the lowercased
 * extension in a fixed table and falls back to application/octet-stream. attachmentDisposition
 * builds an ASCII filename alongside a percent-encoded UTF-8 filename*. parseRange reduces a Range
 * header to the whole file, one inclusive byte span, or unsatisfiable.
 */
#include "http/content.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>

namespace hm {

std::string contentTypeFor(std::string_view fileName) {
  static const std::map<std::string, std::string> types = {
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"bmp", "image/bmp"},
      {"heic", "image/heic"},
      {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},
      {"pdf", "application/pdf"},
      {"txt", "text/plain; charset=utf-8"},
      {"md", "text/markdown; charset=utf-8"},
      {"csv", "text/csv; charset=utf-8"},
      {"json", "application/json"},
      {"zip", "application/zip"},
      {"gz", "application/gzip"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
      {"mov", "video/quicktime"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"ogg", "audio/ogg"},
      {"m4a", "audio/mp4"},
      {"opus", "audio/ogg"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
  };
  // Only the text after the last dot counts, so "a.tar.gz" is gzip. A name with no dot, or one
  // ending in a dot, is octet-stream.
  const auto dot = fileName.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(fileName.substr(dot + 1));
  for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

std::string attachmentDisposition(std::string_view fileName) {
  std::string fallback;
  std::string encoded;
  static const char* hex = "0123456789ABCDEF";
  for (char ch : fileName) {
    const auto c = static_cast<unsigned char>(ch);
    // RFC 5987 attr-char
    if (std::isalnum(c) || std::string_view("!#$&+-.^_`|~").find(char(c)) != std::string_view::npos) {
      encoded += char(c);
    } else {
      encoded += '%';
      encoded += hex[c >> 4];
      encoded += hex[c & 15];
    }
    // The quoted fallback swaps control, non-ASCII, quote, backslash and percent bytes for
    // underscores, so "é.txt" falls back to "__.txt".
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\' || c == '%') fallback += '_';
    else fallback += char(c);
  }
  if (fallback.empty()) fallback = "file";
  return "attachment; filename=\"" + fallback + "\"; filename*=UTF-8''" + encoded;
}

ByteRange parseRange(std::string_view header, std::uint64_t size) {
  ByteRange whole;
  // For an empty file whole.last is 0 even though no byte exists; writeFile computes the length
  // from the size instead, so it sends 0 bytes.
  whole.last = size ? size - 1 : 0;
  auto trimmed = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  header = trimmed(header);
  if (header.substr(0, 6) != "bytes=") return whole;
  std::string_view set = trimmed(header.substr(6));
  // A list of ranges is not served piece by piece; the whole file is sent instead.
  if (set.find(',') != std::string_view::npos) return whole;
  const auto dash = set.find('-');
  if (dash == std::string_view::npos) return whole;
  const std::string_view a = trimmed(set.substr(0, dash));
  const std::string_view b = trimmed(set.substr(dash + 1));
  auto number = [](std::string_view s, std::uint64_t& out) {
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
  };
  ByteRange r;
  r.kind = ByteRange::Partial;
  // For a 1000-byte file, bytes=-500 gives 500..999 and bytes=-5000 is clamped to 0..999.
  // bytes=-0, or any suffix of an empty file, is unsatisfiable.
  if (a.empty()) {  // suffix: the last N bytes
    std::uint64_t n = 0;
    if (!number(b, n)) return whole;
    if (n == 0 || size == 0) return ByteRange{ByteRange::Unsatisfiable, 0, 0};
    n = std::min(n, size);
    r.first = size - n;
    r.last = size - 1;
    return r;
  }
  std::uint64_t first = 0;
  if (!number(a, first)) return whole;
  std::uint64_t last = size ? size - 1 : 0;
  if (!b.empty()) {
    // An end before the start is treated as an unparsable header and yields the whole file. An end
    // past the file is clamped: bytes=900-5000 of a 1000-byte file gives 900..999.
    if (!number(b, last) || last < first) return whole;
    last = std::min(last, size ? size - 1 : 0);
  }
  // A start at or past the end is unsatisfiable, and this includes every open-ended range on an
  // empty file.
  if (first >= size) return ByteRange{ByteRange::Unsatisfiable, 0, 0};
  r.first = first;
  r.last = last;
  return r;
}

}  // namespace hm
