/*
 * Works out which address a request is counted and logged by. canonicalAddress gives every IP
 * address one text form, so that a peer or hop spelled in any valid way compares equal to an entry
 * in the trusted proxy list. clientAddress runs each X-Forwarded-For hop, read from the right,
 * through canonicalAddress.
 */
#include "http/forwarded.hpp"

#include "common/util.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace hm {

std::string canonicalAddress(std::string_view text) {
  // "[::1]" becomes "::1"; "[]" is only two characters, so it is kept as it is and then fails to
  // parse.
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return {};
  const std::string copy(text);
  char out[INET6_ADDRSTRLEN];
  in_addr v4{};
  if (inet_pton(AF_INET, copy.c_str(), &v4) == 1) return inet_ntop(AF_INET, &v4, out, sizeof out);
  in6_addr v6{};
  if (inet_pton(AF_INET6, copy.c_str(), &v6) != 1) return {};
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(v6.s6_addr, v6.s6_addr + 12, kMapped)) {
    std::memcpy(&v4, v6.s6_addr + 12, 4);
    return inet_ntop(AF_INET, &v4, out, sizeof out);
  }
  return inet_ntop(AF_INET6, &v6, out, sizeof out);
}

std::string clientAddress(const std::string& peer, const std::vector<std::string>& forwardedFor,
                          const std::vector<std::string>& trustedProxies) {
  auto trusted = [&](const std::string& address) {
    return std::find(trustedProxies.begin(), trustedProxies.end(), address) != trustedProxies.end();
  };
  // On a peer that is not a trusted proxy the header values are not even split.
  if (!trusted(peer)) return peer;
  std::vector<std::string_view> hops;
  for (const auto& value : forwardedFor) {
    std::size_t start = 0;
    // The "<=" also yields an empty hop for an empty value or a trailing comma: "a,,b" gives "a",
    // "" and "b", and the empty hop ends the walk below.
    while (start <= value.size()) {
      std::size_t end = value.find(',', start);
      if (end == std::string::npos) end = value.size();
      hops.push_back(std::string_view(value).substr(start, end - start));
      start = end + 1;
    }
  }
  std::string nearest = peer;
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    const std::string address = canonicalAddress(trim(*it));
    // A hop that is not an address cannot be followed further: the proxy that wrote it
    // is the last one known.
    if (address.empty()) return nearest;
    if (!trusted(address)) return address;
    nearest = address;
  }
  return nearest;
}

}  // namespace hm
