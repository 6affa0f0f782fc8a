#pragma once
// The two people of a workspace: setup code, registration, sign-in, tokens,
// invitations and the test-mode session.
#include "common/async.hpp"
#include "http/message.hpp"
#include "http/router.hpp"

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace hm {

class Db;
class Hub;

struct User {
  std::string id;
  std::string email;
  std::string name;
};

class Accounts {
 public:
  static constexpr int kMaxPeople = 2;
  static constexpr std::int64_t kInviteLifetimeMs = 48LL * 3600 * 1000;

  Accounts(Db& db, Hub& hub, bool testMode);
  void registerRoutes(Router& router);

  // The person behind the request's bearer token; throws HttpError 401 otherwise.
  User authenticate(const Request& req);

  // While the workspace has no account: makes a new one-time setup code (only its
  // hash is stored) and returns it for the start-up log.
  std::optional<std::string> prepareSetupCode();

  int peopleCount();
  json userJson(const User& u) const;

  // Fills in what "/api/me" says about recording and transcription on this server.
  std::function<void(json& me)> describeServer;

  // Called inside the transaction that creates the first account.
  std::function<void()> onWorkspaceCreated;

 private:
  awaitable<Response> login(Request& req);
  awaitable<Response> registerAccount(Request& req);
  Response testSession(Request& req);
  Response logout(Request& req);
  Response me(Request& req);
  Response invite(Request& req);
  Response wsTicket(Request& req);
  Response members(Request& req);

  std::optional<User> findByEmail(const std::string& emailKey, std::string* passwordHash);
  std::string issueToken(const std::string& userId);
  // Throws HttpError 403 unless code is the current setup code (no people) or invitation (one person).
  void checkCode(int people, const std::string& code);
  void consumeCode(int people);
  std::string createUser(const std::string& email, const std::string& name, const std::string& passwordHash,
                         const std::optional<std::string>& testProfile);

  // Sign-in throttling, kept in memory: a restart forgives, which is fine for two people.
  bool takeAddressToken(const std::string& address);
  void refundAddressToken(const std::string& address);
  bool accountLocked(const std::string& userId);
  void noteAccountFailure(const std::string& userId);

  Db& db_;
  Hub& hub_;
  bool testMode_;
  std::string dummyHash_;  // verified against for unknown addresses, so both answers take as long

  struct Bucket {
    double tokens;
    std::int64_t updatedAt;
  };
  std::map<std::string, Bucket> addressBuckets_;
  std::map<std::string, std::deque<std::int64_t>> accountFailures_;
};

}  // namespace hm
