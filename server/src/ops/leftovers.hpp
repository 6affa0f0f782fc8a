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

// Takes the lock of a run on its open file or folder `fd`; throws when it cannot.
void lockForRun(int fd, const std::filesystem::path& path);

// Removes the hidden partial archives and database copies of interrupted backups from
// `folder`; returns their names.
std::vector<std::string> removeInterruptedBackups(const std::filesystem::path& folder);

// Removes the unpacking folders of interrupted restores from `dataDir`; returns their names.
// Throws when another restore into the same folder is still running.
std::vector<std::string> removeInterruptedRestores(const std::filesystem::path& dataDir);

}  // namespace hm
