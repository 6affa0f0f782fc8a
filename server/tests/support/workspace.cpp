/*
 * Builds the usual two-user test setup: one test-mode server process on a temporary data folder
 * and two HTTP clients on its port, each signed in through the test-session endpoint. Helpers
 * restart the server, post a message, or open a WebSocket.
 */
#include "support/workspace.hpp"

#include <random>

namespace hmtest {

std::string newUuid() {
  // Seeded once per process. Each 'y' takes 8 + rng() % 4, so that digit is 8, 9, a or b, and the
  // third group always starts with 4.
  static std::mt19937_64 rng{std::random_device{}()};
  const char* hex = "0123456789abcdef";
  std::string s = "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx";
  for (char& c : s) {
    if (c == 'x') c = hex[rng() % 16];
    else if (c == 'y') c = hex[8 + rng() % 4];
  }
  return s;
}

Workspace::Workspace(std::vector<std::string> args) : serverArgs(std::move(args)) {
  // dir is declared before server, so its folder exists here, and port 0 asks for a free port.
  server = std::make_unique<ServerProcess>(ServerProcess::Options{true, dir.path(), 0, serverArgs});
  user = std::make_unique<HttpClient>(server->port());
  partner = std::make_unique<HttpClient>(server->port());
  auto a = user->postEmpty("/api/auth/test-session").json();
  auto b = partner->post("/api/auth/test-session", json{{"profile", "partner"}}).json();
  user->setToken(a["token"]);
  partner->setToken(b["token"]);
  userId = a["user"]["id"];
  partnerId = b["user"]["id"];
}

void Workspace::restart(bool kill) {
  // Read before reset, so the new process binds the same port.
  const auto port = server->port();
  if (kill) server->kill9();
  else server->stop();
  server.reset();
  server = std::make_unique<ServerProcess>(ServerProcess::Options{true, dir.path(), port, serverArgs});
}

HttpResult Workspace::send(HttpClient& who, const std::string& channel, const std::string& body,
                           const std::string& clientId) {
  return who.post("/api/channels/" + channel + "/messages", json{{"body", body}, {"clientId", clientId}});
}

std::unique_ptr<WsClient> Workspace::connect(HttpClient& who) {
  const std::string ticket = who.postEmpty("/api/ws-ticket").json()["ticket"];
  return std::make_unique<WsClient>(server->port(), "/ws?ticket=" + ticket);
}

}  // namespace hmtest
