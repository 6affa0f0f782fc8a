#pragma once
// Consistent copies of the database, taken with SQLite's online backup, so they can be
// made while the server keeps writing.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;

namespace hm {

struct DatabaseFacts {
  int schemaVersion = 0;
  // Rows of the tables people care about, in a fixed order; tables an older schema lacks are left out.
  std::vector<std::pair<std::string, std::int64_t>> counts;
};

// The schema version this build of the server writes.
int currentSchemaVersion();

// Copies the database at `source` into the new file `target` in one read transaction, as a
// self-contained file (no write-ahead log), synced to disk. Throws on failure.
void snapshotDatabase(const std::filesystem::path& source, const std::filesystem::path& target);

// The schema version and record counts of a database file, read without changing it.
DatabaseFacts describeDatabase(const std::filesystem::path& file);

// What an open connection's database holds is copied the same way (the start-up copy
// before a schema change).
void copyDatabase(sqlite3* source, const std::filesystem::path& target);

// Copies of the database kept beside it before each schema change: name and recognition.
inline constexpr std::string_view kUpgradeCopyPrefix = "hollowmere.db.before-upgrade-";
inline constexpr int kUpgradeCopiesKept = 3;
inline bool isUpgradeCopy(std::string_view fileName) { return fileName.starts_with(kUpgradeCopyPrefix); }

// Writes the copy of `db` (at schema `version`) beside `dbPath`, then removes all but the
// newest kUpgradeCopiesKept copies. Returns the new copy's path.
std::filesystem::path keepUpgradeCopy(sqlite3* db, const std::filesystem::path& dbPath, int version);

}  // namespace hm
