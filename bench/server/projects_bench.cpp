// Times the projects module in-process on a large workspace: the analysis bookkeeping of
// one batch (everything but the model's own time) and the "/api/projects" answer.
#include "app/app.hpp"
#include "common/util.hpp"
#include "store/db.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {
using Clock = std::chrono::steady_clock;
using hm::json;

// Returns fractional milliseconds, so steps shorter than 1 ms keep their precision.
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// CPU time of this thread: on a machine shared with other work, what the step itself costs.
double cpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  // Seconds and nanoseconds are folded into one millisecond figure. Callers only subtract two
  // readings, so this clock's starting point does not matter.
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// The samples come in by value, so sorting them leaves the caller's vector alone. Percentiles are
// plain indexes: with 30 runs, p50 is t[15] and p90 is t[27]. The vector must hold at least one
// sample.
void report(const char* what, std::vector<double> t, double goal) {
  std::sort(t.begin(), t.end());
  std::printf("%-48s p50 %7.2f ms  p90 %7.2f ms  max %7.2f ms  (goal <= %g ms, %zu runs)\n", what, t[t.size() / 2],
              t[t.size() * 9 / 10], t.back(), goal, t.size());
}

// Straight into the database, as the server itself would have stored them.
void seed(const std::filesystem::path& db, int messages, int projects, int notes, std::vector<std::string>& ids,
          const std::string& userId) {
  sqlite3* h = nullptr;
  sqlite3_open(db.c_str(), &h);
  // One transaction wraps every insert, so the rows land in a single commit instead of one commit
  // per row.
  sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* m = nullptr;
  sqlite3_prepare_v2(h, "INSERT INTO messages(id, channel_id, user_id, body, created_at) VALUES(?1, ?2, ?3, ?4, ?5)",
                     -1, &m, nullptr);
  const char* channels[] = {"general", "projects", "ideas"};
  // Messages are 10 s apart and the last one lands just before now. For 100,000 messages the first
  // is 1,000,000,000 ms earlier, about 11.6 days back.
  const std::int64_t start = hm::nowMs() - std::int64_t(messages) * 10'000;
  for (int i = 0; i < messages; ++i) {
    // ids stays in insertion order, so its tail holds the newest messages, which main later cites
    // as sources.
    ids.push_back(hm::randomId());
    const std::string body = "Message " + std::to_string(i) +
                             ": we talked about the order for the bakery, the van "
                             "and who calls the supplier on Monday about flour prices.";
    // SQLITE_TRANSIENT makes SQLite copy the text, because the body string is rebuilt each turn
    // and the ids vector may reallocate.
    sqlite3_bind_text(m, 1, ids.back().c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(m, 2, channels[i % 3], -1, SQLITE_STATIC);
    sqlite3_bind_text(m, 3, userId.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(m, 4, body.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(m, 5, start + std::int64_t(i) * 10'000);
    // Resetting after each step lets the one prepared statement be bound again for the next row.
    sqlite3_step(m);
    sqlite3_reset(m);
  }
  sqlite3_finalize(m);
  sqlite3_stmt* p = nullptr;
  sqlite3_prepare_v2(
      h, "INSERT INTO projects(id, name, goal, stage, created_at, updated_at) VALUES(?1, ?2, '', ?3, ?4, ?4)", -1, &p,
      nullptr);
  sqlite3_stmt* n = nullptr;
  sqlite3_prepare_v2(h,
                     "INSERT INTO project_items(id, project_id, kind, text, status, sources, created_at, updated_at) "
                     "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7)",
                     -1, &n, nullptr);
  const char* kinds[] = {"status", "decision", "commitment", "progress", "blocker", "question", "idea", "suggestion"};
  for (int i = 0; i < projects; ++i) {
    // Project ids follow the plain pattern "project-N", so main can address any project by its
    // number.
    const std::string id = "project-" + std::to_string(i), name = "Project number " + std::to_string(i);
    sqlite3_bind_text(p, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(p, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    // Every fourth project, starting at 0 (0, 4, 8, …), gets the stage "idea" and the rest get
    // "project".
    sqlite3_bind_text(p, 3, i % 4 ? "project" : "idea", -1, SQLITE_STATIC);
    sqlite3_bind_int64(p, 4, start + i);
    sqlite3_step(p);
    sqlite3_reset(p);
    for (int k = 0; k < notes; ++k) {
      const std::string itemId = id + "-note-" + std::to_string(k);
      const std::string text =
          "Note " + std::to_string(k) + " of " + name + ": the supplier agreed to deliver on Fridays.";
      // Notes cite seeded messages round-robin. With 50 notes, project 3's note 7 cites message
      // (3·50 + 7) % messages = 157.
      const std::string& src = ids[std::size_t((i * notes + k) % messages)];
      // sources is a JSON array holding one object with the message id, the note text as its
      // quote, and that text's content hash.
      const std::string sources =
          json::array({json{{"id", src}, {"quote", text}, {"hash", hm::contentHash(text)}}}).dump();
      sqlite3_bind_text(n, 1, itemId.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(n, 2, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(n, 3, kinds[k % 8], -1, SQLITE_STATIC);
      sqlite3_bind_text(n, 4, text.c_str(), -1, SQLITE_TRANSIENT);
      // The superseded test comes first. Of 50 notes, k = 9, 19, 29, 39 and 49 are superseded, k =
      // 3, 10, 17, 24, 31, 38 and 45 are pending, and the other 38 are active.
      sqlite3_bind_text(n, 5, k % 10 == 9 ? "superseded" : (k % 7 == 3 ? "pending" : "active"), -1, SQLITE_STATIC);
      sqlite3_bind_text(n, 6, sources.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(n, 7, start + k);
      sqlite3_step(n);
      sqlite3_reset(n);
    }
  }
  sqlite3_finalize(p);
  sqlite3_finalize(n);
  sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(h);
}

// Builds a Request by hand and runs it through the router's match, with no socket involved. Routes
// without a synchronous handler throw.
hm::Response call(hm::Router& router, const std::string& method, const std::string& path, const std::string& token,
                  const std::string& body = "") {
  hm::Request req;
  req.method = method;
  req.path = path;
  req.body = body;
  req.remoteAddress = "127.0.0.1";
  // An empty token sends no authorization header, which is how the test-session call is made.
  if (!token.empty()) req.headers["authorization"] = "Bearer " + token;
  auto match = router.match(req);
  if (!match.route || !match.route->sync) throw std::runtime_error("no route for " + path);
  return match.route->sync(req);
}
}  // namespace

int main(int argc, char** argv) {
  int messages = 100'000, projects = 200, notes = 50, runs = 30;
  bool keep = false;
  int listLoop = 0;  // extra list calls at the end, for a profiler
  // Flags are read as name/value pairs. A trailing name without a value is ignored, an unknown
  // name skips its value, and atoi turns a non-number into 0.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--messages") messages = std::atoi(argv[i + 1]);
    else if (a == "--projects") projects = std::atoi(argv[i + 1]);
    else if (a == "--notes") notes = std::atoi(argv[i + 1]);
    else if (a == "--runs") runs = std::atoi(argv[i + 1]);
    else if (a == "--list-loop") listLoop = std::atoi(argv[i + 1]);
    else if (a == "--keep") keep = std::string(argv[i + 1]) == "1";
  }
  hm::initCrypto();
  // mkdtemp rewrites the XXXXXX in place, so the pattern has to be a writable array rather than a
  // string literal.
  char pattern[] = "/tmp/hollowmere-projects-bench-XXXXXX";
  const std::filesystem::path dir = mkdtemp(pattern);
  std::vector<std::string> ids;
  {
    // This first App lays out the database and supplies the user id for the seeded rows. It goes
    // out of scope with the block, and the App that is measured is opened afresh on the filled
    // database.
    hm::App app(dir, true);
    auto session = json::parse(call(app.router(), "POST", "/api/auth/test-session", "").body);
    const std::string token = session["token"], userId = session["user"]["id"];
    const auto seeded = Clock::now();
    seed(dir / "hollowmere.db", messages, projects, notes, ids, userId);
    std::printf("seeded %d messages, %d projects of %d notes in %.1f s\n", messages, projects, notes,
                ms(Clock::now() - seeded) / 1000);
  }
  hm::App app(dir, true);
  auto session = json::parse(call(app.router(), "POST", "/api/auth/test-session", "").body);
  const std::string token = session["token"];
  hm::Projects& p = app.projects();
  // A separate Db handle, used only to rewind the analysis cursor between runs.
  hm::Db db((dir / "hollowmere.db").string());

  std::vector<double> prepare, apply, list, detail, prepareCpu, applyCpu, listCpu;
  for (int r = 0; r < runs; ++r) {
    // The newest 200 messages wait to be analysed.
    db.setMeta(hm::projects_detail::kCursorKey, std::to_string(messages - 200));
    double c0 = cpuMs();
    auto t0 = Clock::now();
    auto batch = p.prepareBatch();
    auto t1 = Clock::now();
    prepareCpu.push_back(cpuMs() - c0);
    // The check comes after both clocks are read, so it is not part of the timing.
    if (!batch) throw std::runtime_error("no batch");
    // An answer of 30 operations, each citing messages of the batch.
    json ops = json::array();
    for (int k = 0; k < 30; ++k) {
      // The sources are the 30 newest ids (ids[messages − 1 − k]), which are inside the 200
      // rewound messages.
      const std::string& src = ids[std::size_t(messages - 1 - k)];
      // Projects rotate by 7 per run. Run 2, op 3 goes to project (14 + 3) % projects =
      // project-17.
      const std::string project = "project-" + std::to_string((r * 7 + k) % projects);
      // Every third op (k = 2, 5, …) is link_messages, so each answer has 10 of those and 20
      // add_note ops. Both kinds carry every field.
      json op = {{"op", k % 3 == 2 ? "link_messages" : "add_note"},
                 {"project", project},
                 {"kind", "progress"},
                 {"text", "Delivered batch " + std::to_string(k)},
                 {"status", "active"},
                 {"sources", {src}},
                 {"message_ids", {src}}};
      ops.push_back(op);
    }
    const std::string content = json{{"operations", ops}}.dump();
    c0 = cpuMs();
    auto t2 = Clock::now();
    p.applyAnswer(*batch, content);
    auto t3 = Clock::now();
    applyCpu.push_back(cpuMs() - c0);
    prepare.push_back(ms(t1 - t0));
    apply.push_back(ms(t3 - t2));
    c0 = cpuMs();
    auto t4 = Clock::now();
    // The list is timed on the wall clock and in CPU time. The detail call below is timed only on
    // the wall clock, from t5 to t6, and its status is not checked.
    auto answer = call(app.router(), "GET", "/api/projects", token);
    auto t5 = Clock::now();
    listCpu.push_back(cpuMs() - c0);
    call(app.router(), "GET", "/api/projects/project-" + std::to_string(r % projects), token);
    auto t6 = Clock::now();
    if (answer.status != 200) throw std::runtime_error("list failed");
    list.push_back(ms(t5 - t4));
    detail.push_back(ms(t6 - t5));
  }
  // Each total adds the prepare and apply times of the same run.
  std::vector<double> total, totalCpu;
  for (std::size_t i = 0; i < prepare.size(); ++i) {
    total.push_back(prepare[i] + apply[i]);
    totalCpu.push_back(prepareCpu[i] + applyCpu[i]);
  }
  // The goals are printed next to the results and are not enforced.
  report("analysis: prepare a batch of 200 messages", prepare, 50);
  report("analysis: apply 30 operations", apply, 50);
  report("analysis: bookkeeping of one batch (both)", total, 50);
  report("  the same, CPU time", totalCpu, 50);
  report("GET /api/projects (list with AI status)", list, 10);
  report("  the same, CPU time", listCpu, 10);
  report("GET /api/projects/ID (detail, 50 notes)", detail, 10);
  // These calls run after the report and are not timed, so a profiler can sample the list path
  // many times.
  for (int i = 0; i < listLoop; ++i) call(app.router(), "GET", "/api/projects", token);
  if (keep) std::printf("data folder kept: %s\n", dir.c_str());
  else std::filesystem::remove_all(dir);
  return 0;
}
