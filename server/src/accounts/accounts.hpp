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
  static constexpr std::int64_t kTokenIdleLifetimeMs = 90LL * 24 * 3600 * 1000;

  Accounts(Db& db, Hub& hub, bool testMode);
  void registerRoutes(Router& router);

  // The person behind the request's bearer token; throws HttpError 401 otherwise.
  // tokenHash, when given, receives the stored hash of the token.
  User authenticate(const Request& req, std::string* tokenHash = nullptr);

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
  // Attempts are counted by e-mail address whether or not it has an account, so the
  // answers never tell the two apart.
  struct Attempts {
    std::deque<std::int64_t> failures;  // ends of failed checks within the window
    int inFlight = 0;                   // checks running: each may become a failure
    std::int64_t lastEnded = 0;
  };
  class CheckInFlight;
  bool takeAddressToken(const std::string& group);
  void refundAddressToken(const std::string& group);
  Attempts& attempts(std::map<std::string, Attempts>& table, const std::string& key);
  void forgetIdle();
  // Throws HttpError 429 or 503 unless a password check for this e-mail key from this
  // address group may start now.
  void admitCheck(const std::string& emailKey, const std::string& group);

  Db& db_;
  Hub& hub_;
  bool testMode_;
  // Verified against for unknown addresses, so both answers take as long. Made before
  // the server accepts anybody: worker threads must never write it.
  const std::string dummyHash_;

  struct Bucket {
    double tokens;
    std::int64_t updatedAt;
  };
  std::map<std::string, Bucket> addressBuckets_;
  std::map<std::string, Attempts> accountAttempts_;  // by e-mail key
  std::map<std::string, Attempts> pairAttempts_;     // by e-mail key and address group
  int hashing_ = 0;                                  // password checks and hashes queued or running on the worker pool
};

}  // namespace hm
