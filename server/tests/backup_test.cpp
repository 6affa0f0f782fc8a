// Backup and restore of a whole workspace, damaged backups, and the copy kept before a
// schema upgrade.
#include "ops/archive.hpp"
#include "ops/backup.hpp"
#include "store/schema.hpp"
#include "support/workspace.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

using namespace hmtest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Exit status of one server run and the text that ServerProcess::runToExit captured from it. The
// tests look for their expected sentences in that text.
struct Outcome {
  int status;
  std::string output;
};

// Runs the server binary once as a one-shot command, such as backup, restore or a start that is
// expected to fail, and waits for it to exit.
Outcome runServer(const std::vector<std::string>& args) {
  Outcome r;
  r.status = ServerProcess::runToExit(args, r.output);
  return r;
}

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, because the
// failed stream yields no characters.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates the parent folders first, so a test can plant a file in a folder the server has not made
// yet; an existing file is overwritten.
void writeFile(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Every file of a data folder that a backup must carry, by its path there.
std::map<std::string, std::string> workspaceFiles(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // Keys are relative paths in generic form, so two data folders at different places compare
    // equal when their contents match. Only regular files that hm::belongsInBackup accepts are
    // kept.
    const fs::path rel = e.path().lexically_relative(dir);
    if (e.is_regular_file() && hm::belongsInBackup(rel)) files[rel.generic_string()] = readFile(e.path());
  }
  return files;
}

// The serverTime member differs between any two answers, so it is dropped before comparing views
// taken at different moments; arrays and other values pass through unchanged.
json withoutTime(json j) {
  if (j.is_object()) j.erase("serverTime");
  return j;
}

// A channel's whole conversation, oldest first.
json conversation(HttpClient& who, const std::string& channel) {
  // Pages backwards from the newest messages, prepending each page. A page shorter than 100 ends
  // the walk. For example, 230 messages come back as pages of 100, 100 and 30. With exactly 100
  // messages, one more request returns an empty page, which ends the walk.
  json all = json::array();
  std::string before;
  for (;;) {
    json page = who.get("/api/channels/" + channel + "/messages" + before).json();
    all.insert(all.begin(), page.begin(), page.end());
    if (page.size() < 100) return all;
    // The next page asks for messages before the created_at of page[0], the oldest message on the
    // current page.
    before = "?before=" + std::to_string(page[0]["created_at"].get<std::int64_t>());
  }
}

// What a partner sees of the workspace, apart from one channel that keeps changing.
json view(HttpClient& who, const std::string& callId, const std::string& projectId) {
  // Collects every read a member can make, with serverTime removed, so that one view from the live
  // server and one from the restored server can be compared whole. The general and chatter
  // channels are left out of "messages".
  json v;
  v["me"] = withoutTime(who.get("/api/me").json());
  v["members"] = withoutTime(who.get("/api/members").json());
  v["channels"] = withoutTime(who.get("/api/channels").json());
  for (const char* filter : {"files", "calls", "pinned"})
    v[filter] = withoutTime(who.get(std::string("/api/library?filter=") + filter).json());
  v["call"] = withoutTime(who.get("/api/calls/" + callId).json());
  v["projects"] = withoutTime(who.get("/api/projects").json());
  v["projects"]["ai"].erase("pending");  // counts the busy channel too
  v["project"] = withoutTime(who.get("/api/projects/" + projectId).json());
  // Only the "configured" flag is kept, so the comparison shows that the key survived without
  // reading the key itself.
  v["keyStored"] = who.get("/api/projects/settings").json()["configured"];
  for (const auto& c : v["channels"])
    if (c["name"] != "general" && c["name"] != "chatter")
      v["messages"][c["name"].get<std::string>()] = conversation(who, c["id"]);
  return v;
}

// The smallest recording the server takes: 16 kHz mono 16-bit PCM.
std::string silence() {
  // Appends the low `bytes` bytes of v, least significant first. For example, 32000 (0x7D00) over
  // 4 bytes gives 00 7D 00 00.
  auto le = [](std::string& s, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s += char((v >> (8 * i)) & 0xff);
  };
  // 3200 bytes is 1600 samples of 2 bytes, which is 100 ms at 32000 bytes per second.
  const std::uint32_t data = 3200;
  std::string w = "RIFF";
  // The RIFF size counts everything after this field: "WAVE" (4 bytes), the fmt chunk (8 + 16
  // bytes) and the data header (8 bytes) make 36, plus the samples.
  le(w, 36 + data, 4);
  w += "WAVEfmt ";
  // The fmt chunk fields in order: chunk size 16, format 1 (PCM), 1 channel, 16000 Hz, 32000 bytes
  // per second (16000 × 2), block align 2, and 16 bits per sample.
  for (auto [v, n] : {std::pair{16u, 4}, {1u, 2}, {1u, 2}, {16000u, 4}, {32000u, 4}, {2u, 2}, {16u, 2}}) le(w, v, n);
  w += "data";
  le(w, data, 4);
  // The sample bytes are all zero, so the recording is silence.
  return w + std::string(data, '\0');
}

// A workspace that stays off the network: no analysis request is ever sent.
const std::vector<std::string> kQuiet = {"--openai-base-url", "http://127.0.0.1:9/v1", "--analysis-delay", "86400"};

}  // namespace

TEST(Backup, RestoresEverythingTakenWhileTheServerKeptWriting) {
  Workspace w(kQuiet);
  HttpClient& u = *w.user;
  HttpClient& p = *w.partner;

  const json garden = u.post("/api/channels", json{{"name", "garden"}}).json();
  const json chatter = u.post("/api/channels", json{{"name", "chatter"}}).json();
  std::string picture(300000, '\0');
  // The bytes vary along the whole 300000-byte picture, so a truncated or shifted copy would not
  // compare equal to it.
  for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = char((i * 7919) >> 3);
  const json file = u.upload("/api/files", "plan.png", picture).json();
  const json withFile = u.post("/api/channels/" + garden["id"].get<std::string>() + "/messages",
                               json{{"body", "The plan"}, {"clientId", newUuid()}, {"fileId", file["id"]}})
                            .json();
  // If the upload or the post failed, the server's answer is printed.
  ASSERT_TRUE(withFile.contains("id")) << withFile.dump();
  // A reply and a pin give the restored workspace reply links and a non-empty "pinned" filter to
  // compare.
  ASSERT_EQ(p.post("/api/channels/" + garden["id"].get<std::string>() + "/messages",
                   json{{"body", "Looks good"}, {"clientId", newUuid()}, {"replyTo", withFile["id"]}})
                .status,
            201);
  ASSERT_EQ(p.post("/api/messages/" + withFile["id"].get<std::string>() + "/pin", json{{"pinned", true}}).status, 200);

  // A recorded audio call; its replay stands in as a file in the call's folder.
  const json call =
      u.post("/api/calls", json{{"channelId", "general"}, {"record", true}, {"mediaType", "audio"}}).json();
  const std::string callId = call["id"];
  ASSERT_EQ(p.post("/api/calls/" + callId + "/answer", json{{"recordConsent", true}}).status, 200);
  u.postEmpty("/api/calls/" + callId + "/end");
  ASSERT_EQ(u.upload("/api/calls/" + callId + "/recordings", "me.wav", silence(), {{"offsetMs", "0"}}).status, 201);
  // The replay file is written straight into the call's folder rather than through the server, so
  // the backup must pick up files that only exist on disk.
  writeFile(w.dir.path() / "calls" / callId / "replay.mp4", std::string(70000, 'r') + "moov");

  const json project = u.post("/api/projects", json{{"name", "Boat"}, {"goal", "Sail by June"}}).json();
  const std::string projectId = project["id"];
  ASSERT_EQ(u.post("/api/projects/" + projectId + "/items", json{{"kind", "progress"},
                                                                 {"text", "Sanded the hull"},
                                                                 {"owner", nullptr},
                                                                 {"due", nullptr},
                                                                 {"status", "active"},
                                                                 {"question", ""},
                                                                 {"shareToChat", true},
                                                                 {"clientId", newUuid()}})
                .status,
            201);
  // The settings go back as they were read, without serverTime, plus a generated API key and
  // forgetKey false, so that a key is stored.
  json settings = u.get("/api/projects/settings").json();
  settings.erase("serverTime");
  settings["apiKey"] = "sk-test-" + newUuid();
  settings["forgetKey"] = false;
  ASSERT_EQ(u.put("/api/projects/settings", settings).status, 200);

  const json before = view(u, callId, projectId);
  // A non-empty history shows that the progress item was recorded, so that the comparison covers
  // it.
  ASSERT_FALSE(before["project"]["history"].empty());
  const auto filesBefore = workspaceFiles(w.dir.path());
  // These four relative paths must be present before backing up; the user's recording is stored
  // under the user's id.
  for (const std::string& expected : {std::string("secret.key"), "files/" + file["id"].get<std::string>(),
                                      "calls/" + callId + "/" + w.userId + ".wav", "calls/" + callId + "/replay.mp4"})
    EXPECT_TRUE(filesBefore.count(expected)) << expected;

  // One partner keeps talking all through the backup.
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  // A second client with the user's token posts to chatter in a loop, and `sent` counts only the
  // 201 answers. The main thread waits for 20 of them so that the backup starts while writes are
  // flowing.
  std::thread talker([&] {
    HttpClient c(w.server->port());
    c.setToken(u.token());
    while (!stop)
      if (w.send(c, chatter["id"], "still here " + std::to_string(sent.load())).status == 201) ++sent;
  });
  while (sent < 20) std::this_thread::sleep_for(5ms);
  TempDir out;
  const fs::path archive = out.path() / "workspace.tar.gz";
  // The backup runs as a separate process against the data folder of the server that is still
  // live. sentDuring counts the messages accepted while it ran.
  const int sentBefore = sent;
  const Outcome made = runServer({"backup", "--data-dir", w.dir.path().string(), "--to", archive.string()});
  const int sentDuring = sent - sentBefore;
  stop = true;
  // The thread is stopped and joined before any ASSERT can return early, because destroying a
  // joinable std::thread calls std::terminate.
  talker.join();
  ASSERT_EQ(made.status, 0) << made.output;
  EXPECT_GT(sentDuring, 0) << "the server took messages while the backup ran";
  // The output folder holds exactly one entry, the archive itself.
  EXPECT_EQ(std::distance(fs::directory_iterator(out.path()), fs::directory_iterator()), 1)
      << "no temporary file is left beside the backup";

  TempDir restored;  // exists and is empty
  const Outcome back = runServer({"restore", "--from", archive.string(), "--data-dir", restored.path().string()});
  ASSERT_EQ(back.status, 0) << back.output;
  // The restored folder holds the same set of backed-up files, byte for byte.
  EXPECT_TRUE(workspaceFiles(restored.path()) == filesBefore);

  // A second server runs on the restored folder. The old tokens are reused, so it only answers if
  // the sessions came back in the backup.
  ServerProcess second({true, restored.path(), 0, kQuiet});
  HttpClient u2(second.port()), p2(second.port());
  u2.setToken(u.token());
  p2.setToken(p.token());
  const json after = view(u2, callId, projectId);
  // On failure, json::diff prints the members that differ.
  EXPECT_EQ(after, before) << json::diff(before, after).dump();
  EXPECT_EQ(withoutTime(p2.get("/api/me").json()), withoutTime(p.get("/api/me").json())) << "sessions survive";
  EXPECT_TRUE(u2.get("/api/files/" + file["id"].get<std::string>()).body == picture);

  // The busy channel is one moment of it: everything up to the backup, as it was.
  const json all = conversation(u, chatter["id"]);
  const json kept = conversation(u2, chatter["id"]);
  EXPECT_GE(kept.size(), std::size_t(sentBefore));
  ASSERT_LE(kept.size(), all.size());
  EXPECT_EQ(kept, json(std::vector<json>(all.begin(), all.begin() + std::ptrdiff_t(kept.size()))));
}

namespace {

// Rewrites a backup member by member; `edit` may change a member's name or bytes, or drop it.
void rewrite(const fs::path& from, const fs::path& to,
             const std::function<bool(std::string& name, std::string& bytes)>& edit) {
  // Every member is read whole, in 64 KiB pieces, until read returns 0. The reader is closed at
  // the end of this block, before the output is opened.
  std::vector<std::pair<std::string, std::string>> members;
  {
    hm::ArchiveReader in(from);
    hm::ArchiveReader::Entry e;
    char piece[65536];
    while (in.next(e)) {
      std::string bytes;
      while (const std::size_t n = in.read(piece, sizeof piece)) bytes.append(piece, n);
      members.emplace_back(e.name, bytes);
    }
  }
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // A failed ASSERT here returns only from rewrite; the calling test then goes on with no output
  // file.
  ASSERT_GE(fd, 0);
  {
    hm::ArchiveWriter out(fd, hm::Compression::gzip);
    // Each member is copied out of the list, so edit may change its name and bytes freely. A false
    // return leaves the member out of the new archive.
    for (auto [name, bytes] : members)
      if (edit(name, bytes)) out.addBytes(name, bytes, 0);
    // The archive is finished and its writer destroyed before the descriptor is closed.
    out.finish();
  }
  ::close(fd);
}

}  // namespace

TEST(Backup, DamagedOrHostileBackupsWriteNothing) {
  Workspace w(kQuiet);
  const json file = w.user->upload("/api/files", "notes.txt", std::string(5000, 'n')).json();
  const std::string member = "files/" + file["id"].get<std::string>();
  TempDir out;
  const fs::path good = out.path() / "good.tar.gz";
  // One workspace with a single 5000-byte file gives a good archive, and each case damages a copy
  // of it.
  ASSERT_EQ(runServer({"backup", "--data-dir", w.dir.path().string(), "--to", good.string()}).status, 0);

  // Builds an edit that renames the file member and also rewrites its name inside the manifest.
  // The two stay consistent, so the refusal has to come from the path check.
  auto renamed = [&](const std::string& to) {
    return [=](std::string& name, std::string& bytes) {
      if (name == member) name = to;
      if (name == hm::kManifestName) bytes.replace(bytes.find(member), member.size(), to);
      return true;
    };
  };
  struct Case {
    const char* name;
    std::function<bool(std::string&, std::string&)> edit;  // none: one byte of the compressed file flipped
    const char* says;
  };
  const Case cases[] = {
      // Where the flip lands decides which check refuses it: a damaged stream may end
      // before the manifest, or a member may fail its checksum.
      {"one flipped byte in the file", nullptr, ""},
      {"a member's bytes changed",
       [&](std::string& name, std::string& bytes) {
         // Flips one bit in the middle of the 5000-byte member and keeps its size, so only the
         // checksum can tell.
         if (name == member) bytes[2500] ^= 1;
         return true;
       },
       "does not match its checksum"},
      {"a member that climbs out", renamed("../../escaped"), "not a plain file inside the data folder"},
      {"an absolute member", renamed((out.path() / "escaped").string()), "not a plain file inside the data folder"},
      {"a member missing", [&](std::string& name, std::string&) { return name != member; }, "is missing"},
      {"a member not in the manifest",
       [&](std::string& name, std::string&) {
         // The member is renamed but the manifest keeps the old name.
         if (name == member) name = "files/other";
         return true;
       },
       "which its manifest does not list"},
      {"no manifest", [](std::string& name, std::string&) { return name != hm::kManifestName; }, "has no manifest"},
      {"a newer schema",
       [](std::string& name, std::string& bytes) {
         if (name == hm::kManifestName) {
           json m = json::parse(bytes);
           // 999 stands for any version above the one this server writes.
           m["schemaVersion"] = 999;
           bytes = m.dump();
         }
         return true;
       },
       "made by a newer hollowmere-server"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case writes its own archive, named bad1 to bad8 in table order.
    const fs::path bad = out.path() / ("bad" + std::to_string(++i) + ".tar.gz");
    if (c.edit) {
      rewrite(good, bad, c.edit);
    } else {
      std::string bytes = readFile(good);
      // With no edit, bit 0x10 of the middle byte of the compressed archive is flipped.
      bytes[bytes.size() / 2] ^= 0x10;
      writeFile(bad, bytes);
    }
    // The target folder does not exist beforehand; a refused restore must not create it.
    const fs::path target = out.path() / "restored";
    const Outcome r = runServer({"restore", "--from", bad.string(), "--data-dir", target.string()});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Nothing was restored."), std::string::npos) << r.output;
    EXPECT_FALSE(fs::exists(target));
    // The absolute-member case names out/escaped directly, so no refused restore may have written
    // there.
    EXPECT_FALSE(fs::exists(out.path() / "escaped"));
  }

  // The same rewriting with no change restores: the refusals above come from the changes.
  rewrite(good, out.path() / "same.tar.gz", [](std::string&, std::string&) { return true; });
  // An unchanged rewrite restores and brings back the file's bytes.
  const Outcome same = runServer(
      {"restore", "--from", (out.path() / "same.tar.gz").string(), "--data-dir", (out.path() / "restored").string()});
  EXPECT_EQ(same.status, 0) << same.output;
  EXPECT_TRUE(readFile(out.path() / "restored" / member) == std::string(5000, 'n'));

  // A folder that holds anything is never restored into.
  const Outcome busy =
      runServer({"restore", "--from", good.string(), "--data-dir", (out.path() / "restored").string()});
  // "restored" now holds the previous restore, so a second restore into it is refused and its file
  // stays as it was.
  EXPECT_EQ(busy.status, 1);
  EXPECT_NE(busy.output.find("is not empty"), std::string::npos) << busy.output;
  EXPECT_TRUE(readFile(out.path() / "restored" / member) == std::string(5000, 'n'));
}

TEST(Backup, RefusesWhatWouldGoWrongAndKeepsTheNewestInAFolder) {
  TempDir data, out, empty;
  { ServerProcess first({true, data.path(), 0, kQuiet}); }
  // Starting and stopping a server in `data` leaves a workspace there to back up. `empty` stays
  // empty for the "no workspace" case.
  const std::string d = data.path().string();
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  // Refused backups exit with 1, while wrong or missing options (--keep given with a file target,
  // or no --to or --from) exit with 2.
  const Case cases[] = {
      {{"backup", "--data-dir", d, "--to", (out.path() / "b.zip").string()}, 1, ".tar.gz, .tgz or .tar.zst"},
      {{"backup", "--data-dir", d, "--to", (data.path() / "files" / "b.tar.gz").string()},
       1,
       "outside the data folder"},
      {{"backup", "--data-dir", empty.path().string(), "--to", (out.path() / "b.tar.gz").string()}, 1, "no workspace"},
      {{"backup", "--data-dir", d, "--to", (out.path() / "b.tar.gz").string(), "--keep", "2"}, 2, "only with a folder"},
      {{"backup", "--data-dir", d}, 2, "needs --to"},
      {{"restore", "--data-dir", d}, 2, "needs --from"},
  };
  for (const auto& c : cases) {
    const Outcome r = runServer(c.args);
    EXPECT_EQ(r.status, c.status) << c.args.back() << ": " << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
  }
  // None of the refused runs left anything in the output folder.
  EXPECT_TRUE(fs::is_empty(out.path()));

  // Three planted dated backups and one unrelated file. With a folder as target and --keep 2, the
  // new dated backup makes four, and the two oldest are deleted; notes.txt is not a backup and is
  // left alone.
  for (const char* old : {"20240101T000000Z", "20250101T000000Z", "20250601T000000Z"})
    writeFile(out.path() / (std::string("hollowmere-backup-") + old + ".tar.gz"), "old");
  writeFile(out.path() / "notes.txt", "not a backup");
  const Outcome r = runServer({"backup", "--data-dir", d, "--to", out.path().string(), "--keep", "2"});
  ASSERT_EQ(r.status, 0) << r.output;
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(out.path())) left.push_back(e.path().filename().string());
  // After sorting, the newest planted backup comes first, the new one (whose timestamp is later)
  // comes second, and notes.txt comes last because "n" sorts after "h".
  std::sort(left.begin(), left.end());
  ASSERT_EQ(left.size(), 3u);
  EXPECT_EQ(left[0], "hollowmere-backup-20250601T000000Z.tar.gz");
  EXPECT_TRUE(left[1].starts_with("hollowmere-backup-2") && left[1] > left[0]) << left[1];
  EXPECT_EQ(left[2], "notes.txt");

  // The dated backup is zstd; it restores like gzip.
  ASSERT_TRUE(left[1].ends_with(".tar.zst")) << left[1];
  // The new zstd backup restores into a fresh folder, and the database file comes back.
  const Outcome back = runServer(
      {"restore", "--from", (out.path() / left[1]).string(), "--data-dir", (out.path() / "restored").string()});
  EXPECT_EQ(back.status, 0) << back.output;
  EXPECT_TRUE(fs::is_regular_file(out.path() / "restored" / "hollowmere.db"));
}

namespace {

// Runs the statements and fails the calling helper with SQLite's message if they fail.
void sql(sqlite3* db, const std::string& text) {
  char* err = nullptr;
  ASSERT_EQ(sqlite3_exec(db, text.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
}

// Returns the first column of the first row as text, read through a read-only connection. The
// result is empty if the query fails to prepare or yields no row.
std::string scalar(const fs::path& file, const char* query) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* s = nullptr;
  std::string v;
  if (sqlite3_prepare_v2(db, query, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
    v = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
  sqlite3_finalize(s);
  sqlite3_close(db);
  return v;
}

}  // namespace

TEST(Backup, AnOlderSchemaIsCopiedBeforeItIsUpgraded) {
  TempDir data;
  const fs::path file = data.path() / "hollowmere.db";
  {
    // Builds a version-1 database by hand: the first migration only, user_version 1, one user, the
    // general channel and one message.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sql(db, hm::schemaMigrations()[0]);
    sql(db, "PRAGMA user_version = 1");
    sql(db, "INSERT INTO users VALUES('u1', 'a@example.org', 'a@example.org', 'Ada', '!', 'user', 1000)");
    sql(db, "INSERT INTO channels(id, name, created_at) VALUES('general', 'general', 1000)");
    sql(db,
        "INSERT INTO messages(id, channel_id, user_id, body, created_at) VALUES('m1', 'general', 'u1', "
        "'from the first version', 2000)");
    sqlite3_close(db);
  }
  // Copies from earlier upgrades: only the newest ones are kept.
  for (const char* old : {"20240101T000000Z-schema1", "20250101T000000Z-schema1", "20250601T000000Z-schema1"})
    writeFile(data.path() / (std::string(hm::kUpgradeCopyPrefix) + old), "old");

  // Starting the server upgrades the schema. Beforehand it copies the old database beside it and
  // prunes the older copies, so the oldest planted copy is gone and the second-oldest planted copy
  // sorts first.
  ServerProcess upgraded({true, data.path(), 0, kQuiet});
  std::vector<fs::path> copies;
  for (const auto& e : fs::directory_iterator(data.path()))
    if (hm::isUpgradeCopy(e.path().filename().string())) copies.push_back(e.path());
  std::sort(copies.begin(), copies.end());
  ASSERT_EQ(copies.size(), std::size_t(hm::kUpgradeCopiesKept));
  EXPECT_TRUE(copies[0].filename().string().ends_with("20250101T000000Z-schema1"));
  // The copy that sorts last is the one made by this start. Its name ends with the version it was
  // taken from, and it still holds the version-1 data.
  const fs::path copy = copies.back();
  EXPECT_TRUE(copy.filename().string().ends_with("schema1"));
  EXPECT_EQ(scalar(copy, "PRAGMA user_version"), "1");
  EXPECT_EQ(scalar(copy, "SELECT body FROM messages WHERE id = 'm1'"), "from the first version");
  bool logged = false;
  // The start-up log names the copy's path.
  for (const auto& line : upgraded.log()) logged = logged || line.find(copy.string()) != std::string::npos;
  EXPECT_TRUE(logged);

  HttpClient c(upgraded.port());
  // The test session comes back as u1, the user inserted by hand, so the upgrade kept the existing
  // rows.
  const json session = c.postEmpty("/api/auth/test-session").json();
  EXPECT_EQ(session["user"]["id"], "u1");
  c.setToken(session["token"]);
  const json page = c.get("/api/channels/general/messages").json();
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0]["body"], "from the first version");
  EXPECT_EQ(c.get("/api/projects").status, 200) << "later tables exist";
}

TEST(Backup, RefusesToStartOnANewerSchema) {
  TempDir data;
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((data.path() / "hollowmere.db").c_str(), &db), SQLITE_OK);
    // A user_version one above the number of migrations this server knows makes the database look
    // newer than the server. The server refuses to start it, with exit status 1.
    sql(db, "PRAGMA user_version = " + std::to_string(hm::schemaMigrations().size() + 1));
    sqlite3_close(db);
  }
  const Outcome r = runServer({"--test-mode", "--port", "0", "--data-dir", data.path().string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("written by a newer hollowmere-server"), std::string::npos) << r.output;
}
