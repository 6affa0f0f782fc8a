// A stop (SIGTERM, as systemd sends it) while people are connected: every connection
// ends, what was under way finishes, the database is closed, and the exit status is 0.
#include "support/raw.hpp"
#include "support/workspace.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

using namespace hmtest;

namespace {

// What a stop must finish within, on a loaded machine and a sanitizer build.
constexpr auto kStopLimit = std::chrono::seconds(60);

std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  return all;
}

bool logHas(const ServerProcess& server, const std::string& text) {
  for (const auto& l : server.log())
    if (l.find(text) != std::string::npos) return true;
  return false;
}

std::size_t entries(const std::filesystem::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// Waits for the condition, at most `limit`.
template <class Condition>
bool waitFor(Condition condition, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The stopped server exited 0 on its own, said nothing of dropped work or memory faults,
// and closed its database (the last connection's close folds the WAL file in and removes it).
void expectCleanStop(ServerProcess& server, const std::filesystem::path& dataDir) {
  const int status = server.stop(kStopLimit);
  const std::string log = joined(server.log());
  EXPECT_EQ(status, 0) << log;
  EXPECT_EQ(log.find("still waiting"), std::string::npos) << log;
  EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
  EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(dataDir / "hollowmere.db-wal"));
}

}  // namespace

TEST(Shutdown, SigtermWithEveryKindOfConnectionOpenExitsZero) {
  Workspace w;
  const auto port = w.server->port();
  auto mine = w.connect(*w.user);
  auto theirs = w.connect(*w.partner);
  ASSERT_EQ(w.send(*w.user, "general", "before the stop").status, 201);
  ASSERT_TRUE(theirs->nextOfType("message.created"));

  // Idle between two requests of a kept-alive connection.
  RawConnection idle(port);
  idle.send("GET /api/channels HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + w.user->token() + "\r\n\r\n");
  ASSERT_EQ(idle.read(std::chrono::milliseconds(500)).rfind("HTTP/1.1 200", 0), 0u);

  // A request head that is still coming.
  RawConnection halfHead(port);
  halfHead.send("GET /api/me HTTP/1.1\r\nHost: 127.0.0.1\r\n");

  // An upload half sent: its file is being written when the stop comes.
  const auto incoming = w.dir.path() / "files" / ".incoming";
  RawConnection upload(port);
  upload.send("POST /api/files HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + w.user->token() +
              "\r\nContent-Type: multipart/form-data; boundary=cut\r\nContent-Length: 10000000\r\n\r\n"
              "--cut\r\nContent-Disposition: form-data; name=\"file\"; filename=\"half.bin\"\r\n\r\n" +
              std::string(200'000, 'h'));
  ASSERT_TRUE(waitFor([&] { return entries(incoming) == 1; }, std::chrono::seconds(30)));

  // Password checks on the worker pool.
  std::vector<RawConnection> logins;
  const std::string login = R"({"email":"nobody@example.org","password":"not a real one"})";
  for (int i = 0; i < 3; ++i) {
    logins.emplace_back(port);
    logins.back().send(
        "POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(login.size()) + "\r\n\r\n" + login);
  }

  expectCleanStop(*w.server, w.dir.path());
  for (auto* socket : {mine.get(), theirs.get()}) {
    while (socket->next(std::chrono::seconds(5))) {
    }
    EXPECT_TRUE(socket->closed());
  }
  EXPECT_EQ(idle.read(std::chrono::seconds(5)), "") << "the idle connection was closed";
  EXPECT_EQ(entries(incoming), 0u) << "the cut-off upload removed its file";

  // Nothing was lost: the same data folder starts and has the message.
  w.restart();
  HttpClient again(w.server->port());
  again.setToken(w.user->token());
  const auto page = again.get("/api/channels/general/messages");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_NE(page.body.find("before the stop"), std::string::npos);
  expectCleanStop(*w.server, w.dir.path());
}

TEST(Shutdown, SigtermOverTlsWithAWebSocketAndAHandshakeUnderWayExitsZero) {
  TempDir dir;
  const auto cert = (dir.path() / "cert.pem").string();
  const auto key = (dir.path() / "key.pem").string();
  ASSERT_TRUE(makeCertificate(cert, key));
  const auto dataDir = dir.path() / "data";
  ServerProcess server({true, dataDir, 0, {"--tls-cert", cert, "--tls-key", key}});

  const TlsOptions tls{true, cert};
  HttpClient user(server.port(), tls);
  auto session = user.postEmpty("/api/auth/test-session");
  ASSERT_EQ(session.status, 200) << session.body;
  user.setToken(session.json()["token"]);
  const std::string ticket = user.postEmpty("/api/ws-ticket").json()["ticket"];
  WsClient socket(server.port(), "/ws?ticket=" + ticket, tls);
  ASSERT_EQ(user.post("/api/channels/general/messages", json{{"body", "secure"}, {"clientId", newUuid()}}).status, 201);
  ASSERT_TRUE(socket.nextOfType("message.created"));
  // Connected, but no TLS handshake yet.
  RawConnection silent(server.port());
  ASSERT_TRUE(silent.connected());

  expectCleanStop(server, dataDir);
  while (socket.next(std::chrono::seconds(5))) {
  }
  EXPECT_TRUE(socket.closed());
}
