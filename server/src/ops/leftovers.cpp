/*
 * Finds and clears what interrupted backup and restore runs left on disk. It tells live runs from
 * dead ones with a non-blocking exclusive flock: a run that is still going holds that lock on its
 * partial archive or its unpacking folder, so the probe fails with EWOULDBLOCK. Backup leftovers
 * are grouped by the run id taken from their hidden file names, and each group is removed unless
 * its partial archive is busy. Restore leftovers have two stages: ".restoring-" folders are
 * deleted, while a single ".restored-" folder is finished by moving its contents into the data
 * folder, the database last.
 */
#include "ops/leftovers.hpp"

#include "common/util.hpp"
#include "ops/archive.hpp"
#include "ops/backup.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>

namespace hm {

namespace fs = std::filesystem;

namespace {

// free means the probe now holds the lock, busy means someone else holds it, and gone means the
// entry vanished between listing and opening.
enum class Held { free, busy, gone };

// Whether a run still holds `path`. A free one stays locked by us until `fd` is closed.
Held probe(const fs::path& path, int& fd) {
  // O_RDONLY also opens a folder, so the same probe serves the restore folders. O_NOFOLLOW makes
  // the open fail on a symlink, which reaches the throw below.
  fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Already removed since the folder was listed, for example by the run itself finishing, so
    // there is nothing left to clear.
    if (errno == ENOENT) return Held::gone;
    throw std::runtime_error("Cannot open " + path.string() + ": " + std::strerror(errno) + ".");
  }
  // On success the caller owns `fd` and must close it, which releases the lock.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Held::free;
  // Saved before close(), which may overwrite errno.
  const int error = errno;
  ::close(fd);
  fd = -1;
  // With LOCK_NB, EWOULDBLOCK means another open file description holds the lock, which is a live
  // run.
  if (error == EWOULDBLOCK) return Held::busy;
  throw std::runtime_error("Cannot lock " + path.string() + ": " + std::strerror(error) + ".");
}

// Closes on scope exit, including when a removal throws, so a probed lock is never kept.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// ".NAME.partial-ID" or ".NAME.db-ID" (with SQLite's "-journal" after it), where NAME is
// an archive name: the run's id, or nothing for any other file.
std::optional<std::string> backupRunId(const std::string& file, bool& partial) {
  // A leftover starts with a dot and has at least one more character; any other name is never
  // treated as one.
  if (file.size() < 2 || file[0] != '.') return std::nullopt;
  // rfind splits at the last occurrence, so a NAME that itself contains the marker still yields
  // the id after it.
  for (const std::string marker : {".partial-", ".db-"}) {
    const auto at = file.rfind(marker);
    // `at` must be at least 2 so that NAME, file.substr(1, at - 1), has at least one character.
    if (at == std::string::npos || at < 2) continue;
    // Hidden files that carry a marker but whose NAME compressionFor rejects are left alone.
    if (!compressionFor(file.substr(1, at - 1))) continue;
    std::string id = file.substr(at + marker.size());
    // Cuts at the first '-', so a tail of "abc-journal" gives "abc" and the journal is grouped
    // with its database copy.
    id = id.substr(0, id.find('-'));
    // A name ending right at the marker has no id; the other marker is tried next.
    if (id.empty()) continue;
    partial = marker == ".partial-";
    return id;
  }
  return std::nullopt;
}

}  // namespace

// Called by a run on its own freshly opened file or folder. It is non-blocking, so a conflicting
// holder makes it throw instead of waiting, and the lock lasts while `fd` stays open.
void lockForRun(int fd, const fs::path& path) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    throw std::runtime_error("Cannot lock " + path.string() + ": " + std::strerror(errno) + ".");
}

std::vector<std::string> removeInterruptedBackups(const fs::path& folder) {
  struct Run {
    std::optional<fs::path> partial;
    std::vector<fs::path> files;
  };
  // Keyed by run id, so every file of one run is handled together, in id order.
  std::map<std::string, Run> runs;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::error_code ec;
    // The error_code overloads turn a failed check into false, and the is_symlink test excludes
    // links, which is_regular_file would follow.
    if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
    bool partial = false;
    const auto id = backupRunId(entry.path().filename().string(), partial);
    if (!id) continue;
    Run& run = runs[*id];
    // Only one partial path is kept per id; if several are listed, the last one wins.
    if (partial) run.partial = entry.path();
    run.files.push_back(entry.path());
  }
  std::vector<std::string> removed;
  for (auto& [id, run] : runs) {
    Fd held;
    // A running backup created and locked its partial archive before its database copy.
    if (run.partial && probe(*run.partial, held.fd) == Held::busy) continue;
    // Runs with no partial archive, or whose partial is free or gone, lose all their files.
    for (const auto& path : run.files) {
      std::error_code ec;
      // remove() returns false without an error for a file that is already gone; only names really
      // removed are reported.
      if (fs::remove(path, ec)) removed.push_back(path.filename().string());
      else if (ec) throw std::runtime_error("Cannot remove " + path.string() + ": " + ec.message() + ".");
    }
  }
  return removed;
}

std::vector<std::string> removeInterruptedRestores(const fs::path& dataDir) {
  // Collected first, so the folder is not changed while it is being iterated.
  std::vector<fs::path> folders;
  for (const auto& entry : fs::directory_iterator(dataDir)) {
    std::error_code ec;
    if (entry.path().filename().string().starts_with(kRestoringPrefix) && entry.is_directory(ec) &&
        !entry.is_symlink(ec))
      folders.push_back(entry.path());
  }
  std::vector<std::string> removed;
  for (const auto& folder : folders) {
    Fd held;
    const Held state = probe(folder, held.fd);
    // Throws rather than skipping: two restores into one data folder must not run side by side.
    if (state == Held::busy)
      throw std::runtime_error("Another restore into " + dataDir.string() + " is running. Wait for it to end.");
    if (state == Held::gone) continue;
    std::error_code ec;
    // Removed while this call still holds the folder's lock; the lock is released when `held`
    // closes.
    fs::remove_all(folder, ec);
    if (ec) throw std::runtime_error("Cannot remove " + folder.string() + ": " + ec.message() + ".");
    removed.push_back(folder.filename().string());
  }
  return removed;
}

void moveRestoreIntoPlace(const fs::path& folder, const fs::path& dataDir) {
  const fs::path database = folder / std::string(kDatabaseName);
  std::vector<fs::path> rest;
  // Only top-level entries are listed; a subfolder moves whole with one rename.
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path() != database) rest.push_back(entry.path());
  // Checked before anything moves, so this refusal leaves the folder untouched. A clash found in
  // the loop below may come after earlier entries have already moved.
  if (fs::exists(dataDir / std::string(kDatabaseName)) && fs::exists(database))
    throw std::runtime_error("The data folder " + dataDir.string() + " holds a database and the unfinished restore " +
                             folder.filename().string() + " another one. Empty the folder and restore again.");
  for (const auto& path : rest) {
    const fs::path target = dataDir / path.filename();
    // symlink_status, so a dangling symlink at the target also counts as standing in the way.
    if (fs::exists(fs::symlink_status(target)))
      throw std::runtime_error("The unfinished restore " + folder.filename().string() + " in " + dataDir.string() +
                               " cannot be moved into place: " + path.filename().string() +
                               " is there already. Empty the folder and restore again.");
    fs::rename(path, target);
  }
  // Moved last, so a run cut short before this still finds the database in the prefixed folder and
  // finishes the move next time.
  if (fs::exists(database)) fs::rename(database, dataDir / std::string(kDatabaseName));
  // remove() on a folder that is not empty throws, which stops the run before the sync.
  fs::remove(folder);
  syncToDisk(dataDir, true);
}

std::vector<std::string> finishInterruptedRestores(const fs::path& dataDir) {
  std::vector<fs::path> folders;
  // With the error_code overload, a data folder that cannot be listed yields no entries, and the
  // function returns an empty list instead of throwing.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dataDir, ec)) {
    std::error_code e;
    if (entry.path().filename().string().starts_with(kRestoredPrefix) && entry.is_directory(e) && !entry.is_symlink(e))
      folders.push_back(entry.path());
  }
  // Refuses rather than choosing which of several checked restores to move in.
  if (folders.size() > 1)
    throw std::runtime_error("More than one interrupted restore was left in " + dataDir.string() +
                             ". Empty the folder and restore again.");
  std::vector<std::string> finished;
  for (const auto& folder : folders) {
    Fd held;
    const Held state = probe(folder, held.fd);
    if (state == Held::busy)
      throw std::runtime_error("A restore into " + dataDir.string() +
                               " is still moving its files into place. Wait for it to end.");
    if (state == Held::gone) continue;
    // Runs while this call holds the folder's lock, so a second caller probing it sees it busy.
    moveRestoreIntoPlace(folder, dataDir);
    finished.push_back(folder.filename().string());
  }
  return finished;
}

}  // namespace hm
