#pragma once
// The workspace server's modules, wired together over one database.
#include "accounts/accounts.hpp"
#include "chat/chat.hpp"
#include "http/router.hpp"
#include "projects/projects.hpp"
#include "realtime/hub.hpp"
#include "store/checkpointer.hpp"
#include "store/db.hpp"

#include <filesystem>

namespace hm {

class App {
 public:
  App(const std::filesystem::path& dataDir, bool testMode);

  Router& router() { return router_; }
  Hub& hub() { return hub_; }
  Accounts& accounts() { return accounts_; }
  Chat& chat() { return chat_; }
  Projects& projects() { return projects_; }
  std::filesystem::path incomingDir() const { return chat_.incomingDir(); }

 private:
  static std::filesystem::path prepare(const std::filesystem::path& dataDir);

  std::filesystem::path dataDir_;
  Db db_;
  Checkpointer checkpointer_;
  Hub hub_;
  Accounts accounts_;
  Chat chat_;
  Projects projects_;
  Router router_;
};

}  // namespace hm
