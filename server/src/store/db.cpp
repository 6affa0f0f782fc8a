/*
 * Wraps one SQLite connection. The constructor opens it in WAL mode and brings the schema up to
 * date, and prepare hands out statements cached by their SQL text. Stmt is a move-only handle that
 * binds, steps and reads one cached statement and resets it when destroyed. Every SQLite failure
 * becomes a DbError carrying the result code, and Transaction pairs BEGIN IMMEDIATE with a
 * rollback unless commit() ran.
 */
#include "store/db.hpp"

#include "common/log.hpp"
#include "store/schema.hpp"
#include "store/snapshot.hpp"

#include <sqlite3.h>

namespace hm {

namespace {
[[noreturn]] void fail(sqlite3* db, int rc) {
  throw DbError(rc, std::string("database: ") + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
}
}  // namespace

// Extended result codes keep the primary code in the low byte, so every kind of constraint failure
// matches.
bool DbError::constraint() const { return (code & 0xff) == SQLITE_CONSTRAINT; }

Stmt::~Stmt() {
  // The handle is only reset, never finalized, because it belongs to Db's cache. A moved-from Stmt
  // holds null and does nothing.
  if (!s_) return;
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
}

Stmt& Stmt::bind(int i, std::int64_t v) {
  sqlite3_bind_int64(s_, i, v);
  return *this;
}

Stmt& Stmt::bind(int i, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view only has to live through this call.
  sqlite3_bind_text(s_, i, v.data(), int(v.size()), SQLITE_TRANSIENT);
  return *this;
}

Stmt& Stmt::bind(int i, const std::optional<std::string>& v) { return v ? bind(i, *v) : bindNull(i); }

Stmt& Stmt::bindNull(int i) {
  sqlite3_bind_null(s_, i);
  return *this;
}

// SQLITE_BUSY after the busy timeout, and any other failure, throws instead of returning.
bool Stmt::step() {
  const int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail(sqlite3_db_handle(s_), rc);
}

void Stmt::run() {
  while (step()) {
  }
}

bool Stmt::isNull(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
std::int64_t Stmt::integer(int col) const { return sqlite3_column_int64(s_, col); }

std::string Stmt::text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
  // Reads by byte count, so embedded NUL bytes survive; SQL NULL comes back as an empty string.
  return p ? std::string(p, std::size_t(sqlite3_column_bytes(s_, col))) : std::string();
}

std::optional<std::string> Stmt::optText(int col) const {
  if (isNull(col)) return std::nullopt;
  return text(col);
}

std::optional<std::int64_t> Stmt::optInteger(int col) const {
  if (isNull(col)) return std::nullopt;
  return integer(col);
}

Db::Db(const std::string& path) : path_(path) {
  const int rc =
      sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close(db_);
    db_ = nullptr;
    throw DbError(rc, "cannot open the database " + path + ": " + msg);
  }
  sqlite3_busy_timeout(db_, 5000);
  exec("PRAGMA journal_mode=WAL");
  // In WAL mode NORMAL keeps every committed transaction through a crash or kill of
  // this process; only a power cut can lose the last moments before a checkpoint.
  // FULL would add an fsync to every message, several milliseconds on common disks.
  exec("PRAGMA synchronous=NORMAL");
  // Checkpoints run on the Checkpointer's thread, never inside a request's commit.
  exec("PRAGMA wal_autocheckpoint=0");
  exec("PRAGMA foreign_keys=ON");
  migrate();
}

Db::~Db() {
  for (auto& [sql, s] : cache_) sqlite3_finalize(s);
  sqlite3_close(db_);
}

// Two Stmts made from the same SQL share one handle, so the first must be done before the second
// binds or steps. The cache grows by one entry per distinct SQL text and is finalized only in the
// destructor.
Stmt Db::prepare(std::string_view sql) {
  auto it = cache_.find(std::string(sql));
  if (it != cache_.end()) return Stmt(it->second);
  sqlite3_stmt* s = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), int(sql.size()), SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  if (rc != SQLITE_OK) fail(db_, rc);
  cache_.emplace(std::string(sql), s);
  return Stmt(s);
}

void Db::exec(const char* sql) {
  char* err = nullptr;
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw DbError(rc, "database: " + msg);
  }
}

std::int64_t Db::changes() const { return sqlite3_changes64(db_); }
std::int64_t Db::lastInsertRowid() const { return sqlite3_last_insert_rowid(db_); }

std::optional<std::string> Db::meta(const std::string& key) {
  auto s = prepare("SELECT value FROM meta WHERE key = ?1");
  s.args(key);
  if (!s.step()) return std::nullopt;
  return s.text(0);
}

void Db::setMeta(const std::string& key, const std::string& value) {
  prepare("INSERT INTO meta(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value")
      .args(key, value)
      .run();
}

void Db::deleteMeta(const std::string& key) { prepare("DELETE FROM meta WHERE key = ?1").args(key).run(); }

void Db::migrate() {
  int version = 0;
  {
    auto s = prepare("PRAGMA user_version");
    if (s.step()) version = int(s.integer(0));
  }
  const auto& steps = schemaMigrations();
  // Take six steps as an example. A database at user_version 4 is first copied aside. Then steps 4
  // and 5 run, each in its own transaction that sets user_version to 5 and then 6, so a failure
  // leaves the last completed version in place. A new file at 0 gets no copy.
  if (version > int(steps.size()))
    throw DbError(SQLITE_ERROR, "This database was written by a newer hollowmere-server (schema " +
                                    std::to_string(version) + "; this one knows up to " + std::to_string(steps.size()) +
                                    "). Start that version or a newer one.");
  // A workspace that already holds data keeps a copy from before the change, so a failed
  // or regretted upgrade can go back to the previous server with the previous database.
  if (version > 0 && version < int(steps.size())) {
    const auto copy = keepUpgradeCopy(db_, path_, version);
    logLine("Schema upgrade from " + std::to_string(version) + " to " + std::to_string(steps.size()) +
            "; the database as it was is kept in " + copy.string());
  }
  for (int v = version; v < int(steps.size()); ++v) {
    Transaction tx(*this);
    exec(steps[std::size_t(v)]);
    exec(("PRAGMA user_version = " + std::to_string(v + 1)).c_str());
    tx.commit();
  }
}

// IMMEDIATE takes the write lock at the start, so a conflict shows up here, under the busy
// timeout, rather than at the first write.
Transaction::Transaction(Db& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }

Transaction::~Transaction() {
  if (!done_) {
    // Errors are swallowed because a destructor that throws while an exception unwinds terminates
    // the program.
    try {
      db_.exec("ROLLBACK");
    } catch (...) {
    }
  }
}

void Transaction::commit() {
  db_.exec("COMMIT");
  done_ = true;
}

}  // namespace hm
