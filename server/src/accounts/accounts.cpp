#include "accounts/accounts.hpp"

#include "common/util.hpp"
#include "realtime/hub.hpp"
#include "store/db.hpp"

#include <sodium.h>

#include <algorithm>

namespace hm {

namespace {
constexpr const char* kSetupCodeKey = "setup_code_hash";
constexpr const char* kBadSession = "Your session is not valid. Sign in again.";
constexpr const char* kBadLogin = "The e-mail address or password is not correct.";
constexpr const char* kThrottled = "Too many attempts to sign in. Wait a few minutes and try again.";
constexpr const char* kBadCode = "The setup or invitation code is not valid. Check it, or ask your partner for a new invitation.";
constexpr const char* kWorkspaceFull = "This workspace already has two people.";

constexpr double kAddressBurst = 3;
constexpr double kAddressRefillMs = 6000;
constexpr int kAccountFailures = 5;
constexpr std::int64_t kAccountWindowMs = 30LL * 60 * 1000;

std::string hashPassword(const std::string& password) {
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    throw std::runtime_error("password hashing ran out of memory");
  return out;
}

bool verifyPassword(const std::string& hash, const std::string& password) {
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}
}  // namespace

Accounts::Accounts(Db& db, Hub& hub, bool testMode) : db_(db), hub_(hub), testMode_(testMode) {}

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

User Accounts::authenticate(const Request& req) {
  const std::string auth = req.header("authorization");
  if (auth.size() <= 7 || toLowerAscii(auth.substr(0, 7)) != "bearer ") throw HttpError(401, kBadSession);
  auto s = db_.prepare(
      "SELECT u.id, u.email, u.name FROM tokens t JOIN users u ON u.id = t.user_id WHERE t.hash = ?1");
  s.args(secretHash(trim(auth.substr(7))));
  if (!s.step()) throw HttpError(401, kBadSession);
  return User{s.text(0), s.text(1), s.text(2)};
}

std::optional<std::string> Accounts::prepareSetupCode() {
  if (peopleCount() > 0) {
    db_.deleteMeta(kSetupCodeKey);
    return std::nullopt;
  }
  std::string code = randomCode();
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

std::string Accounts::issueToken(const std::string& userId) {
  std::string token = randomToken();
  db_.prepare("INSERT INTO tokens(hash, user_id, created_at) VALUES(?1, ?2, ?3)")
      .args(secretHash(token), userId, nowMs())
      .run();
  return token;
}

bool Accounts::takeAddressToken(const std::string& address) {
  const auto now = nowMs();
  auto [it, fresh] = addressBuckets_.try_emplace(address, Bucket{kAddressBurst, now});
  Bucket& b = it->second;
  b.tokens = std::min(kAddressBurst, b.tokens + double(now - b.updatedAt) / kAddressRefillMs);
  b.updatedAt = now;
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

void Accounts::refundAddressToken(const std::string& address) {
  auto it = addressBuckets_.find(address);
  if (it != addressBuckets_.end()) it->second.tokens = std::min(kAddressBurst, it->second.tokens + 1);
}

bool Accounts::accountLocked(const std::string& userId) {
  auto& times = accountFailures_[userId];
  const auto cutoff = nowMs() - kAccountWindowMs;
  while (!times.empty() && times.front() <= cutoff) times.pop_front();
  return int(times.size()) >= kAccountFailures;
}

void Accounts::noteAccountFailure(const std::string& userId) { accountFailures_[userId].push_back(nowMs()); }

awaitable<Response> Accounts::login(Request& req) {
  const json body = req.jsonBody();
  const std::string email = trim(requireString(body, "email"));
  const std::string password = requireString(body, "password");
  const std::string address = req.remoteAddress;

  if (!takeAddressToken(address)) throw HttpError(429, kThrottled);

  std::string hash;
  std::optional<User> user = findByEmail(toLowerAscii(email), &hash);
  if (user && accountLocked(user->id)) throw HttpError(429, kThrottled);

  if (!user) {
    if (dummyHash_.empty()) {
      std::string* target = &dummyHash_;
      std::function<void()> work = [target] { *target = hashPassword(randomToken()); };
      co_await runBlocking(work);
    }
    hash = dummyHash_;
  }
  bool ok = false;
  bool* result = &ok;
  const std::string* hashPtr = &hash;
  const std::string* passwordPtr = &password;
  std::function<void()> verify = [result, hashPtr, passwordPtr] { *result = verifyPassword(*hashPtr, *passwordPtr); };
  co_await runBlocking(verify);

  if (!user || !ok) {
    if (user) noteAccountFailure(user->id);
    throw HttpError(401, kBadLogin);
  }
  refundAddressToken(address);
  // The account may have been removed while the hash was checked; look again.
  auto again = findByEmail(toLowerAscii(email), nullptr);
  if (!again) throw HttpError(401, kBadLogin);
  const std::string token = issueToken(again->id);
  co_return Response::json(json{{"token", token}, {"user", userJson(*again)}});
}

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
  if (people == 0) db_.deleteMeta(kSetupCodeKey);
  else db_.prepare("DELETE FROM invites").run();
}

std::string Accounts::createUser(const std::string& email, const std::string& name, const std::string& passwordHash,
                                 const std::optional<std::string>& testProfile) {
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

  if (email.size() > 254 || email.find('@') == std::string::npos || email.front() == '@' || email.back() == '@')
    throw HttpError(400, "Enter a valid e-mail address.");
  if (utf8Length(password) < 12) throw HttpError(400, "Use at least 12 characters.");
  const long nameLength = utf8Length(name);
  if (nameLength < 1 || nameLength > 80) throw HttpError(400, "Enter a name of 1 to 80 characters.");

  int people = peopleCount();
  if (people >= kMaxPeople) throw HttpError(403, kWorkspaceFull);
  checkCode(people, code);
  if (findByEmail(toLowerAscii(email), nullptr))
    throw HttpError(409, "An account with this e-mail address already exists.");

  std::string hash;
  std::string* hashOut = &hash;
  const std::string* passwordPtr = &password;
  std::function<void()> work = [hashOut, passwordPtr] { *hashOut = hashPassword(*passwordPtr); };
  co_await runBlocking(work);

  // Another registration may have finished while the password was hashed.
  people = peopleCount();
  if (people >= kMaxPeople) throw HttpError(403, kWorkspaceFull);
  checkCode(people, code);
  if (findByEmail(toLowerAscii(email), nullptr))
    throw HttpError(409, "An account with this e-mail address already exists.");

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
  const bool partner = body.contains("profile") && body["profile"] == "partner";
  const std::string profile = partner ? "partner" : "user";

  std::optional<User> user;
  {
    auto s = db_.prepare("SELECT id, email, name FROM users WHERE test_profile = ?1");
    s.args(profile);
    if (s.step()) user = User{s.text(0), s.text(1), s.text(2)};
  }
  if (!user) {
    if (peopleCount() >= kMaxPeople) throw HttpError(403, kWorkspaceFull);
    const std::string email = partner ? "partner@test.invalid" : "user@test.invalid";
    const std::string name = partner ? "Test partner" : "Test user";
    Transaction tx(db_);
    // "!" is no valid password hash, so nobody can sign in to these accounts with a password.
    const std::string id = createUser(email, name, "!", profile);
    if (peopleCount() == 1) db_.deleteMeta(kSetupCodeKey);
    tx.commit();
    user = User{id, email, name};
    hub_.broadcast(json{{"type", "members.updated"}});
  }
  const std::string token = issueToken(user->id);
  return Response::json(json{{"token", token}, {"user", userJson(*user)}});
}

Response Accounts::logout(Request& req) {
  authenticate(req);
  const std::string auth = req.header("authorization");
  db_.prepare("DELETE FROM tokens WHERE hash = ?1").args(secretHash(trim(auth.substr(7)))).run();
  return Response::json(json{{"ok", true}});
}

Response Accounts::me(Request& req) {
  const User u = authenticate(req);
  json answer{{"user", userJson(u)}, {"transcriptionEnabled", false}, {"callRecordingEnabled", false}};
  if (describeServer) describeServer(answer);
  return Response::json(answer);
}

Response Accounts::invite(Request& req) {
  const User u = authenticate(req);
  if (peopleCount() >= kMaxPeople)
    throw HttpError(409, "Your workspace already has two people, so there is nobody left to invite.");
  const std::string code = randomCode();
  const std::int64_t expiresAt = nowMs() + kInviteLifetimeMs;
  db_.prepare(
         "INSERT INTO invites(slot, code_hash, expires_at, created_by) VALUES(1, ?1, ?2, ?3) "
         "ON CONFLICT(slot) DO UPDATE SET code_hash = excluded.code_hash, expires_at = excluded.expires_at, "
         "created_by = excluded.created_by")
      .args(secretHash(normalizeCode(code)), expiresAt, u.id)
      .run();
  return Response::json(json{{"code", code}, {"expiresAt", expiresAt}});
}

Response Accounts::wsTicket(Request& req) {
  const User u = authenticate(req);
  return Response::json(json{{"ticket", hub_.issueTicket(u.id)}});
}

Response Accounts::members(Request& req) {
  authenticate(req);
  json list = json::array();
  auto s = db_.prepare("SELECT id, email, name FROM users ORDER BY created_at, id");
  while (s.step()) list.push_back(userJson(User{s.text(0), s.text(1), s.text(2)}));
  return Response::json(list);
}

}  // namespace hm
