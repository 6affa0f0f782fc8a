// Backup and restore of a large workspace: time and peak memory of `hollowmere-server backup`
// and `restore`, beside a plain copy of the same data folder as the disk's own speed.
#include "store/db.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Any SQL error prints the message and ends the whole program.
void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "seed: %s\n", err);
    std::exit(1);
  }
}

// Two people, three channels, `messages` messages with their search index, and `files` files
// of random bytes (photos and recordings do not compress) adding up to `fileBytes`.
void seed(const fs::path& dir, long messages, int files, long long fileBytes) {
  { hm::Db schema((dir / "hollowmere.db").string()); }
  // The hm::Db built and dropped just above has already opened this file, and this second raw
  // connection inserts into tables it does not create itself.
  sqlite3* db = nullptr;
  sqlite3_open((dir / "hollowmere.db").c_str(), &db);
  exec(db, "PRAGMA journal_mode=WAL");
  // One transaction holds all the inserts.
  exec(db, "BEGIN");
  // The values are positional, so they follow the users table's column order.
  exec(db,
       "INSERT INTO users VALUES('u1','a@example.org','a@example.org','Ada','!',NULL,1), "
       "('u2','b@example.org','b@example.org','Bo','!',NULL,1)");
  exec(db,
       "INSERT INTO channels(id, name, created_at) VALUES('general','general',1),('garden','garden',1),"
       "('boat','boat',1)");
  sqlite3_stmt* ins = nullptr;
  sqlite3_stmt* fts = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO messages(id, channel_id, user_id, body, created_at) VALUES(?1, ?2, ?3, ?4, ?5)",
                     -1, &ins, nullptr);
  // last_insert_rowid() ties each search row to the message just inserted, so ins must be stepped
  // before fts every time.
  sqlite3_prepare_v2(db, "INSERT INTO message_search(rowid, body, file_name) VALUES(last_insert_rowid(), ?1, '')", -1,
                     &fts, nullptr);
  static const char* words[] = {"the",      "boat", "needs", "paint", "before", "june",  "garden", "beans", "water",
                                "tomorrow", "call", "you",   "later", "plan",   "looks", "good",   "hull",  "sanded"};
  const char* channels[] = {"general", "garden", "boat"};
  // A fixed seed makes the same messages on every run.
  std::mt19937 rng(7);
  for (long i = 0; i < messages; ++i) {
    std::string body;
    // Each body has 5 + 0..14, so 5 to 19, words taken from the 18 in the list.
    for (int k = 0, n = 5 + int(rng() % 15); k < n; ++k) body += (k ? " " : "") + std::string(words[rng() % 18]);
    const std::string id = "m" + std::to_string(i);
    sqlite3_bind_text(ins, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    // Channels go round robin and the author alternates with each message.
    sqlite3_bind_text(ins, 2, channels[i % 3], -1, SQLITE_STATIC);
    sqlite3_bind_text(ins, 3, i % 2 ? "u1" : "u2", -1, SQLITE_STATIC);
    sqlite3_bind_text(ins, 4, body.c_str(), -1, SQLITE_TRANSIENT);
    // Timestamps rise by 10,000 per message from a fixed base.
    sqlite3_bind_int64(ins, 5, 1'600'000'000'000 + i * 10'000);
    sqlite3_step(ins);
    sqlite3_reset(ins);
    sqlite3_bind_text(fts, 1, body.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(fts);
    sqlite3_reset(fts);
  }
  sqlite3_finalize(ins);
  sqlite3_finalize(fts);
  exec(db, "COMMIT");
  // Checkpointing with TRUNCATE moves the WAL into the main file and empties it, so
  // hollowmere.db's size reflects all the rows.
  exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  sqlite3_close(db);

  fs::create_directories(dir / "files");
  // 2^17 values of 8 bytes each.
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  std::mt19937_64 bytes(11);
  for (int f = 0; f < files; ++f) {
    const int fd = ::open((dir / "files" / ("f" + std::to_string(f))).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Each file gets fileBytes / files, written in 1 MiB pieces with a shorter last piece, and
    // each piece is refilled with fresh random values. With the defaults, 2048 MiB / 200 is
    // 10,737,418 bytes: 10 full pieces and one of 251,658 bytes.
    for (long long left = fileBytes / files; left > 0; left -= (1 << 20)) {
      for (auto& v : block) v = bytes();
      if (::write(fd, block.data(), std::size_t(std::min<long long>(left, 1 << 20))) < 0) std::exit(1);
    }
    ::close(fd);
  }
}

long long folderBytes(const fs::path& dir) {
  long long total = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) total += (long long)e.file_size();
  return total;
}

// peakKiB comes from ru_maxrss, which Linux gives in KiB.
struct Result {
  double seconds;
  long peakKiB;
};

// Runs the server binary to its end; its wall time and peak resident memory.
Result run(const std::vector<std::string>& args) {
  // Nothing of the page cache from the seeding or an earlier step helps the next one.
  sync();
  // The clock starts before fork, so the time includes the fork and exec.
  const auto t0 = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    // execv needs mutable char pointers, so the binary and the arguments are copied into strings
    // the child owns.
    std::vector<char*> argv;
    std::string binary = HOLLOWMERE_SERVER_BINARY;
    argv.push_back(binary.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    // Reached only if execv failed, and 127 makes the parent report the step as failed.
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  // wait4 returns the child's own resource use, so peakKiB is the server's peak and not this
  // program's.
  wait4(pid, &status, 0, &usage);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  // A nonzero exit or a death by signal ends the whole bench.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "hollowmere-server %s failed\n", args[0].c_str());
    std::exit(1);
  }
  return {seconds, usage.ru_maxrss};
}

// The disk's own speed: every file read and written once in 1 MiB pieces, then synced.
double plainCopy(const fs::path& from, const fs::path& to) {
  sync();
  const auto t0 = Clock::now();
  std::vector<char> piece(1 << 20);
  fs::create_directories(to);
  for (const auto& e : fs::recursive_directory_iterator(from)) {
    // The target mirrors each entry's path relative to the source folder.
    const fs::path target = to / e.path().lexically_relative(from);
    if (e.is_directory()) {
      fs::create_directories(target);
      continue;
    }
    const int in = ::open(e.path().c_str(), O_RDONLY);
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ssize_t n;
    while ((n = ::read(in, piece.data(), piece.size())) > 0)
      if (::write(out, piece.data(), std::size_t(n)) != n) std::exit(1);
    ::fsync(out);
    ::close(in);
    ::close(out);
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

// The defaults are 1,000,000 messages and 2048 MiB spread over 200 files. Flags come in name and
// value pairs, and unknown names are ignored.
int main(int argc, char** argv) {
  long messages = 1'000'000;
  long long fileMiB = 2048;
  int files = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--messages") messages = std::atol(argv[i + 1]);
    else if (arg == "--file-mib") fileMiB = std::atoll(argv[i + 1]);
    else if (arg == "--files") files = std::atoi(argv[i + 1]);
  }
  // mkdtemp replaces the Xs in place, so pattern then holds the created folder's path.
  char pattern[] = "/tmp/hollowmere-backup-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const fs::path root = pattern;
  const fs::path data = root / "data";
  fs::create_directories(data);
  const auto t0 = Clock::now();
  // << 20 turns MiB into bytes: 2048 becomes 2^31.
  seed(data, messages, files, fileMiB << 20);
  const double dbMiB = double(fs::file_size(data / "hollowmere.db")) / (1 << 20);
  const double allMiB = double(folderBytes(data)) / (1 << 20);
  std::printf("seeded %ld messages (database %.0f MiB) and %d files, %.0f MiB in all, in %.0f s\n", messages, dbMiB,
              files, allMiB, std::chrono::duration<double>(Clock::now() - t0).count());

  // The plain copy is timed before any archive exists and removed right after, so it copies only
  // the data folder.
  const double copy = plainCopy(data, root / "copy");
  fs::remove_all(root / "copy");
  std::printf("%-34s %7.1f s  %6.0f MiB/s\n", "plain copy of the folder", copy, allMiB / copy);
  // Each archive name gets its own backup and restore. All rates divide the data folder's size, so
  // they compare directly with the plain copy.
  for (const char* name : {"backup.tar.gz", "backup.tar.zst"}) {
    const fs::path archive = root / name;
    const Result b = run({"backup", "--data-dir", data.string(), "--to", archive.string()});
    const double archiveMiB = double(fs::file_size(archive)) / (1 << 20);
    std::printf("%-34s %7.1f s  %6.0f MiB/s  peak %6.1f MiB  archive %.0f MiB\n",
                (std::string("backup to ") + name).c_str(), b.seconds, allMiB / b.seconds, b.peakKiB / 1024.0,
                archiveMiB);
    // Restore goes into a fresh folder, and that folder and the archive are removed before the
    // next name's round.
    const Result r = run({"restore", "--from", archive.string(), "--data-dir", (root / "restored").string()});
    std::printf("%-34s %7.1f s  %6.0f MiB/s  peak %6.1f MiB\n", (std::string("restore from ") + name).c_str(),
                r.seconds, allMiB / r.seconds, r.peakKiB / 1024.0);
    fs::remove_all(root / "restored");
    fs::remove(archive);
  }
  fs::remove_all(root);
  return 0;
}
