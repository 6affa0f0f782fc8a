// The recorder's answer as it must look from outside a one-to-one NAT, where the
// server's public address is on none of its interfaces (a typical cloud host).
#include "hollowmere/media/recorder.h"

#include <cstdint>
#include <sstream>
#include <vector>

namespace hollowmere::media {

namespace {

bool isIPv4(const std::string& text) {
  int parts = 0, digits = 0, value = 0;
  for (char c : text) {
    if (c == '.') {
      if (digits == 0) return false;
      ++parts;
      digits = value = 0;
    } else if (c >= '0' && c <= '9' && digits < 3) {
      value = value * 10 + (c - '0');
      if (++digits > 1 && value < 10) return false; // a leading zero
      if (value > 255) return false;
    } else {
      return false;
    }
  }
  return parts == 3 && digits > 0;
}

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;)
    out.push_back(w);
  return out;
}

} // namespace

std::string withPublicAddress(const std::string& sdp, const std::string& publicAddress) {
  if (publicAddress.empty()) return sdp;
  std::string out;
  std::size_t start = 0;
  while (start < sdp.size()) {
    std::size_t end = sdp.find('\n', start);
    end = end == std::string::npos ? sdp.size() : end + 1;
    const std::string line = sdp.substr(start, end - start);
    start = end;
    out += line;
    // a=candidate:FOUNDATION COMPONENT TRANSPORT PRIORITY ADDRESS PORT typ host ...
    if (line.rfind("a=candidate:", 0) != 0) continue;
    const auto w = words(line.substr(12));
    if (w.size() < 8 || w[6] != "typ" || w[7] != "host" || (w[2] != "UDP" && w[2] != "udp") || !isIPv4(w[4]) ||
        w[4] == publicAddress)
      continue;
    std::uint32_t priority = 0;
    try {
      priority = std::uint32_t(std::stoul(w[3]));
    } catch (const std::exception&) {
      continue;
    }
    // The NAT forwards the public address's port to the same port here: the same
    // candidate seen from outside, as a server-reflexive one (type preference 100).
    priority = (100u << 24) | (priority & 0xFFFFFFu);
    const std::string eol = line.ends_with("\r\n") ? "\r\n" : "\n";
    out += "a=candidate:" + ("x" + w[0]).substr(0, 32) + " " + w[1] + " " + w[2] + " " + std::to_string(priority) +
           " " + publicAddress + " " + w[5] + " typ srflx raddr " + w[4] + " rport " + w[5] + eol;
  }
  return out;
}

} // namespace hollowmere::media
