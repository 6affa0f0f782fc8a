// A reverse proxy in front of the server: whose X-Forwarded-For counts, and for what.
#include "http/forwarded.hpp"
#include "support/raw.hpp"
#include "support/workspace.hpp"

#include <gtest/gtest.h>

using namespace hmtest;

TEST(Forwarded, OnlyATrustedProxyNamesTheClientAndOnlyItsOwnHop) {
  struct Case {
    std::string peer;
    std::vector<std::string> header;
    std::vector<std::string> trusted;
    std::string client;
    const char* why;
  };
  const std::vector<std::string> proxy = {"127.0.0.1"};
  const Case cases[] = {
      {"127.0.0.2", {"203.0.113.5"}, proxy, "127.0.0.2", "anyone else's header is ignored"},
      {"127.0.0.1", {"203.0.113.5"}, proxy, "203.0.113.5", "the proxy names its client"},
      {"127.0.0.1", {}, proxy, "127.0.0.1", "no header: the proxy itself"},
      {"127.0.0.1", {"198.51.100.9, 203.0.113.5"}, proxy, "203.0.113.5", "what the client sent itself is ignored"},
      {"127.0.0.1", {"198.51.100.9", "203.0.113.5"}, proxy, "203.0.113.5", "several header lines read as one list"},
      {"127.0.0.1", {"203.0.113.5,10.0.0.2"}, {"127.0.0.1", "10.0.0.2"}, "203.0.113.5", "past a chain of proxies"},
      {"127.0.0.1", {"10.0.0.2"}, {"127.0.0.1", "10.0.0.2"}, "10.0.0.2", "only proxies: the farthest one"},
      {"127.0.0.1", {"203.0.113.5, unknown"}, proxy, "127.0.0.1", "a hop that is no address stops the walk"},
      {"127.0.0.1", {""}, proxy, "127.0.0.1", "an empty header"},
      {"127.0.0.1", {" ::ffff:203.0.113.5 "}, proxy, "203.0.113.5", "a mapped IPv4 address is IPv4"},
      {"::1", {"[2001:DB8::1]"}, {"::1"}, "2001:db8::1", "IPv6, written in one form"},
      {"127.0.0.1", {"203.0.113.5:4711"}, proxy, "127.0.0.1", "an address with a port is not taken"},
  };
  for (const auto& c : cases) EXPECT_EQ(hm::clientAddress(c.peer, c.header, c.trusted), c.client) << c.why;

  EXPECT_EQ(hm::canonicalAddress("::FFFF:127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(hm::canonicalAddress("proxy.example.org"), "");
}

namespace {

HttpResult login(std::uint16_t port, const std::string& from, const std::string& forwardedFor, const std::string& email,
                 const std::string& password) {
  HttpClient c(port);
  c.setSourceAddress(from);
  return c.request("POST", "/api/auth/login", json{{"email", email}, {"password", password}}.dump(),
                   {{"X-Forwarded-For", forwardedFor}});
}

}  // namespace

TEST(Forwarded, SignInLimitsAndTheLogCountEachClientBehindTheProxy) {
  TempDir dir;
  ServerProcess server{{false, dir.path(), 0, {"--trusted-proxy", "127.0.0.1"}}};
  HttpClient http(server.port());
  auto reg = http.post(
      "/api/auth/register",
      json{{"email", "ann@example.org"}, {"password", "correct horse"}, {"name", "Ann"}, {"code", server.setupCode()}});
  ASSERT_EQ(reg.status, 200) << reg.body;
  const auto port = server.port();

  // One client behind the proxy uses up its quick attempts...
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(login(port, "127.0.0.1", "203.0.113.5", "ann@example.org", "wrong password").status, 401);
  // ...and naming somebody else in front of its own address does not get it more.
  EXPECT_EQ(login(port, "127.0.0.1", "198.51.100.9, 203.0.113.5", "ann@example.org", "wrong password").status, 429);
  // The partner behind the same proxy is not held back by it.
  auto partner = login(port, "127.0.0.1", "203.0.113.6", "ann@example.org", "correct horse");
  EXPECT_EQ(partner.status, 200) << partner.body;

  // A connection that is not from the proxy cannot name anybody: its attempts all count
  // against its own address.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(
        login(port, "127.0.0.2", "203.0.113." + std::to_string(20 + i), "nobody@example.org", "wrong password").status,
        401);
  EXPECT_EQ(login(port, "127.0.0.2", "203.0.113.30", "nobody@example.org", "wrong password").status, 429);

  bool partnerLogged = false, directLogged = false;
  for (const auto& line : server.log()) {
    partnerLogged |= line.find("203.0.113.6 POST /api/auth/login 200") != std::string::npos;
    directLogged |= line.find("127.0.0.2 POST /api/auth/login 401") != std::string::npos;
    EXPECT_EQ(line.find("203.0.113.2"), std::string::npos) << "a header from outside the proxy is not logged";
  }
  EXPECT_TRUE(partnerLogged) << "the log shows the client behind the proxy";
  EXPECT_TRUE(directLogged);
}

TEST(Forwarded, ATrustedProxyMustBeAnAddress) {
  TempDir dir;
  std::string output;
  EXPECT_EQ(
      ServerProcess::runToExit({"--data-dir", dir.path().string(), "--trusted-proxy", "proxy.example.org"}, output), 2);
  EXPECT_NE(output.find("--trusted-proxy takes an IP address, not \"proxy.example.org\""), std::string::npos) << output;
}

TEST(Forwarded, AProxyCarriesManyClientsSoOnlyTheLimitInAllHoldsIt) {
  TempDir dir;
  ServerProcess::Options options{true, dir.path(), 0, {"--trusted-proxy", "127.0.0.2"}};
  options.descriptorLimit = 128;  // 32 connections in all, 8 from one address
  ServerProcess server(options);

  // Twenty connections open at once from one address, each asking for an answer and kept
  // open after it, so that none frees its place while the others are counted.
  auto answered = [&](const std::string& from) {
    std::vector<RawConnection> open;
    for (int i = 0; i < 20; ++i) {
      open.emplace_back(server.port(), from);
      open.back().send("GET /api/me HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    int count = 0;
    for (auto& c : open)
      if (c.readUntil("\r\n\r\n", std::chrono::seconds(20)).rfind("HTTP/1.1 401", 0) == 0) ++count;
    return count;
  };
  EXPECT_EQ(answered("127.0.0.2"), 20) << "the trusted proxy";
  EXPECT_EQ(answered("127.0.0.3"), 8) << "any other address";
}
