#pragma once
// A test-mode server with both partners signed in: the usual starting point.
#include "support/client.hpp"
#include "support/server_process.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace hmtest {

std::string newUuid();

struct Workspace {
  Workspace();
  // With extra command-line arguments and environment variables for the server.
  Workspace(std::vector<std::string> extraArgs, std::vector<std::pair<std::string, std::string>> env = {});
  // Stops (or kills) the server and starts it again on the same data folder and port.
  void restart(bool kill = false);

  // Sends a message; returns the whole answer.
  HttpResult send(HttpClient& who, const std::string& channel, const std::string& body,
                  const std::string& clientId = newUuid());
  std::unique_ptr<WsClient> connect(HttpClient& who);

  TempDir dir;
  std::unique_ptr<ServerProcess> server;
  std::unique_ptr<HttpClient> user;
  std::unique_ptr<HttpClient> partner;
  std::string userId;
  std::string partnerId;
};

}  // namespace hmtest
