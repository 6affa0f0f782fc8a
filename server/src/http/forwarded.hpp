#pragma once
// Who a request comes from when a reverse proxy stands in front of the server.
// No Beast here: the tests and main use it without paying for it.
#include <string>
#include <string_view>
#include <vector>

namespace hm {

// An IP address in one text form (an IPv4-mapped IPv6 address as plain IPv4, IPv6 in its
// shortest form, brackets dropped); empty when the text is not an IP address.
std::string canonicalAddress(std::string_view text);

// The address a request is counted and logged by. A connection from one of the trusted
// proxies may name its client in X-Forwarded-For: each proxy appends the address it was
// reached from, so the list is read from the right, past the trusted proxies, to the first
// address that is not one of them. Anything left of that is the client's own say and is
// ignored, as is the header on every other connection. `forwardedFor` holds the header's
// values in the order they came; `trustedProxies` are canonical addresses.
std::string clientAddress(const std::string& peer, const std::vector<std::string>& forwardedFor,
                          const std::vector<std::string>& trustedProxies);

}  // namespace hm
