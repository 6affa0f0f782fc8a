#pragma once
// What an interrupted backup or restore leaves behind, and how the next run clears it.
// A run that is still going holds an exclusive lock (flock) on its partial archive or its
// unpacking folder, so only what a finished or killed run left is ever removed.
#include <filesystem>
#include <string>
#include <vector>

namespace hm {

// The hidden unpacking folder of a restore inside the data folder.
inline constexpr const char* kRestoringPrefix = ".restoring-";
// The same folder once everything in it is unpacked and checked: what is in it only has to
// be moved into the data folder, the database last.
inline constexpr const char* kRestoredPrefix = ".restored-";

// Takes the lock of a run on its open file or folder `fd`; throws when it cannot.
void lockForRun(int fd, const std::filesystem::path& path);

// Removes the hidden partial archives and database copies of interrupted backups from
// `folder`; returns their names.
std::vector<std::string> removeInterruptedBackups(const std::filesystem::path& folder);

// Removes the unpacking folders of interrupted restores from `dataDir`; returns their names.
// Throws when another restore into the same folder is still running.
std::vector<std::string> removeInterruptedRestores(const std::filesystem::path& dataDir);

// Moves everything in `folder`, a checked restore, into `dataDir`: the database last, then
// the emptied folder goes. Throws when something in the data folder stands in the way.
void moveRestoreIntoPlace(const std::filesystem::path& folder, const std::filesystem::path& dataDir);

// Moves what a checked restore cut short while moving it into place still holds into
// `dataDir`, the database last, and removes its folder; returns the folders' names. Throws
// when a restore is still moving, or when something in the data folder stands in the way.
std::vector<std::string> finishInterruptedRestores(const std::filesystem::path& dataDir);

}  // namespace hm
