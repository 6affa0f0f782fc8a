// Writing a backup: the database snapshot first, then the workspace's files, then the manifest.
#include "ops/backup.hpp"

#include "common/util.hpp"
#include "ops/archive.hpp"
#include "ops/leftovers.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <vector>

namespace hm {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr std::string_view kDatedPrefix = "hollowmere-backup-";
// zstd: several times faster than gzip on photos and recordings, which do not compress.
constexpr std::string_view kDatedSuffix = ".tar.zst";

bool isDatedBackup(const std::string& name) {
  return name.starts_with(kDatedPrefix) && (name.ends_with(".tar.zst") || name.ends_with(".tar.gz"));
}

// Removes the temporary files of a backup that did not finish.
struct TempFiles {
  std::vector<fs::path> paths;
  ~TempFiles() {
    std::error_code ec;
    for (const auto& p : paths) fs::remove(p, ec);
  }
};

struct OpenFile {
  int fd = -1;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

bool inside(const fs::path& path, const fs::path& folder) {
  const fs::path rel = path.lexically_relative(folder);
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

bool belongsInBackup(const fs::path& relative) {
  if (relative.empty()) return false;
  for (const auto& part : relative) {
    const std::string s = part.string();
    if (s.empty() || s[0] == '.') return false;  // hidden: uploads in flight, work in progress
  }
  const std::string name = relative.filename().string();
  for (std::string_view temporary : {".tmp", ".part", ".partial", "~"})
    if (name.ends_with(temporary)) return false;
  if (std::distance(relative.begin(), relative.end()) == 1) {
    const std::string db(kDatabaseName);
    if (name == db || name == db + "-wal" || name == db + "-shm" || name == db + "-journal") return false;
    if (isUpgradeCopy(name) || name == kManifestName) return false;
  }
  return true;
}

fs::path datedBackupName(const fs::path& folder) {
  return folder / (std::string(kDatedPrefix) + utcStamp() + std::string(kDatedSuffix));
}

int pruneDatedBackups(const fs::path& folder, int keep) {
  std::vector<fs::path> dated;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && isDatedBackup(name)) dated.push_back(entry.path());
  }
  std::sort(dated.begin(), dated.end());  // the time stamp in the name sorts like the time
  int removed = 0;
  for (std::size_t i = 0; i + std::size_t(std::max(keep, 0)) < dated.size(); ++i)
    if (fs::remove(dated[i])) ++removed;
  return removed;
}

BackupSummary backup(const fs::path& dataDirIn, const fs::path& targetIn, const std::string& serverVersion) {
  const fs::path dataDir = fs::absolute(dataDirIn);
  const fs::path target = fs::absolute(targetIn);
  const fs::path database = dataDir / kDatabaseName;
  if (!fs::is_regular_file(database))
    throw std::runtime_error("There is no workspace in " + dataDir.string() + ": it has no " +
                             std::string(kDatabaseName) + ".");
  const auto compression = compressionFor(target);
  if (!compression)
    throw std::runtime_error(
        "Name the backup file with .tar.gz, .tgz or .tar.zst at the end: the name says how it "
        "is compressed.");
  const fs::path folder = target.parent_path();
  if (!fs::is_directory(folder)) throw std::runtime_error("The folder " + folder.string() + " does not exist.");
  if (inside(fs::weakly_canonical(target), fs::canonical(dataDir)))
    throw std::runtime_error("Write the backup outside the data folder " + dataDir.string() +
                             ": a backup kept inside it is lost with it.");

  for (const auto& name : removeInterruptedBackups(folder))
    std::cout << "Removed " << name << ", left in " << folder.string() << " by an interrupted backup.\n";

  // Hidden names until the end, so an interrupted backup never looks like a finished one.
  // The partial archive is locked while this run lives, which keeps the next run's clean-up
  // away from it and from the database copy of the same id.
  const std::string hidden = "." + target.filename().string();
  const std::string run = randomId();
  TempFiles temp;
  const fs::path partial = folder / (hidden + ".partial-" + run);
  const fs::path snapshot = folder / (hidden + ".db-" + run);
  temp.paths = {partial, snapshot};

  OpenFile out;
  out.fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out.fd < 0) throw std::runtime_error("Cannot write " + partial.string() + ": " + std::strerror(errno) + ".");
  lockForRun(out.fd, partial);

  snapshotDatabase(database, snapshot);
  BackupSummary summary;
  summary.file = target;
  summary.database = describeDatabase(snapshot);

  ArchiveWriter writer(out.fd, *compression);
  json members = json::array();
  auto add = [&](const std::string& name, const fs::path& path) {
    OpenFile in;
    in.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in.fd < 0 && errno == ENOENT) return;  // removed since it was listed: no longer part of the workspace
    struct stat st {};
    if (in.fd < 0 || ::fstat(in.fd, &st) != 0)
      throw std::runtime_error("Cannot read " + path.string() + ": " + std::strerror(errno) + ".");
    if (!S_ISREG(st.st_mode)) return;
    const std::string sha = writer.addFile(name, in.fd, std::uint64_t(st.st_size), st.st_mtime);
    members.push_back(json{{"name", name}, {"size", std::uint64_t(st.st_size)}, {"sha256", sha}});
    summary.members += 1;
    summary.bytes += std::uint64_t(st.st_size);
  };

  add(std::string(kDatabaseName), snapshot);
  fs::remove(snapshot);

  // The snapshot came first: every file it refers to was in place before its row was
  // committed, so it is found below. Files added since are taken too; they do no harm.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dataDir, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec) break;
    const fs::path relative = it->path().lexically_relative(dataDir);
    const auto status = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(status)) {
      if (!belongsInBackup(relative)) it.disable_recursion_pending();
      continue;
    }
    if (!fs::is_regular_file(status)) {
      if (!fs::exists(status)) continue;
      std::cerr << "hollowmere-server: left out " << relative.string() << ": not a plain file\n";
      continue;
    }
    if (belongsInBackup(relative)) add(relative.generic_string(), it->path());
  }
  if (ec) throw std::runtime_error("Cannot read the data folder " + dataDir.string() + ": " + ec.message() + ".");

  json counts = json::object();
  for (const auto& [table, count] : summary.database.counts) counts[table] = count;
  const json manifest = {
      {"format", kManifestFormat},
      {"formatVersion", 1},
      {"serverVersion", serverVersion},
      {"createdAt", nowMs()},
      {"schemaVersion", summary.database.schemaVersion},
      {"counts", counts},
      {"members", members},
  };
  writer.addBytes(std::string(kManifestName), manifest.dump(1), nowMs() / 1000);
  writer.finish();
  if (::fsync(out.fd) != 0) throw std::runtime_error("Cannot write " + partial.string() + " to disk.");
  ::close(out.fd);
  out.fd = -1;
  fs::rename(partial, target);
  temp.paths.clear();
  syncToDisk(folder, true);
  return summary;
}

}  // namespace hm
