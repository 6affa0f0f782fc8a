#pragma once
// The maintenance commands of the server binary: `backup` and `restore`.
#include <filesystem>
#include <string>
#include <string_view>

namespace hm {

bool isMaintenanceCommand(std::string_view word);

// Runs `argv[0]` (backup or restore) with the arguments after it; returns the exit status
// (0 done, 1 failed, 2 wrong arguments).
int runMaintenanceCommand(int argc, char** argv, const std::filesystem::path& defaultDataDir,
                          const std::string& serverVersion);

// The part of --help that describes them.
extern const char* const kMaintenanceUsage;

}  // namespace hm
