#pragma once
// Backing up a data folder into one archive, and restoring one into a new folder.
//
// The archive holds the database as one consistent moment (taken while the server may run),
// then every file of the workspace under the data folder by its path there, then the
// manifest kManifestName: format, server and schema versions, record counts and the size
// and SHA-256 of every member.
#include "store/snapshot.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace hm {

inline constexpr std::string_view kManifestName = "hollowmere-backup.json";
inline constexpr std::string_view kManifestFormat = "hollowmere-backup";
inline constexpr std::string_view kDatabaseName = "hollowmere.db";

// Whether the file at `relative` (a path inside the data folder) belongs in a backup: not the
// live database files (the snapshot stands for them), not temporary or hidden files, not the
// copies kept before schema changes.
bool belongsInBackup(const std::filesystem::path& relative);

struct BackupSummary {
  std::filesystem::path file;
  std::uint64_t members = 0;
  std::uint64_t bytes = 0;  // before compression
  DatabaseFacts database;
};

// Writes the backup of `dataDir` to `target` (a file named .tar.gz, .tgz or .tar.zst), under a
// temporary name until it is complete, after removing what interrupted backups left in the
// target's folder (and saying so). Throws with a sentence for people on failure.
BackupSummary backup(const std::filesystem::path& dataDir, const std::filesystem::path& target,
                     const std::string& serverVersion);

// For a folder as the target: the name of a new backup in it, by the current UTC time.
std::filesystem::path datedBackupName(const std::filesystem::path& folder);
// Removes all but the newest `keep` dated backups in `folder`; returns how many went.
int pruneDatedBackups(const std::filesystem::path& folder, int keep);

struct RestoreSummary {
  std::uint64_t members = 0;
  std::uint64_t bytes = 0;
  std::string serverVersion;
  std::int64_t createdAt = 0;
  DatabaseFacts database;
};

// Restores the backup `archive` into `dataDir`, which must be absent or empty but for what an
// interrupted restore left (removed, and said so). Nothing is written before the archive's
// declared sizes are known to fit on the disk and its manifest was read; every member is
// checked against the manifest before anything is moved into place; on any failure nothing is
// left behind. Throws with a sentence for people.
RestoreSummary restore(const std::filesystem::path& archive, const std::filesystem::path& dataDir);

}  // namespace hm
