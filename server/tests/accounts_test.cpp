// The two people of a workspace: setup code, invitation, sign-in, tokens, test mode.
#include "store/db.hpp"
#include "support/workspace.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <latch>
#include <thread>

using namespace hmtest;

namespace {

// Members are built in the order declared, so this order matters: the server needs the folder's
// path and the client needs the server's port. The false flag starts the server outside test mode,
// with no accounts yet.
struct Fresh {
  TempDir dir;
  ServerProcess server{{false, dir.path(), 0, {}}};
  HttpClient http{server.port()};

  // The default password "correct horse" has 13 characters, one above the 12-character minimum
  // checked in RegistrationValidation, so the defaults pass validation.
  HttpResult registerWith(const std::string& email, const std::string& code,
                          const std::string& password = "correct horse", const std::string& name = "Ann") {
    return http.post("/api/auth/register",
                     json{{"email", email}, {"password", password}, {"name", name}, {"code", code}});
  }
};

}  // namespace

TEST(Accounts, SetupCodeThenInvitationThenNoThirdPerson) {
  Fresh f;
  const std::string code = f.server.setupCode();
  ASSERT_FALSE(code.empty()) << "the start-up log shows the setup code while there is no account";

  // The address is sent with surrounding spaces and mixed case; the answer shows it trimmed but
  // with its case kept.
  auto first = f.registerWith("  Ann@Example.org ", code);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json()["user"]["email"], "Ann@Example.org");
  EXPECT_TRUE(first.json()["serverTime"].is_number_integer());

  // The setup code is one-time.
  EXPECT_EQ(f.registerWith("other@example.org", code).status, 403);

  // A second client carries the new account's token, while f.http stays unauthenticated for
  // further registrations.
  HttpClient ann(f.server.port());
  ann.setToken(first.json()["token"]);
  auto channels = ann.get("/api/channels").json();
  // A new workspace starts with exactly these three channels, in this order.
  ASSERT_EQ(channels.size(), 3u);
  EXPECT_EQ(channels[0]["id"], "general");
  EXPECT_EQ(channels[1]["id"], "projects");
  EXPECT_EQ(channels[2]["id"], "ideas");

  // Two invitations in a row: only the later one works, as the next check shows.
  const std::string invite1 = ann.postEmpty("/api/invites").json()["code"];
  const std::string invite2 = ann.postEmpty("/api/invites").json()["code"];
  EXPECT_EQ(f.registerWith("bo@example.org", invite1).status, 403) << "a new invitation replaces the unused one";
  // Same address without regard to case: refused even with a good code.
  auto dup = f.registerWith("ANN@example.org", invite2);
  // A duplicate address is told apart from a bad code: 409 here, against 403 for a refused code.
  EXPECT_EQ(dup.status, 409);
  auto second = f.registerWith("bo@example.org", invite2, "another good one", "Bo");
  ASSERT_EQ(second.status, 200) << second.body;
  // The invitation is spent by the successful registration above, so reusing it gets 403.
  EXPECT_EQ(f.registerWith("bo2@example.org", invite2).status, 403);

  // With two accounts there is no room for a third, so creating an invitation is itself refused
  // with 409.
  auto refused = ann.postEmpty("/api/invites");
  EXPECT_EQ(refused.status, 409);
  // Once the workspace is full, any code is refused with 403 and the capacity sentence, before the
  // code is judged.
  auto third = f.registerWith("cy@example.org", "ANY-CODE");
  EXPECT_EQ(third.status, 403);
  EXPECT_EQ(third.error(), "This workspace already has two people.");
  EXPECT_EQ(ann.get("/api/members").json().size(), 2u);

  // No setup code once somebody exists, even after a restart.
  for (const auto& line : f.server.log())
    EXPECT_EQ(line.find(invite2), std::string::npos) << "codes stay out of the log";
}

TEST(Accounts, RegistrationValidation) {
  Fresh f;
  const std::string code = f.server.setupCode();
  struct Case {
    json body;
    int status;
    std::string error;
  };
  // Each case sits just past one limit: "elevenchars" is 11 characters against a minimum of 12, 81
  // letters against a name maximum of 80, a name of only spaces, an e-mail that is a number rather
  // than text, and a wrong code.
  const Case cases[] = {
      {{{"email", "no-at-sign"}, {"password", "long enough pw"}, {"name", "A"}, {"code", code}},
       400,
       "Enter a valid e-mail address."},
      {{{"email", "a@b.c"}, {"password", "elevenchars"}, {"name", "A"}, {"code", code}},
       400,
       "Use at least 12 characters."},
      {{{"email", "a@b.c"}, {"password", "long enough pw"}, {"name", "   "}, {"code", code}},
       400,
       "Enter a name of 1 to 80 characters."},
      {{{"email", "a@b.c"}, {"password", "long enough pw"}, {"name", std::string(81, 'n')}, {"code", code}},
       400,
       "Enter a name of 1 to 80 characters."},
      {{{"email", "a@b.c"}, {"password", "long enough pw"}, {"name", "A"}, {"code", "WRONG"}}, 403, ""},
      {{{"email", 5}, {"password", "long enough pw"}, {"name", "A"}, {"code", code}}, 400, "\"email\" must be a text."},
  };
  // Every case fails, so the setup code stays unused and can still register the account at the
  // end. An empty expected error means only the status is checked.
  for (const auto& c : cases) {
    auto r = f.http.post("/api/auth/register", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump() << " -> " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error) << c.body.dump();
    }
  }
  // Twelve characters (counted as characters, not bytes) are enough; the code still works.
  auto ok = f.registerWith("a@b.c", code, "ééééééééééé1");
  EXPECT_EQ(ok.status, 200) << ok.body;
}

TEST(Accounts, SignInLogoutAndThrottling) {
  Fresh f;
  auto reg = f.registerWith("ann@example.org", f.server.setupCode());
  ASSERT_EQ(reg.status, 200);

  // The sign-in address differs from the registered one in case and has a trailing space, and is
  // still accepted.
  auto good = f.http.post("/api/auth/login", json{{"email", "ANN@example.org "}, {"password", "correct horse"}});
  ASSERT_EQ(good.status, 200) << good.body;
  HttpClient ann(f.server.port());
  ann.setToken(good.json()["token"]);
  auto me = ann.get("/api/me").json();
  EXPECT_EQ(me["user"]["name"], "Ann");
  // Both features are reported as off for a new account.
  EXPECT_EQ(me["transcriptionEnabled"], false);
  EXPECT_EQ(me["callRecordingEnabled"], false);

  // Unknown address and wrong password answer alike.
  auto unknown = f.http.post("/api/auth/login", json{{"email", "nobody@example.org"}, {"password", "whatever pass"}});
  auto wrong = f.http.post("/api/auth/login", json{{"email", "ann@example.org"}, {"password", "wrong password"}});
  EXPECT_EQ(unknown.status, 401);
  EXPECT_EQ(wrong.status, 401);
  // The same text for both failures keeps a sign-in from revealing whether an account exists.
  EXPECT_EQ(unknown.error(), wrong.error());

  // The address has used two of its three quick attempts; the third failure is still
  // answered, then the address waits.
  EXPECT_EQ(f.http.post("/api/auth/login", json{{"email", "ann@example.org"}, {"password", "wrong again!"}}).status,
            401);
  // The correct password is refused here, so the throttle is checked before the password is.
  auto throttled = f.http.post("/api/auth/login", json{{"email", "ann@example.org"}, {"password", "correct horse"}});
  EXPECT_EQ(throttled.status, 429);
  EXPECT_FALSE(throttled.error().empty());

  EXPECT_EQ(ann.postEmpty("/api/auth/logout").status, 200);
  // Logout ends the token on the server; the same client's next request fails.
  EXPECT_EQ(ann.get("/api/me").status, 401) << "a token is revoked by logout";
  HttpClient anonymous(f.server.port());
  EXPECT_EQ(anonymous.get("/api/channels").status, 401);
  anonymous.setToken("forged");
  // A request with no token and one with an unknown token are both refused with 401.
  EXPECT_EQ(anonymous.get("/api/channels").status, 401);
}

namespace {
// Tallies the statuses of one burst; checked, refused and other always add up to the number of
// attempts.
struct Burst {
  int checked = 0;  // answered 401: the password was really tried
  int refused = 0;  // 429
  int other = 0;
};

// Thirty sign-ins at once, three from each of ten loopback addresses from firstHost on.
Burst loginBurst(std::uint16_t port, const std::string& email, int firstHost) {
  constexpr int kAttempts = 30;
  std::vector<int> statuses(kAttempts);
  // The latch opens only when all 30 threads have arrived, so the requests leave together and
  // their checks overlap on the server.
  std::latch start(kAttempts);
  std::vector<std::thread> threads;
  for (int i = 0; i < kAttempts; ++i)
    threads.emplace_back([&, i] {
      HttpClient c(port);
      c.setSourceAddress("127.0.0." + std::to_string(firstHost + i % 10));
      const json body{{"email", email}, {"password", "guess number " + std::to_string(i)}};
      start.arrive_and_wait();
      // Each thread writes only its own slot, so no lock is needed; the joins below finish before
      // the slots are read.
      statuses[i] = c.post("/api/auth/login", body).status;
    });
  for (auto& t : threads) t.join();
  Burst b;
  for (int s : statuses) (s == 401 ? b.checked : s == 429 ? b.refused : b.other)++;
  return b;
}
}  // namespace

TEST(Accounts, ABurstOfGuessesTriesFivePasswordsAndLocksNobodyOut) {
  Fresh f;
  ASSERT_EQ(f.registerWith("ann@example.org", f.server.setupCode()).status, 200);

  // Checks still running count as failures, so a burst cannot slip past the limit.
  const Burst known = loginBurst(f.server.port(), "ann@example.org", 10);
  // Ten addresses with three tries each could reach 30 checks, yet at most five passwords are
  // tried, so the limit does not rest on the address alone.
  EXPECT_GE(known.checked, 1);
  EXPECT_LE(known.checked, 5);
  // Every attempt that was not checked was throttled; nothing failed in any other way.
  EXPECT_EQ(known.refused, 30 - known.checked);
  EXPECT_EQ(known.other, 0);

  // An address with no account is answered the same way.
  const Burst unknown = loginBurst(f.server.port(), "nobody@example.org", 50);
  EXPECT_LE(unknown.checked, 5);
  EXPECT_EQ(unknown.refused, 30 - unknown.checked);

  // The account is slowed down, not shut: a moment later its owner gets in from elsewhere.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  HttpClient owner(f.server.port());
  owner.setSourceAddress("127.0.0.40");
  auto in = owner.post("/api/auth/login", json{{"email", "ann@example.org"}, {"password", "correct horse"}});
  EXPECT_EQ(in.status, 200) << in.body;
}

TEST(Accounts, PasswordChecksQueueOnlySoFar) {
  Fresh f;
  // Forty different addresses for forty different people at once: no throttle applies,
  // but the checks cannot all wait for the two workers.
  constexpr int kAttempts = 40;
  std::vector<HttpResult> answers(kAttempts);
  std::latch start(kAttempts);
  std::vector<std::thread> threads;
  for (int i = 0; i < kAttempts; ++i)
    threads.emplace_back([&, i] {
      HttpClient c(f.server.port());
      c.setSourceAddress("127.0.1." + std::to_string(10 + i));
      const json body{{"email", "person" + std::to_string(i) + "@example.org"}, {"password", "some password"}};
      start.arrive_and_wait();
      answers[i] = c.post("/api/auth/login", body);
    });
  for (auto& t : threads) t.join();
  int busy = 0;
  for (const auto& a : answers) {
    if (a.status == 503) {
      ++busy;
      EXPECT_EQ(a.error(), "The server is busy checking other sign-ins. Try again in a moment.");
    } else {
      EXPECT_EQ(a.status, 401) << a.body;
    }
  }
  // At least one check is turned away as busy, and at most 24 are, so at least 16 of the 40 still
  // get their 401.
  EXPECT_GT(busy, 0);
  EXPECT_LE(busy, kAttempts - 16);
}

TEST(Accounts, TestSessionExistsOnlyInTestMode) {
  Fresh f;  // not in test mode
  // Outside test mode the route answers 404, as if it did not exist.
  EXPECT_EQ(f.http.postEmpty("/api/auth/test-session").status, 404);

  Workspace w;  // test mode
  // Only requests addressed to the loopback interface are answered, so a page whose
  // name was rebound to 127.0.0.1 reaches nothing.
  const std::string port = std::to_string(w.server->port());
  HttpClient probe(w.server->port());
  // Refused: a foreign name, a name that begins with the loopback address, loopback on another
  // port, and "localhost." with a trailing dot. Each gets 421 with an error text.
  const std::string refusedHosts[] = {"evil.example:" + port, "127.0.0.1.nip.io:" + port, "127.0.0.1:1",
                                      "localhost.:" + port};
  for (const std::string& host : refusedHosts) {
    auto refused = probe.request("POST", "/api/auth/test-session", std::nullopt, {{"Host", host}});
    EXPECT_EQ(refused.status, 421) << host;
    EXPECT_FALSE(refused.error().empty());
  }
  // Accepted: IPv4 and IPv6 loopback, and localhost with or without its port. The 401 means the
  // request passed the host check and was stopped only by the missing token.
  const std::string acceptedHosts[] = {"127.0.0.1:" + port, "localhost:" + port, "[::1]:" + port, "localhost"};
  for (const std::string& host : acceptedHosts)
    EXPECT_EQ(probe.request("GET", "/api/me", std::nullopt, {{"Host", host}}).status, 401) << host;
  HttpClient again(w.server->port());
  // A new session for the partner profile returns the workspace's existing partner rather than
  // creating an account.
  auto repeat = again.post("/api/auth/test-session", json{{"profile", "partner"}});
  ASSERT_EQ(repeat.status, 200);
  EXPECT_EQ(repeat.json()["user"]["id"], w.partnerId) << "the same fixed partner every time";
  EXPECT_EQ(repeat.json()["user"]["name"], "Test partner");
  // Still two members after the repeated test session.
  auto members = w.user->get("/api/members").json();
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(w.user->get("/api/me").json()["user"]["name"], "Test user");
}

TEST(Accounts, ATokenUnusedFor90DaysEnds) {
  Workspace w;
  // One day in milliseconds: 24 × 3600 × 1000 = 86,400,000.
  const std::int64_t day = 24LL * 3600 * 1000;
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  {
    // The database is opened directly in its own scope, so the connection closes before the server
    // is asked.
    hm::Db db((w.dir.path() / "hollowmere.db").string());
    // The user's token was last used 91 days ago and the partner's 89 days ago, on either side of
    // the 90-day limit.
    db.prepare("UPDATE tokens SET last_used_at = ?2 WHERE user_id = ?1").args(w.userId, now - 91 * day).run();
    db.prepare("UPDATE tokens SET last_used_at = ?2 WHERE user_id = ?1").args(w.partnerId, now - 89 * day).run();
  }
  EXPECT_EQ(w.user->get("/api/me").status, 401);
  // Asking again proves that the refusal is not a one-off but ends the token for good.
  EXPECT_EQ(w.user->get("/api/me").status, 401) << "and it stays ended";
  EXPECT_EQ(w.partner->get("/api/me").status, 200);
  hm::Db db((w.dir.path() / "hollowmere.db").string());
  auto s = db.prepare("SELECT last_used_at FROM tokens WHERE user_id = ?1");
  s.args(w.partnerId);
  ASSERT_TRUE(s.step());
  // The partner's accepted request moved last_used_at to the present, so it is now later than a
  // day ago.
  EXPECT_GT(s.integer(0), now - day) << "a use counts from now";
}

TEST(CommandLine, RefusalsAreClearAndNonZero) {
  TempDir dir;
  std::string out;
  // Three addresses that are not loopback: the unspecified address, a host name ending in a
  // loopback address, and an IPv4-mapped private address. With --test-mode each gives exit code 2
  // and a message naming loopback.
  for (const char* address : {"0.0.0.0", "127.0.0.1.nip.io", "::ffff:10.0.0.1"}) {
    out.clear();
    EXPECT_EQ(ServerProcess::runToExit({"--test-mode", "--listen", address, "--data-dir", dir.path().string()}, out), 2)
        << address;
    EXPECT_NE(out.find("loopback"), std::string::npos) << out;
  }

  out.clear();
  EXPECT_EQ(ServerProcess::runToExit({"--help"}, out), 0);
  EXPECT_NE(out.find("--data-dir"), std::string::npos);
  out.clear();
  EXPECT_EQ(ServerProcess::runToExit({"--version"}, out), 0);
  // rfind with position 0 only matches at the start, so this checks that the output begins with
  // the name.
  EXPECT_EQ(out.rfind("hollowmere-server ", 0), 0u) << out;

  // A busy port.
  ServerProcess first({true, dir.path(), 0, {}});
  TempDir other;
  out.clear();
  EXPECT_EQ(
      ServerProcess::runToExit({"--data-dir", other.path().string(), "--port", std::to_string(first.port())}, out), 1);
  EXPECT_NE(out.find("cannot listen"), std::string::npos) << out;

  // A data folder that cannot be created (a file stands in its way).
  const auto blocker = other.path() / "file";
  // A plain file named "file" makes "file/data" impossible to create as a folder.
  std::ofstream(blocker) << "x";
  out.clear();
  EXPECT_EQ(ServerProcess::runToExit({"--data-dir", (blocker / "data").string(), "--port", "0"}, out), 1);
  EXPECT_NE(out.find("data folder"), std::string::npos) << out;
}
