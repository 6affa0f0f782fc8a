/*
 * Holds every server module as a member. Members are built in declaration order: the data folder,
 * the database and its checkpointer, the hub, then modules taking references to those earlier. The
 * router is filled in by the constructor body, after all members exist.
 */
#pragma once
// The workspace server's modules, wired together over one database.
#include "accounts/accounts.hpp"
#include "calls/calls.hpp"
#include "chat/chat.hpp"
#include "http/router.hpp"
#include "projects/call_passages.hpp"
#include "projects/projects.hpp"
#include "realtime/hub.hpp"
#include "store/checkpointer.hpp"
#include "store/db.hpp"

#include <filesystem>

namespace hm {

class App {
 public:
  App(const std::filesystem::path& dataDir, bool testMode, CallsConfig calls = {});

  Router& router() { return router_; }
  Hub& hub() { return hub_; }
  Accounts& accounts() { return accounts_; }
  Chat& chat() { return chat_; }
  Projects& projects() { return projects_; }
  Calls& calls() { return calls_; }
  // Called about every quarter second on the io thread.
  void tick() { calls_.tick(); }
  std::filesystem::path incomingDir() const { return chat_.incomingDir(); }

 private:
  static std::filesystem::path prepare(const std::filesystem::path& dataDir);

  // The declaration order below is the construction order, and each member may only use those
  // declared above it.
  std::filesystem::path dataDir_;
  Db db_;
  Checkpointer checkpointer_;
  Hub hub_;
  Accounts accounts_;
  Chat chat_;
  Projects projects_;
  Calls calls_;
  // passages_ comes after calls_ and projects_, yet only callbacks and pointers set in the
  // constructor body link them.
  CallPassages passages_;
  Router router_;
};

}  // namespace hm
