#include "store/snapshot.hpp"

#include "common/log.hpp"
#include "common/util.hpp"
#include "store/schema.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace hm {

namespace fs = std::filesystem;

namespace {

struct Connection {
  sqlite3* db = nullptr;
  Connection(const fs::path& file, int flags) {
    if (sqlite3_open_v2(file.c_str(), &db, flags, nullptr) != SQLITE_OK) {
      const std::string why = db ? sqlite3_errmsg(db) : "out of memory";
      sqlite3_close(db);
      throw std::runtime_error("cannot open the database " + file.string() + ": " + why);
    }
    sqlite3_busy_timeout(db, 10000);
  }
  ~Connection() { sqlite3_close(db); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  std::int64_t single(const char* sql, const char* text = nullptr) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string("database: ") + sqlite3_errmsg(db));
    if (text) sqlite3_bind_text(s, 1, text, -1, SQLITE_STATIC);
    const int rc = sqlite3_step(s);
    const std::int64_t v = rc == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
    sqlite3_finalize(s);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) throw std::runtime_error(std::string("database: ") + sqlite3_errmsg(db));
    return v;
  }
};

}  // namespace

int currentSchemaVersion() { return int(schemaMigrations().size()); }

void copyDatabase(sqlite3* source, const fs::path& target) {
  std::error_code ec;
  if (fs::exists(target, ec) || ec)
    throw std::runtime_error("cannot copy the database: " + target.string() + " exists");
  Connection out(target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  sqlite3_backup* b = sqlite3_backup_init(out.db, "main", source, "main");
  if (!b) throw std::runtime_error(std::string("cannot copy the database: ") + sqlite3_errmsg(out.db));
  // All pages in one step: one read transaction, so the copy is one moment of the database
  // even while the server commits (stepping in parts would start over after every write).
  const int rc = sqlite3_backup_step(b, -1);
  sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE)
    throw std::runtime_error(std::string("cannot copy the database: ") +
                             (sqlite3_errcode(out.db) != SQLITE_OK ? sqlite3_errmsg(out.db) : sqlite3_errstr(rc)));
  // The source's WAL mode came along with its first page; a copy must stand alone as one file.
  char* err = nullptr;
  if (sqlite3_exec(out.db, "PRAGMA journal_mode=DELETE", nullptr, nullptr, &err) != SQLITE_OK) {
    const std::string why = err ? err : "unknown error";
    sqlite3_free(err);
    throw std::runtime_error("cannot copy the database: " + why);
  }
}

void snapshotDatabase(const fs::path& source, const fs::path& target) {
  if (!fs::is_regular_file(source)) throw std::runtime_error("there is no database at " + source.string());
  {
    // Read-write without create: reading a database in WAL mode takes part in its shared
    // memory index; nothing is written to it.
    Connection in(source, SQLITE_OPEN_READWRITE);
    copyDatabase(in.db, target);
  }
  syncToDisk(target, false);
}

DatabaseFacts describeDatabase(const fs::path& file) {
  Connection db(file, SQLITE_OPEN_READONLY);
  DatabaseFacts facts;
  facts.schemaVersion = int(db.single("PRAGMA user_version"));
  struct Table {
    const char* name;
    const char* count;
  };
  static const Table tables[] = {
      {"users", "SELECT COUNT(*) FROM users"},
      {"channels", "SELECT COUNT(*) FROM channels"},
      {"messages", "SELECT COUNT(*) FROM messages"},
      {"files", "SELECT COUNT(*) FROM files"},
      {"calls", "SELECT COUNT(*) FROM calls"},
      {"call_recordings", "SELECT COUNT(*) FROM call_recordings"},
      {"projects", "SELECT COUNT(*) FROM projects"},
      {"project_items", "SELECT COUNT(*) FROM project_items"},
      {"project_history", "SELECT COUNT(*) FROM project_history"},
  };
  for (const auto& t : tables) {
    if (!db.single("SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name = ?1", t.name)) continue;
    facts.counts.emplace_back(t.name, db.single(t.count));
  }
  return facts;
}

fs::path keepUpgradeCopy(sqlite3* db, const fs::path& dbPath, int version) {
  const fs::path dir = dbPath.parent_path().empty() ? fs::path(".") : dbPath.parent_path();
  const std::string name = std::string(kUpgradeCopyPrefix) + utcStamp() + "-schema" + std::to_string(version);
  const fs::path target = dir / name;
  // A hidden name until complete, so neither a crash nor a backup run ever takes a half copy.
  const fs::path partial = dir / ("." + name + ".partial");
  std::error_code ec;
  fs::remove(partial, ec);
  try {
    copyDatabase(db, partial);
    syncToDisk(partial, false);
    fs::rename(partial, target);
    syncToDisk(dir, true);
  } catch (...) {
    fs::remove(partial, ec);
    throw;
  }

  std::vector<fs::path> copies;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    if (entry.is_regular_file() && isUpgradeCopy(entry.path().filename().string())) copies.push_back(entry.path());
  // The time stamp in the name sorts like the time.
  std::sort(copies.begin(), copies.end());
  for (std::size_t i = 0; i + kUpgradeCopiesKept < copies.size(); ++i) {
    fs::remove(copies[i], ec);
    if (ec) logLine("Could not remove the old copy " + copies[i].string() + ": " + ec.message());
  }
  return target;
}

}  // namespace hm
