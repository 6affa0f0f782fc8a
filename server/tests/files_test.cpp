// Uploads streamed to disk with their size limit, downloads with ranges.
#include "support/raw.hpp"
#include "support/workspace.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

using namespace hmtest;

namespace {
// Counts regular files at any depth under dataDir/files. The directory iterator throws if that
// folder does not exist.
std::size_t filesOnDisk(const std::filesystem::path& dataDir) {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dataDir / "files"))
    if (e.is_regular_file()) ++n;
  return n;
}
}  // namespace

TEST(Files, UploadDownloadAndRanges) {
  Workspace w;
  std::string content;
  // Byte n is 'a' + n % 26, so bytes 26 to 51 hold the second full alphabet.
  for (int i = 0; i < 100'000; ++i) content += char('a' + i % 26);
  auto up = w.user->upload("/api/files", "../../etc/Notes \xC3\xA9t\xC3\xA9.txt", content);
  ASSERT_EQ(up.status, 201) << up.body;
  const std::string id = up.json()["id"];
  EXPECT_EQ(up.json()["name"], "Notes \xC3\xA9t\xC3\xA9.txt") << "folders in a name are dropped";
  EXPECT_EQ(up.json()["size"], 100'000);

  auto whole = w.partner->get("/api/files/" + id);
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, content);
  EXPECT_EQ(whole.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(whole.headers["x-content-type-options"], "nosniff");
  EXPECT_EQ(whole.headers["accept-ranges"], "bytes");
  // In the plain filename, each byte of the two-byte UTF-8 é becomes '_', giving "__". filename*
  // carries the same name percent-encoded, with the space as %20.
  EXPECT_EQ(whole.headers["content-disposition"],
            "attachment; filename=\"Notes __t__.txt\"; filename*=UTF-8''Notes%20%C3%A9t%C3%A9.txt");

  auto part = w.partner->request("GET", "/api/files/" + id, {}, {{"Range", "bytes=26-51"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "abcdefghijklmnopqrstuvwxyz");
  // Range ends are inclusive: 26 to 51 is 26 bytes.
  EXPECT_EQ(part.headers["content-range"], "bytes 26-51/100000");
  auto tail = w.partner->request("GET", "/api/files/" + id, {}, {{"Range", "bytes=-4"}});
  // A suffix range of -4 gives the last four bytes, 99,996 to 99,999.
  EXPECT_EQ(tail.body, content.substr(99'996));
  auto outside = w.partner->request("GET", "/api/files/" + id, {}, {{"Range", "bytes=100000-"}});
  EXPECT_EQ(outside.status, 416);
  EXPECT_EQ(outside.headers["content-range"], "bytes */100000");
  EXPECT_FALSE(outside.error().empty());

  // A message can carry the file alone.
  auto msg = w.user->post("/api/channels/general/messages", json{{"clientId", newUuid()}, {"fileId", id}});
  ASSERT_EQ(msg.status, 201);
  EXPECT_EQ(msg.json()["file_name"], "Notes \xC3\xA9t\xC3\xA9.txt");
  EXPECT_EQ(msg.json()["file_size"], 100'000);
  EXPECT_EQ(w.user->get("/api/library?filter=files").json().size(), 1u);

  HttpClient anonymous(w.server->port());
  EXPECT_EQ(anonymous.get("/api/files/" + id).status, 401);
  EXPECT_EQ(anonymous.upload("/api/files", "x.txt", "x").status, 401);
  // Refused on its headers: nothing of a large body is stored, and the answer still arrives.
  auto refused = anonymous.upload("/api/files", "big.bin", std::string(20 * 1024 * 1024, 'b'));
  EXPECT_EQ(refused.status, 401);
  // The file count stays at the single earlier upload.
  EXPECT_EQ(filesOnDisk(w.dir.path()), 1u);
  // An empty file is a valid upload.
  EXPECT_EQ(w.user->upload("/api/files", "empty.bin", "").status, 201);
}

TEST(Files, SizeLimitIsExactAndLeavesNothingBehind) {
  Workspace w;
  // 104,857,600 bytes is 100 MiB, which the error text calls 100 MB.
  const std::size_t limit = 104'857'600;
  std::string content(limit, 'x');
  auto exact = w.user->upload("/api/files", "exact.bin", content);
  ASSERT_EQ(exact.status, 201) << exact.body;
  EXPECT_EQ(exact.json()["size"], limit);
  EXPECT_EQ(filesOnDisk(w.dir.path()), 1u);

  content.push_back('x');
  auto over = w.user->upload("/api/files", "over.bin", content);
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.error(), "Files can be at most 100 MB.");
  EXPECT_EQ(filesOnDisk(w.dir.path()), 1u) << "no temporary file is left";

  // A client that waits for "100 Continue" gets it, then the judgement on its body.
  auto declared = w.user->request("POST", "/api/files", std::string("tiny"),
                                  {{"Content-Type", "multipart/form-data; boundary=b"}, {"Expect", "100-continue"}});
  EXPECT_EQ(declared.status, 400) << "a tiny body that is not multipart";

  auto notMultipart = w.user->request("POST", "/api/files", std::string("{}"));
  EXPECT_EQ(notMultipart.status, 400);
  EXPECT_EQ(filesOnDisk(w.dir.path()), 1u);

  // The server still answers afterwards.
  EXPECT_EQ(w.user->get("/api/channels").status, 200);
}

TEST(Files, AnUploadCutOffMidwayLeavesNothing) {
  Workspace w;
  const std::string head = "POST /api/files HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + w.user->token() +
                           "\r\nContent-Type: multipart/form-data; boundary=cut\r\nContent-Length: 10000000\r\n\r\n"
                           "--cut\r\nContent-Disposition: form-data; name=\"file\"; filename=\"half.bin\"\r\n\r\n";
  // The head claims 10,000,000 bytes but only 3,000,000 follow before the connection is closed.
  sendAndHangUp(w.server->port(), head + std::string(3'000'000, 'h'));
  // The server notices the hang-up and removes the partial file (give it time to have made one).
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  bool clean = false;
  // Polls up to 100 times, 50 ms apart, giving about 5 s for the partial file to be removed.
  for (int i = 0; i < 100 && !clean; ++i) {
    clean = filesOnDisk(w.dir.path()) == 0;
    if (!clean) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(clean);
  EXPECT_EQ(w.user->get("/api/library?filter=files").json().size(), 0u);
  EXPECT_EQ(w.user->get("/api/channels").status, 200);
}

TEST(Files, TheDataFolderIsTheOwnersAlone) {
  Workspace w;
  ASSERT_EQ(w.user->upload("/api/files", "note.txt", "private").status, 201);
  ASSERT_EQ(filesOnDisk(w.dir.path()), 1u);
  std::size_t seen = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(w.dir.path())) {
    const auto perms = e.status().permissions();
    // Every entry under the data folder must grant no permission to group or others.
    EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
              std::filesystem::perms::none)
        << e.path();
    ++seen;
  }
  EXPECT_GE(seen, 4u) << "the database, its journal, the files folder and the upload";
}

TEST(Files, AnUploadsSmallPartsAndEndAreBounded) {
  Workspace w;
  const std::string head = "POST /api/files HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + w.user->token() +
                           "\r\nContent-Type: multipart/form-data; boundary=b\r\n";
  const std::string filePart =
      "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n\r\nhello\r\n";

  // Part names are kept, so they count like values: thousands of named empty parts are refused.
  std::string names;
  // 2000 empty parts, each with a name of about 104 characters.
  for (int i = 0; i < 2000; ++i)
    names +=
        "--b\r\nContent-Disposition: form-data; name=\"" + std::string(100, 'n') + std::to_string(i) + "\"\r\n\r\n\r\n";
  const std::string many = filePart + names + "--b--\r\n";
  RawConnection fields(w.server->port());
  fields.send(head + "Content-Length: " + std::to_string(many.size()) + "\r\n\r\n" + many);
  const std::string refused = fields.read(std::chrono::seconds(5));
  EXPECT_EQ(refused.rfind("HTTP/1.1 400", 0), 0u) << refused.substr(0, 200);

  // After the closing delimiter nothing more is read: the answer comes while the client
  // is still sending a body that never ends.
  RawConnection endless(w.server->port());
  const std::string complete = filePart + "--b--\r\n";
  std::ostringstream chunk;
  // std::hex stays set on the stream, so both chunk sizes are hex. No zero-length chunk follows,
  // so the body never ends.
  chunk << std::hex << complete.size() << "\r\n"
        << complete << "\r\n"
        << std::hex << 65536 << "\r\n"
        << std::string(65536, 'e') << "\r\n";
  endless.send(head + "Transfer-Encoding: chunked\r\n\r\n" + chunk.str());
  const std::string stored = endless.read(std::chrono::seconds(5));
  // The 201 must arrive although the client never finishes its body, and only the one file is
  // stored.
  EXPECT_EQ(stored.rfind("HTTP/1.1 201", 0), 0u) << stored.substr(0, 200);
  EXPECT_EQ(filesOnDisk(w.dir.path()), 1u);
}
