/*
 * Runs sign-up, sign-in and bearer tokens for a workspace of at most two people. The first person
 * needs a one-time setup code and the second needs the invitation code, and only hashes of codes
 * and tokens reach the database. login goes through a per-address token bucket, then admitCheck,
 * then a CheckInFlight guard that counts the check, then an argon2 verify on the worker pool
 * through runBlocking, and only then issueToken. authenticate turns the bearer header back into a
 * User on every protected route and drops tokens that have sat idle too long. The throttle maps
 * and hashing_ are in-memory state that the coroutines share.
 */
#include "accounts/accounts.hpp"

#include "common/util.hpp"
#include "realtime/hub.hpp"
#include "store/db.hpp"

#include <sodium.h>

#include <algorithm>

namespace hm {

namespace {
// Meta key holding the hash of the current setup code; it is removed once somebody exists.
constexpr const char* kSetupCodeKey = "setup_code_hash";
constexpr const char* kBadSession = "Your session is not valid. Sign in again.";
constexpr const char* kBadLogin = "The e-mail address or password is not correct.";
constexpr const char* kThrottled = "Too many attempts to sign in. Wait a few minutes and try again.";
constexpr const char* kBadCode =
    "The setup or invitation code is not valid. Check it, or ask your partner for a new invitation.";
constexpr const char* kWorkspaceFull = "This workspace already has two people.";

constexpr const char* kBusy = "The server is busy checking other sign-ins. Try again in a moment.";

// Per address group: up to 3 attempts at once, then one more every 6 s, so an empty bucket allows
// its next attempt 6000 ms later.
constexpr double kAddressBurst = 3;
constexpr double kAddressRefillMs = 6000;
// Failures (checks running included) of one e-mail address within the window: from one
// address group they refuse outright; from anywhere they space further checks out.
constexpr int kAccountFailures = 5;
// 30 minutes; failures older than this are pruned and no longer count.
constexpr std::int64_t kAccountWindowMs = 30LL * 60 * 1000;
constexpr std::int64_t kFirstSpacingMs = 1000;  // doubles with each further failure
constexpr std::int64_t kMaxSpacingMs = 60'000;
// Each check holds 64 MiB of argon2 memory while it runs; more waiting gain nothing.
constexpr int kMaxHashing = 16;
constexpr std::size_t kForgetAbove = 4096;  // remembered addresses before the idle ones are dropped
// last_used_at is rewritten at most once an hour per token, not on every request.
constexpr std::int64_t kTokenTouchMs = 3600LL * 1000;

// The libsodium string form carries its own salt and parameters, so verifyPassword needs nothing
// else; a failure is thrown as a runtime_error.
std::string hashPassword(const std::string& password) {
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    throw std::runtime_error("password hashing ran out of memory");
  return out;
}

// A string that is not a libsodium hash, such as "!", never verifies.
bool verifyPassword(const std::string& hash, const std::string& password) {
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}
}  // namespace

Accounts::Accounts(Db& db, Hub& hub, bool testMode)
    : db_(db), hub_(hub), testMode_(testMode), dummyHash_(hashPassword(randomToken())) {
  // Lets the hub ask whether a token hash is still in the tokens table.
  hub_.tokenAlive = [this](const std::string& tokenHash) {
    auto s = db_.prepare("SELECT 1 FROM tokens WHERE hash = ?1");
    s.args(tokenHash);
    return s.step();
  };
}

void Accounts::registerRoutes(Router& r) {
  r.addAsync("POST", "/api/auth/login", [this](Request& q) { return login(q); });
  r.addAsync("POST", "/api/auth/register", [this](Request& q) { return registerAccount(q); });
  if (testMode_) r.add("POST", "/api/auth/test-session", [this](Request& q) { return testSession(q); });
  r.add("POST", "/api/auth/logout", [this](Request& q) { return logout(q); });
  r.add("GET", "/api/me", [this](Request& q) { return me(q); });
  r.add("POST", "/api/invites", [this](Request& q) { return invite(q); });
  r.add("POST", "/api/ws-ticket", [this](Request& q) { return wsTicket(q); });
  r.add("GET", "/api/members", [this](Request& q) { return members(q); });
}

int Accounts::peopleCount() {
  auto s = db_.prepare("SELECT COUNT(*) FROM users");
  s.step();
  return int(s.integer(0));
}

json Accounts::userJson(const User& u) const {
  return json{{"id", u.id}, {"name", u.name}, {"email", u.email}, {"online", hub_.online(u.id)}};
}

User Accounts::authenticate(const Request& req, std::string* tokenHash) {
  const std::string auth = req.header("authorization");
  // The prefix match ignores case, and the header must have something after it: "Bearer abc" looks
  // up secretHash("abc"), while a bare "Bearer " fails.
  if (auth.size() <= 7 || toLowerAscii(auth.substr(0, 7)) != "bearer ") throw HttpError(401, kBadSession);
  const std::string hash = secretHash(trim(auth.substr(7)));
  auto s = db_.prepare(
      "SELECT u.id, u.email, u.name, t.last_used_at FROM tokens t JOIN users u ON u.id = t.user_id "
      "WHERE t.hash = ?1");
  s.args(hash);
  if (!s.step()) throw HttpError(401, kBadSession);
  User user{s.text(0), s.text(1), s.text(2)};
  const std::int64_t lastUsed = s.integer(3);
  const std::int64_t now = nowMs();
  // A token unused for 90 days is deleted and revoked in the hub on its next use, and that request
  // still gets 401.
  if (lastUsed <= now - kTokenIdleLifetimeMs) {
    db_.prepare("DELETE FROM tokens WHERE hash = ?1").args(hash).run();
    hub_.revokeToken(hash);
    throw HttpError(401, kBadSession);
  }
  if (lastUsed <= now - kTokenTouchMs)
    db_.prepare("UPDATE tokens SET last_used_at = ?2 WHERE hash = ?1").args(hash, now).run();
  if (tokenHash) *tokenHash = hash;
  return user;
}

std::optional<std::string> Accounts::prepareSetupCode() {
  // Once people exist, any leftover setup code hash is dropped and no code is returned.
  if (peopleCount() > 0) {
    db_.deleteMeta(kSetupCodeKey);
    return std::nullopt;
  }
  std::string code = randomCode();
  // Hashed after the same normalizeCode that checkCode applies, so both sides compare the same
  // form.
  db_.setMeta(kSetupCodeKey, secretHash(normalizeCode(code)));
  return code;
}

std::optional<User> Accounts::findByEmail(const std::string& emailKey, std::string* passwordHash) {
  auto s = db_.prepare("SELECT id, email, name, password_hash FROM users WHERE email_key = ?1");
  s.args(emailKey);
  if (!s.step()) return std::nullopt;
  if (passwordHash) *passwordHash = s.text(3);
  return User{s.text(0), s.text(1), s.text(2)};
}

// Only the hash is stored; the plain token exists in the returned string alone.
std::string Accounts::issueToken(const std::string& userId) {
  std::string token = randomToken();
  const std::int64_t now = nowMs();
  db_.prepare("INSERT INTO tokens(hash, user_id, created_at, last_used_at) VALUES(?1, ?2, ?3, ?3)")
      .args(secretHash(token), userId, now)
      .run();
  return token;
}

bool Accounts::takeAddressToken(const std::string& group) {
  const auto now = nowMs();
  // A new group starts full. Refill grows with elapsed time and is capped at 3: for example, 0.5
  // tokens plus 3000 ms gives 1.0, the attempt is allowed and 0 is left.
  auto [it, fresh] = addressBuckets_.try_emplace(group, Bucket{kAddressBurst, now});
  Bucket& b = it->second;
  b.tokens = std::min(kAddressBurst, b.tokens + double(now - b.updatedAt) / kAddressRefillMs);
  b.updatedAt = now;
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

// Called after a correct password, so successful sign-ins do not drain the group's budget; it
// never exceeds the cap and does nothing for an unknown group.
void Accounts::refundAddressToken(const std::string& group) {
  auto it = addressBuckets_.find(group);
  if (it != addressBuckets_.end()) it->second.tokens = std::min(kAddressBurst, it->second.tokens + 1);
}

// Creates the entry if it is missing. Failures are appended in time order, so popping from the
// front removes exactly those older than the window.
Accounts::Attempts& Accounts::attempts(std::map<std::string, Attempts>& table, const std::string& key) {
  Attempts& a = table[key];
  const auto cutoff = nowMs() - kAccountWindowMs;
  while (!a.failures.empty() && a.failures.front() <= cutoff) a.failures.pop_front();
  return a;
}

// Drops attempt entries with nothing running and no failure inside the window, and buckets that
// would be full by now, since a new bucket would start the same.
void Accounts::forgetIdle() {
  const auto cutoff = nowMs() - kAccountWindowMs;
  for (auto* table : {&accountAttempts_, &pairAttempts_})
    std::erase_if(*table, [cutoff](const auto& e) {
      return e.second.inFlight == 0 && (e.second.failures.empty() || e.second.failures.back() <= cutoff);
    });
  const auto now = nowMs();
  std::erase_if(addressBuckets_, [now](const auto& e) {
    return e.second.tokens + double(now - e.second.updatedAt) / kAddressRefillMs >= kAddressBurst;
  });
}

void Accounts::admitCheck(const std::string& emailKey, const std::string& group) {
  // kNone stands in for keys without an entry, so admitCheck reads the tables without adding to
  // them.
  static const Attempts kNone;
  auto counted = [this](std::map<std::string, Attempts>& table, const std::string& key) -> const Attempts& {
    return table.count(key) ? attempts(table, key) : kNone;
  };
  const Attempts& pair = counted(pairAttempts_, emailKey + '\n' + group);
  // Five failures or running checks for one e-mail from one address group refuse that pair
  // outright until old failures leave the window.
  if (int(pair.failures.size()) + pair.inFlight >= kAccountFailures) throw HttpError(429, kThrottled);
  // Spaced out rather than refused, so a burst from many addresses cannot keep the
  // partner who knows the password out for good.
  const Attempts& account = counted(accountAttempts_, emailKey);
  const int failures = int(account.failures.size());
  if (failures + account.inFlight >= kAccountFailures) {
    // Traces: 5 failures give extra 0 and 1000 ms spacing; 7 give 4000 ms; 11 or more are capped
    // at extra 6, and 64000 ms is then clamped to 60000. With 4 failures and 1 running, extra is
    // -1 and spacing is 0, but the running check alone refuses.
    const int extra = std::min(failures - kAccountFailures, 6);
    const std::int64_t spacing = std::min(kMaxSpacingMs, extra < 0 ? 0 : kFirstSpacingMs << extra);
    if (account.inFlight > 0 || nowMs() < account.lastEnded + spacing) throw HttpError(429, kThrottled);
  }
  // Checked last, so throttled requests get 429 rather than 503.
  if (hashing_ >= kMaxHashing) throw HttpError(503, kBusy);
}

// One password check, counted as a failure-to-be from before it starts until it ends.
class Accounts::CheckInFlight {
 public:
  // attempts creates both entries here, so end always finds them; forgetIdle skips them while
  // inFlight is above zero.
  CheckInFlight(Accounts& a, std::string emailKey, std::string group)
      : a_(a), accountKey_(std::move(emailKey)), pairKey_(accountKey_ + '\n' + group) {
    ++a_.attempts(a_.accountAttempts_, accountKey_).inFlight;
    ++a_.attempts(a_.pairAttempts_, pairKey_).inFlight;
    ++a_.hashing_;
  }
  // Runs on every exit from login, thrown errors included. Because passed is set only after a
  // correct password, every other ending counts as a failure.
  ~CheckInFlight() {
    const auto now = nowMs();
    end(a_.accountAttempts_, accountKey_, now);
    end(a_.pairAttempts_, pairKey_, now);
    --a_.hashing_;
  }
  CheckInFlight(const CheckInFlight&) = delete;
  CheckInFlight& operator=(const CheckInFlight&) = delete;
  bool passed = false;

 private:
  void end(std::map<std::string, Attempts>& table, const std::string& key, std::int64_t now) {
    auto it = table.find(key);
    Attempts& a = it->second;
    --a.inFlight;
    a.lastEnded = now;
    if (!passed) a.failures.push_back(now);
    // The entry is erased once nothing is left to remember, which keeps the maps small between
    // sign-ins.
    if (a.failures.empty() && a.inFlight == 0) table.erase(it);
  }
  Accounts& a_;
  std::string accountKey_;
  std::string pairKey_;
};

awaitable<Response> Accounts::login(Request& req) {
  const json body = req.jsonBody();
  const std::string email = trim(requireString(body, "email"));
  const std::string password = requireString(body, "password");
  const std::string group = addressGroup(req.remoteAddress);
  const std::string emailKey = toLowerAscii(email);

  // Pruning happens only when the tables grow past kForgetAbove, not on every request.
  if (addressBuckets_.size() + pairAttempts_.size() > kForgetAbove) forgetIdle();
  if (!takeAddressToken(group)) throw HttpError(429, kThrottled);
  admitCheck(emailKey, group);
  // Created after admitCheck, so refused requests are not counted as checks.
  CheckInFlight check(*this, emailKey, group);

  std::string hash;
  std::optional<User> user = findByEmail(emailKey, &hash);
  // Unknown addresses verify against dummyHash_, so both cases do the same work.
  if (!user) hash = dummyHash_;
  bool ok = false;
  bool* result = &ok;
  const std::string* hashPtr = &hash;
  const std::string* passwordPtr = &password;
  // The lambda reaches only coroutine-frame locals through pointers, and they live until co_await
  // returns.
  std::function<void()> verify = [result, hashPtr, passwordPtr] { *result = verifyPassword(*hashPtr, *passwordPtr); };
  co_await runBlocking(verify);

  // Unknown address and wrong password get the same message.
  if (!user || !ok) throw HttpError(401, kBadLogin);
  // Set before anything else can throw, so later errors do not become failures.
  check.passed = true;
  refundAddressToken(group);
  // The account may have been removed while the hash was checked; look again.
  auto again = findByEmail(emailKey, nullptr);
  if (!again) throw HttpError(401, kBadLogin);
  const std::string token = issueToken(again->id);
  co_return Response::json(json{{"token", token}, {"user", userJson(*again)}});
}

// With nobody in the workspace only the setup code is accepted; with one person only the
// invitation in slot 1 is accepted, and only before expires_at.
void Accounts::checkCode(int people, const std::string& code) {
  const std::string hash = secretHash(normalizeCode(code));
  if (people == 0) {
    auto stored = db_.meta(kSetupCodeKey);
    if (!stored || *stored != hash) throw HttpError(403, kBadCode);
    return;
  }
  auto s = db_.prepare("SELECT code_hash, expires_at FROM invites WHERE slot = 1");
  if (!s.step() || s.text(0) != hash || s.integer(1) <= nowMs()) throw HttpError(403, kBadCode);
}

void Accounts::consumeCode(int people) {
  // The whole invites table is cleared, since it only ever holds slot 1.
  if (people == 0) db_.deleteMeta(kSetupCodeKey);
  else db_.prepare("DELETE FROM invites").run();
}

std::string Accounts::createUser(const std::string& email, const std::string& name, const std::string& passwordHash,
                                 const std::optional<std::string>& testProfile) {
  // Read before the insert, so only the account created into an empty table triggers
  // onWorkspaceCreated.
  const bool first = peopleCount() == 0;
  std::string id = randomId();
  db_.prepare(
         "INSERT INTO users(id, email, email_key, name, password_hash, test_profile, created_at) "
         "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)")
      .args(id, email, toLowerAscii(email), name, passwordHash, testProfile, nowMs())
      .run();
  if (first && onWorkspaceCreated) onWorkspaceCreated();
  return id;
}

awaitable<Response> Accounts::registerAccount(Request& req) {
  const json body = req.jsonBody();
  const std::string email = trim(requireString(body, "email"));
  const std::string password = requireString(body, "password");
  const std::string name = trim(requireString(body, "name"));
  const std::string code = trim(requireString(body, "code"));

  // Only a light shape check is made: at most 254 characters, with an '@' that is neither first
  // nor last.
  if (email.size() > 254 || email.find('@') == std::string::npos || email.front() == '@' || email.back() == '@')
    throw HttpError(400, "Enter a valid e-mail address.");
  if (utf8Length(password) < 12) throw HttpError(400, "Use at least 12 characters.");
  const long nameLength = utf8Length(name);
  if (nameLength < 1 || nameLength > 80) throw HttpError(400, "Enter a name of 1 to 80 characters.");

  int people = peopleCount();
  // Every check runs before the costly hash, and again after it.
  if (people >= kMaxPeople) throw HttpError(403, kWorkspaceFull);
  checkCode(people, code);
  if (findByEmail(toLowerAscii(email), nullptr))
    throw HttpError(409, "An account with this e-mail address already exists.");

  // hashing_ is counted by hand here and decremented on both the normal and the exception path.
  if (hashing_ >= kMaxHashing) throw HttpError(503, kBusy);
  std::string hash;
  std::string* hashOut = &hash;
  const std::string* passwordPtr = &password;
  std::function<void()> work = [hashOut, passwordPtr] { *hashOut = hashPassword(*passwordPtr); };
  ++hashing_;
  try {
    co_await runBlocking(work);
  } catch (...) {
    --hashing_;
    throw;
  }
  --hashing_;

  // Another registration may have finished while the password was hashed.
  people = peopleCount();
  if (people >= kMaxPeople) throw HttpError(403, kWorkspaceFull);
  checkCode(people, code);
  if (findByEmail(toLowerAscii(email), nullptr))
    throw HttpError(409, "An account with this e-mail address already exists.");

  // The user row, the used code and the new token commit together or not at all.
  Transaction tx(db_);
  const std::string id = createUser(email, name, hash, std::nullopt);
  consumeCode(people);
  const std::string token = issueToken(id);
  tx.commit();

  hub_.broadcast(json{{"type", "members.updated"}});
  co_return Response::json(json{{"token", token}, {"user", userJson(User{id, email, name})}});
}

Response Accounts::testSession(Request& req) {
  const json body = req.jsonBody();
  // Any other value, or no profile at all, gives the "user" profile.
  const bool partner = body.contains("profile") && body["profile"] == "partner";
  const std::string profile = partner ? "partner" : "user";

  std::optional<User> user;
  {
    auto s = db_.prepare("SELECT id, email, name FROM users WHERE test_profile = ?1");
    s.args(profile);
    if (s.step()) user = User{s.text(0), s.text(1), s.text(2)};
  }
  if (!user) {
    // Each profile creates its account only once and reuses it afterwards.
    if (peopleCount() >= kMaxPeople) throw HttpError(403, kWorkspaceFull);
    const std::string email = partner ? "partner@test.invalid" : "user@test.invalid";
    const std::string name = partner ? "Test partner" : "Test user";
    Transaction tx(db_);
    // "!" is no valid password hash, so nobody can sign in to these accounts with a password.
    const std::string id = createUser(email, name, "!", profile);
    // A count of 1 after the insert means the workspace was empty, so the setup code is spent just
    // as in consumeCode(0).
    if (peopleCount() == 1) db_.deleteMeta(kSetupCodeKey);
    tx.commit();
    user = User{id, email, name};
    hub_.broadcast(json{{"type", "members.updated"}});
  }
  const std::string token = issueToken(user->id);
  return Response::json(json{{"token", token}, {"user", userJson(*user)}});
}

Response Accounts::logout(Request& req) {
  std::string tokenHash;
  authenticate(req, &tokenHash);
  db_.prepare("DELETE FROM tokens WHERE hash = ?1").args(tokenHash).run();
  hub_.revokeToken(tokenHash);
  return Response::json(json{{"ok", true}});
}

Response Accounts::me(Request& req) {
  const User u = authenticate(req);
  // Both flags default to false, and describeServer overwrites them when it is set.
  json answer{{"user", userJson(u)}, {"transcriptionEnabled", false}, {"callRecordingEnabled", false}};
  if (describeServer) describeServer(answer);
  return Response::json(answer);
}

Response Accounts::invite(Request& req) {
  const User u = authenticate(req);
  // Invitations are only issued while there are fewer than two people.
  if (peopleCount() >= kMaxPeople)
    throw HttpError(409, "Your workspace already has two people, so there is nobody left to invite.");
  const std::string code = randomCode();
  const std::int64_t expiresAt = nowMs() + kInviteLifetimeMs;
  // Everything lives in slot 1, so a new invitation replaces the previous code and its 48-hour
  // expiry.
  db_.prepare(
         "INSERT INTO invites(slot, code_hash, expires_at, created_by) VALUES(1, ?1, ?2, ?3) "
         "ON CONFLICT(slot) DO UPDATE SET code_hash = excluded.code_hash, expires_at = excluded.expires_at, "
         "created_by = excluded.created_by")
      .args(secretHash(normalizeCode(code)), expiresAt, u.id)
      .run();
  return Response::json(json{{"code", code}, {"expiresAt", expiresAt}});
}

Response Accounts::wsTicket(Request& req) {
  std::string tokenHash;
  const User u = authenticate(req, &tokenHash);
  // The hub receives the token hash together with the user id, the same hash that logout passes to
  // revokeToken.
  return Response::json(json{{"ticket", hub_.issueTicket(u.id, tokenHash)}});
}

Response Accounts::members(Request& req) {
  authenticate(req);
  json list = json::array();
  // Ordered by creation time, with id as the tie-breaker so the order is stable.
  auto s = db_.prepare("SELECT id, email, name FROM users ORDER BY created_at, id");
  while (s.step()) list.push_back(userJson(User{s.text(0), s.text(1), s.text(2)}));
  return Response::json(list);
}

}  // namespace hm
