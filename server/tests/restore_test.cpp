// A restore never fills the disk, and what an interrupted backup or restore left behind is
// cleared by the next run.
#include "ops/backup.hpp"
#include "support/workspace.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

using namespace hmtest;
namespace fs = std::filesystem;

namespace {

struct Outcome {
  int status;
  std::string output;
};

Outcome runServer(const std::vector<std::string>& args, std::uint64_t fileSizeLimit = 0) {
  Outcome r;
  r.status = ServerProcess::runToExit(args, r.output, fileSizeLimit);
  return r;
}

void writeFile(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A tar header for one plain file. Sizes beyond what 11 octal digits hold are written in
// the binary (base-256) form that tar readers take.
std::string tarHeader(const std::string& name, std::uint64_t size) {
  std::string h(512, '\0');
  std::memcpy(h.data(), name.data(), name.size());
  std::memcpy(h.data() + 100, "0000600", 7);
  std::memcpy(h.data() + 108, "0000000", 7);
  std::memcpy(h.data() + 116, "0000000", 7);
  if (size < (std::uint64_t(1) << 33)) {
    std::snprintf(h.data() + 124, 12, "%011llo", static_cast<unsigned long long>(size));
  } else {
    h[124] = char(0x80);
    for (int i = 0; i < 8; ++i) h[135 - i] = char((size >> (8 * i)) & 0xff);
  }
  std::memcpy(h.data() + 136, "00000000000", 11);
  h[156] = '0';
  std::memcpy(h.data() + 257, "ustar", 6);
  std::memcpy(h.data() + 263, "00", 2);
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h.data() + 148, 8, "%06o", sum);
  return h;
}

// A zstd-compressed tar whose first member declares `size` zero bytes, with no manifest:
// a few hundred kilobytes on disk.
void zeroBomb(const fs::path& file, std::uint64_t size) {
  archive* a = archive_write_new();
  ASSERT_EQ(archive_write_set_format_raw(a), ARCHIVE_OK);
  ASSERT_EQ(archive_write_add_filter_zstd(a), ARCHIVE_OK);
  ASSERT_EQ(archive_write_open_filename(a, file.c_str()), ARCHIVE_OK);
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, "tar");
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_size(e, la_int64_t(512 + size + 1024));
  ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK);
  archive_entry_free(e);
  const std::string header = tarHeader("files/big", size);
  ASSERT_EQ(archive_write_data(a, header.data(), header.size()), la_ssize_t(header.size()));
  const std::string zeros(1 << 20, '\0');
  for (std::uint64_t left = size + 1024; left > 0;) {  // the member, then the archive's end
    const std::size_t n = std::size_t(std::min<std::uint64_t>(left, zeros.size()));
    ASSERT_EQ(archive_write_data(a, zeros.data(), n), la_ssize_t(n));
    left -= n;
  }
  ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
}

// Holds an flock on a file or folder, as a backup or restore that is still running does.
struct Held {
  explicit Held(const fs::path& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  }
  ~Held() { ::close(fd); }
  int fd;
};

std::vector<std::string> names(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(Restore, ASmallArchiveDeclaringAHugeMemberWritesNothing) {
  TempDir out;
  const fs::path bomb = out.path() / "small.tar.zst";
  zeroBomb(bomb, std::uint64_t(4) << 30);
  ASSERT_LT(fs::file_size(bomb), 1u << 20) << "the archive itself is small";

  // Whatever the disk has free, not one member may be written before the archive is
  // known to be a backup: no file of the restore may grow past 16 MiB.
  const fs::path target = out.path() / "restored";
  const Outcome r = runServer({"restore", "--from", bomb.string(), "--data-dir", target.string()}, 16 << 20);
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_TRUE(r.output.find("it has no manifest") != std::string::npos ||
              r.output.find("The backup needs at least 4.0 GiB") != std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("Nothing was restored."), std::string::npos) << r.output;
  EXPECT_FALSE(fs::exists(target));
}

TEST(Restore, DeclaredSizesBeyondTheFreeSpaceAreRefusedBeforeAnythingIsRead) {
  TempDir out;
  // A member of 1 EiB, and the archive cut off right after its header: the size alone
  // must stop the restore.
  const fs::path huge = out.path() / "huge.tar";
  writeFile(huge, tarHeader("files/huge", std::uint64_t(1) << 60) + std::string(512, '\0'));
  const fs::path target = out.path() / "restored";
  fs::create_directory(target);
  const Outcome r = runServer({"restore", "--from", huge.string(), "--data-dir", target.string()});
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("The backup needs at least 1073741824.0 GiB, but only "), std::string::npos) << r.output;
  EXPECT_NE(r.output.find(" is free in " + target.string()), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Free some space or restore onto a larger disk. Nothing was restored."), std::string::npos)
      << r.output;
  EXPECT_TRUE(fs::is_empty(target)) << "an empty folder given stays, empty";
}

TEST(Restore, WhatAnInterruptedBackupOrRestoreLeftIsClearedAndNamed) {
  Workspace w({"--openai-base-url", "http://127.0.0.1:9/v1", "--analysis-delay", "86400"});
  TempDir out;
  const std::string data = w.dir.path().string();

  // A backup killed half-way left its hidden partial archive and database copy; another
  // one is still running; other hidden files are nobody's business.
  const std::vector<std::string> left = {".nightly.tar.zst.partial-abc", ".nightly.tar.zst.db-abc",
                                         ".nightly.tar.zst.db-abc-journal", ".x.tgz.db-orphan"};
  for (const auto& name : left) writeFile(out.path() / name, "half");
  const std::vector<std::string> kept = {".running.tar.gz.partial-live", ".running.tar.gz.db-live", ".notes.partial-1",
                                         "notes.txt"};
  for (const auto& name : kept) writeFile(out.path() / name, "keep");
  {
    Held running(out.path() / ".running.tar.gz.partial-live");
    const Outcome b = runServer({"backup", "--data-dir", data, "--to", (out.path() / "b.tar.zst").string()});
    ASSERT_EQ(b.status, 0) << b.output;
    for (const auto& name : left)
      EXPECT_NE(b.output.find("Removed " + name + ", left in " + out.path().string() + " by an interrupted backup."),
                std::string::npos)
          << b.output;
  }
  std::vector<std::string> expected = kept;
  expected.push_back("b.tar.zst");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names(out.path()), expected);

  // A restore killed half-way left its hidden unpacking folder, so the data folder is not
  // empty; the next restore clears it and goes on.
  const fs::path target = out.path() / "restored";
  writeFile(target / ".restoring-abc" / "files" / "half", "half");
  const Outcome r =
      runServer({"restore", "--from", (out.path() / "b.tar.zst").string(), "--data-dir", target.string()});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("Removed .restoring-abc, left in " + target.string() + " by an interrupted restore."),
            std::string::npos)
      << r.output;
  EXPECT_TRUE(fs::is_regular_file(target / "hollowmere.db"));
  for (const auto& name : names(target)) EXPECT_FALSE(name.starts_with(".restoring-")) << name;

  // One that is still running is left alone, and the second restore says why it stops.
  const fs::path busy = out.path() / "busy";
  fs::create_directories(busy / ".restoring-live");
  {
    Held running(busy / ".restoring-live");
    const Outcome again =
        runServer({"restore", "--from", (out.path() / "b.tar.zst").string(), "--data-dir", busy.string()});
    EXPECT_EQ(again.status, 1) << again.output;
    EXPECT_NE(again.output.find("Another restore into " + busy.string() + " is running. Wait for it to end."),
              std::string::npos)
        << again.output;
  }
  EXPECT_EQ(names(busy), std::vector<std::string>{".restoring-live"});
}

TEST(Restore, OneCutShortWhileMovingIntoPlaceIsFinishedNotStartedEmpty) {
  const std::vector<std::string> quiet = {"--openai-base-url", "http://127.0.0.1:9/v1", "--analysis-delay", "86400"};
  Workspace w(quiet);
  const std::string body = "kept through a cut-short restore";
  ASSERT_EQ(w.send(*w.user, "general", body).status, 201);
  const std::string content(5000, 'n');
  const std::string fileId = w.user->upload("/api/files", "notes.txt", content).json()["id"];
  TempDir out;
  const fs::path archive = out.path() / "b.tar.zst";
  const Outcome b = runServer({"backup", "--data-dir", w.dir.path().string(), "--to", archive.string()});
  ASSERT_EQ(b.status, 0) << b.output;
  w.server->stop();

  // The state a restore killed half-way through its moves leaves: its checked folder still
  // holds the database, and the files either wait beside it or are in place already.
  const auto cutShort = [&](const fs::path& target, bool filesInPlace) {
    const Outcome r = runServer({"restore", "--from", archive.string(), "--data-dir", target.string()});
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_EQ(names(target), (std::vector<std::string>{"files", "hollowmere.db"}));
    const fs::path left = target / ".restored-abc";
    fs::create_directory(left);
    fs::rename(target / "hollowmere.db", left / "hollowmere.db");
    if (!filesInPlace) fs::rename(target / "files", left / "files");
  };
  const auto complete = [&](const fs::path& target) {
    EXPECT_TRUE(fs::is_regular_file(target / "hollowmere.db"));
    for (const auto& name : names(target)) EXPECT_FALSE(name.starts_with(".restored-")) << name;
  };

  // The server finishes the move before it opens the database, and says so.
  const fs::path started = out.path() / "started";
  cutShort(started, true);
  {
    ServerProcess server({true, started, 0, quiet});
    complete(started);
    bool said = false;
    for (const auto& line : server.log())
      said =
          said || line.find("Finished moving the restore .restored-abc into " + started.string()) != std::string::npos;
    EXPECT_TRUE(said);
    HttpClient c(server.port());
    const json session = c.postEmpty("/api/auth/test-session").json();
    EXPECT_EQ(session["user"]["id"], w.userId) << "the restored accounts, not a new workspace";
    c.setToken(session["token"]);
    const json page = c.get("/api/channels/general/messages").json();
    bool found = false;
    for (const auto& m : page) found = found || m["body"] == body;
    EXPECT_TRUE(found) << page.dump();
    EXPECT_EQ(c.get("/api/files/" + fileId).body, content);
  }

  // So does the next restore into the folder, and it stops there: the folder holds a backup now.
  const fs::path again = out.path() / "again";
  cutShort(again, false);
  const Outcome r = runServer({"restore", "--from", archive.string(), "--data-dir", again.string()});
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("was interrupted while moving its checked files into place; this run finished moving them "
                          "(.restored-abc), so the folder holds that backup now."),
            std::string::npos)
      << r.output;
  complete(again);
  EXPECT_EQ(names(again), (std::vector<std::string>{"files", "hollowmere.db"}));

  // One still moving is left alone: the server does not start beside it.
  const fs::path busy = out.path() / "busy";
  cutShort(busy, true);
  const std::vector<std::string> moving = names(busy);
  {
    Held running(busy / ".restored-abc");
    std::string output;
    const int status = ServerProcess::runToExit({"--test-mode", "--port", "0", "--data-dir", busy.string()}, output);
    EXPECT_EQ(status, 1) << output;
    EXPECT_NE(output.find("A restore into " + busy.string() + " is still moving its files into place."),
              std::string::npos)
        << output;
  }
  EXPECT_EQ(names(busy), moving);
  EXPECT_TRUE(fs::exists(busy / ".restored-abc" / "hollowmere.db"));
}
