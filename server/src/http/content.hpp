#pragma once
// Pure helpers for file answers: content types, Content-Disposition and byte ranges.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hm {

std::string contentTypeFor(std::string_view fileName);

// attachment; filename="ascii fallback"; filename*=UTF-8''percent-encoded
std::string attachmentDisposition(std::string_view fileName);

struct ByteRange {
  enum Kind { Whole, Partial, Unsatisfiable } kind = Whole;
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};
// One "bytes=" range of a file of the given size. Several ranges, or a header
// that does not parse, are answered with the whole file, as RFC 9110 allows.
ByteRange parseRange(std::string_view header, std::uint64_t size);

}  // namespace hm
