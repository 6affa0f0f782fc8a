/*
 * Handles the backup and restore subcommands. run parses the options that follow the command word
 * in argv[0], rejects options that belong to the other command, then calls backup or restore and
 * prints one summary line. For a backup to a folder it picks a dated name and, with --keep, prunes
 * older dated archives only after the new one is written. runMaintenanceCommand turns errors into
 * exit codes: 2 for a misused command line, 1 for any other failure, 0 on success.
 */
#include "ops/commands.hpp"

#include "common/util.hpp"
#include "ops/backup.hpp"

#include <cstdio>
#include <ctime>
#include <iostream>
#include <optional>
#include <stdexcept>

namespace hm {

namespace fs = std::filesystem;

const char* const kMaintenanceUsage = R"(Backup and restore:
  hollowmere-server backup [--data-dir DIR] --to FILE|FOLDER [--keep N]
                     writes the whole workspace (database, files, call recordings, the key of
                     stored credentials) into one archive while the server keeps running.
                     FILE ends in .tar.gz, .tgz or .tar.zst; given a FOLDER, the archive is
                     named hollowmere-backup-<UTC time>.tar.zst there and --keep N removes
                     all but the newest N of those. It is a plain tar with a manifest of
                     SHA-256 checksums (hollowmere-backup.json); keep it as private as the
                     data folder.
  hollowmere-server restore --from FILE [--data-dir DIR]
                     restores a backup into a new or empty data folder, after checking every
                     member against the manifest; a damaged backup writes nothing.
)";

namespace {

// A separate type lets runMaintenanceCommand tell command-line mistakes (exit 2) from failures of
// the work itself (exit 1).
struct Usage : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string describe(const DatabaseFacts& facts) {
  std::string text = "schema " + std::to_string(facts.schemaVersion);
  // Schema 7 with counts {notes: 12} gives "schema 7, 12 notes"; the tables follow the order of
  // facts.counts.
  for (const auto& [table, count] : facts.counts) text += ", " + std::to_string(count) + " " + table;
  return text;
}

std::string megabytes(std::uint64_t bytes) {
  char text[32];
  // Binary megabytes: 3670016 bytes gives "3.5 MiB".
  std::snprintf(text, sizeof text, "%.1f MiB", double(bytes) / (1 << 20));
  return text;
}

int run(int argc, char** argv, const fs::path& defaultDataDir, const std::string& serverVersion) {
  const std::string command = argv[0];
  fs::path dataDir = defaultDataDir;
  std::optional<fs::path> to, from;
  std::optional<int> keep;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument as this option's value and moves i past it, so a value is never read
    // as an option; an option given last throws Usage.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw Usage(arg + " needs a value");
      return argv[++i];
    };
    // Help returns at once, but the options before it have already been checked and may have
    // thrown.
    if (arg == "--help" || arg == "-h") {
      std::cout << kMaintenanceUsage;
      return 0;
    } else if (arg == "--data-dir") {
      dataDir = value();
    } else if (arg == "--to" && command == "backup") {
      to = fs::path(value());
    } else if (arg == "--keep" && command == "backup") {
      const std::string text = value();
      try {
        std::size_t used = 0;
        // used must cover the whole text and the number must be at least 1: "3" passes, "3x" and
        // "0" are reset, and stoi's exceptions for "abc" or out-of-range input also leave keep
        // empty.
        keep = std::stoi(text, &used);
        if (used != text.size() || *keep < 1) keep.reset();
      } catch (const std::exception&) {
      }
      if (!keep) throw Usage("--keep takes a number of backups, 1 or more, not \"" + text + "\"");
    } else if (arg == "--from" && command == "restore") {
      from = fs::path(value());
    } else {
      throw Usage("unknown option " + arg + " for " + command + " (see --help)");
    }
  }

  initCrypto();
  if (command == "backup") {
    if (!to) throw Usage("backup needs --to FILE or --to FOLDER");
    // Only an existing directory counts as a folder; any other path is taken as the archive file
    // itself.
    const bool folder = fs::is_directory(*to);
    if (keep && !folder) throw Usage("--keep works only with a folder given to --to");
    const fs::path target = folder ? datedBackupName(*to) : *to;
    const BackupSummary s = backup(dataDir, target, serverVersion);
    std::cout << "Backup written to " << s.file.string() << ": " << s.members << " files, " << megabytes(s.bytes)
              << " before compression; the database: " << describe(s.database) << ".\n";
    if (keep) {
      // This is reached only when backup returned, so a failed run never deletes older backups;
      // the new dated archive is counted among the newest keep.
      if (const int removed = pruneDatedBackups(*to, *keep))
        std::cout << "Removed " << removed << " older backup" << (removed == 1 ? "" : "s") << " beyond the newest "
                  << *keep << ".\n";
    }
    return 0;
  }
  if (!from) throw Usage("restore needs --from FILE");
  const RestoreSummary s = restore(*from, dataDir);
  // createdAt is divided by 1000 to give seconds; a zero or negative time, or a failed conversion,
  // leaves "an unknown time".
  const std::time_t made = std::time_t(s.createdAt / 1000);
  char when[64] = "an unknown time";
  std::tm tm{};
  if (made > 0 && gmtime_r(&made, &tm)) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M UTC", &tm);
  std::cout << "Restored " << s.members << " files (" << megabytes(s.bytes) << ") into "
            << fs::absolute(dataDir).string() << " from a backup made " << when << " by hollowmere-server "
            << s.serverVersion << "; the database: " << describe(s.database) << ".\n";
  return 0;
}

}  // namespace

bool isMaintenanceCommand(std::string_view word) { return word == "backup" || word == "restore"; }

// Every exception from run is caught here and reported on stderr, prefixed with the command word.
int runMaintenanceCommand(int argc, char** argv, const fs::path& defaultDataDir, const std::string& serverVersion) {
  try {
    return run(argc, argv, defaultDataDir, serverVersion);
  } catch (const Usage& e) {
    std::cerr << "hollowmere-server " << argv[0] << ": " << e.what() << "\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "hollowmere-server " << argv[0] << ": " << e.what() << "\n";
    return 1;
  }
}

}  // namespace hm
