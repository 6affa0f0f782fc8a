// Recorded calls at their edges: a media worker that is restarting, worn down
// by bad offers, stuck, or cut off from FFmpeg; the partner watching a solo
// session; the worker leaving while it answers.
#include "media_support.hpp"

#include "support/raw.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

using namespace hmtest;
using namespace std::chrono_literals;

namespace {

// The error text each malformed capture offer must get, checked besides the 400, so all three
// kinds are refused the same way.
const char* kUnreadableOffer = "This capture offer could not be read.";

// Stops at the first error and returns the count so far, so a folder that cannot be opened counts
// 0 instead of throwing.
std::size_t entries(const std::filesystem::path& folder) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

// A thread count and an open-descriptor count, read separately from /proc/PID/task and
// /proc/PID/fd.
struct Usage {
  std::size_t threads = 0, descriptors = 0;
};

// The names of a process's threads, and where its descriptors lead, for a failure's message.
std::string describe(pid_t pid) {
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  std::map<std::string, int> names;
  std::error_code ec;
  // Threads are grouped by their comm name, so a leak shows up as one name with a large count.
  for (auto it = std::filesystem::directory_iterator(proc / "task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string name;
    std::getline(comm, name);
    ++names[name];
  }
  for (auto it = std::filesystem::directory_iterator(proc / "fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // Targets such as "socket:[123]" are cut at the '[' so all sockets or pipes group together. A
    // file path has no '[' and stays whole, because find returns npos.
    const std::string target = std::filesystem::read_symlink(it->path(), ec).string();
    ++names["fd " + target.substr(0, target.find('['))];
  }
  std::string text;
  // One line per name with its count, in map order.
  for (const auto& [name, count] : names) text += name + " x" + std::to_string(count) + "\n";
  return text;
}

Usage usage(pid_t pid) {
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  return {entries(proc / "task"), entries(proc / "fd")};
}

// Polls until the process uses no more than `most` threads and descriptors.
Usage waitUsageAtMost(pid_t pid, Usage most) {
  // Resources can take a while to be released, so this polls every 200 ms for up to 60 s. It
  // returns the last reading even when that is still over the bound, so the caller's check reports
  // real numbers.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  Usage now = usage(pid);
  while ((now.threads > most.threads || now.descriptors > most.descriptors) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
    now = usage(pid);
  }
  return now;
}

// The soft limit on open files of a process, from /proc/PID/limits.
long openFilesLimit(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Max open files", 0) == 0) {
      // The first number after the label is the soft limit; the hard one follows it. Without such
      // a line the result is -1.
      std::istringstream fields(line.substr(std::string("Max open files").size()));
      long soft = -1;
      fields >> soft;
      return soft;
    }
  return -1;
}

// An HTTP answer read off a raw connection (the server closes it: "Connection: close").
HttpResult parseRaw(const std::string& text) {
  HttpResult r;
  // The status is the three characters after "HTTP/1.1 ", so "HTTP/1.1 200 OK" gives 200. Any
  // other text leaves the status unset.
  if (text.rfind("HTTP/1.1 ", 0) == 0) r.status = std::stoi(text.substr(9, 3));
  if (auto at = text.find("\r\n\r\n"); at != std::string::npos) r.body = text.substr(at + 4);
  return r;
}

// A hand-built request lets a test send it on a RawConnection and read the answer only later,
// keeping the request pending meanwhile. Content-Length counts the bytes of body.
std::string rawPost(const std::string& target, const std::string& token, const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
         "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// Lets a stopped process go on whatever the test's outcome.
struct Resume {
  pid_t pid;
  // Runs even when an ASSERT leaves the test early, so a worker stopped with SIGSTOP never stays
  // stopped.
  ~Resume() { kill(pid, SIGCONT); }
};

}  // namespace

TEST_F(Media, CallsAnsweredWhileTheWorkerRestartsAreRecorded) {
  Workspace w(kRecordingArgs, kRecordingEnv);
  ASSERT_TRUE(recordingEnabled(*w.user));
  const auto mine = speech(w.dir.path(), "mine", "We should plan the garden this weekend.");
  const auto theirs = speech(w.dir.path(), "theirs", "Buy some fresh bread and coffee.");
  // Kills the worker and waits until that pid is no longer the server's child, so the next request
  // meets a worker that is gone or only just restarted.
  auto killWorker = [&] {
    const pid_t worker = workerPid(w.server->pid());
    ASSERT_GT(worker, 0);
    ASSERT_EQ(kill(worker, SIGKILL), 0);
    ASSERT_TRUE(waitWorkerGone(w.server->pid(), worker));
  };

  // An audio call: its uploads wait for the next worker's speech engine.
  auto placed = w.user->post("/api/calls", json{{"channelId", "general"}, {"record", true}, {"mediaType", "audio"}});
  ASSERT_EQ(placed.status, 201);
  const json call = placed.json();
  killWorker();
  auto answered = w.partner->post(callPath(call, "/answer"), json{{"recordConsent", true}});
  ASSERT_EQ(answered.status, 200) << answered.body;
  EXPECT_EQ(answered.json()["transcript_status"], "awaiting_audio");
  w.user->postEmpty(callPath(call, "/end"));
  // The offsets place the partner's clip one second after the user's.
  ASSERT_EQ(w.user->upload(callPath(call, "/recordings"), "a.wav", mine, {{"offsetMs", "0"}}).status, 201);
  ASSERT_EQ(w.partner->upload(callPath(call, "/recordings"), "b.wav", theirs, {{"offsetMs", "1000"}}).status, 201);
  // Allows time for the restarted worker to come up and transcribe.
  EXPECT_EQ(waitTranscript(*w.user, call, {"ready", "failed", "off"}, 120s), "ready");

  // A video call: each capture offer waits for the next worker, and the same
  // person's second offer meanwhile is refused rather than answered twice.
  const json video = placeVideo(*w.user);
  // Both offers are built before the kill, so their ICE gathering is not affected by it.
  Capture myCapture(loop), theirCapture(loop);
  killWorker();
  answered = w.partner->post(callPath(video, "/answer"), json{{"recordConsent", true}});
  ASSERT_EQ(answered.status, 200) << answered.body;
  EXPECT_EQ(answered.json()["replay_status"], "awaiting_media");
  // The user's offer is sent raw and its answer left unread, so it is still pending when the same
  // user offers again.
  RawConnection held(w.server->port());
  held.send(rawPost(callPath(video, "/capture/offer"), w.user->token(), json{{"sdp", myCapture.offer}}.dump()));
  auto twice = w.user->post(callPath(video, "/capture/offer"), json{{"sdp", myCapture.offer}});
  EXPECT_EQ(twice.status, 409) << twice.body;
  theirCapture.send(*w.partner, video);
  // The pending answer may wait for the new worker, hence the long read.
  myCapture.accept(parseRaw(held.read(40s)));
  ASSERT_EQ(myCapture.answer.status, 200) << myCapture.answer.body;
  ASSERT_EQ(theirCapture.answer.status, 200) << theirCapture.answer.body;
  ASSERT_TRUE(myCapture.connect());
  ASSERT_TRUE(theirCapture.connect());
  EXPECT_EQ(waitReplay(*w.user, video, {"recording"}, 20s), "recording");
  // Lets some media flow so the recording has content before the call ends.
  loop.runFor(2s);
  w.user->postEmpty(callPath(video, "/end"));
  EXPECT_EQ(waitReplay(*w.user, video, {"ready", "partial", "failed"}, 120s), "ready");
}

TEST_F(Media, RefusedAndRepeatedOffersGiveTheWorkersResourcesBack) {
  Workspace w(kRecordingArgs, kRecordingEnv);
  // The usual soft limit under a higher hard one: the worker starts with the raised one.
  w.server->options.descriptorLimit = 8192;
  w.server->options.descriptorSoftLimit = 1024;
  w.restart();
  ASSERT_TRUE(recordingEnabled(*w.user));
  const pid_t worker = workerPid(w.server->pid());
  ASSERT_GT(worker, 0);
  EXPECT_EQ(openFilesLimit(worker), 8192);

  // One recording set up and released first, so that what GStreamer keeps for good
  // (its clock, its thread pools) is in the baseline.
  json warmUp = placeVideo(*w.user, true);
  {
    Capture capture(loop, *w.user, warmUp);
    ASSERT_TRUE(capture.connect());
    loop.runFor(2s);
    w.user->postEmpty(callPath(warmUp, "/end"));
  }
  ASSERT_EQ(waitReplay(*w.user, warmUp, {"ready", "partial", "failed"}, 120s), "ready");
  const Usage baseline = usage(worker);

  json solo = placeVideo(*w.user, true);
  Capture valid(loop);
  // A valid offer with a 70 KiB attribute line appended.
  std::string padded = valid.offer + "a=x-padding:" + std::string(70 * 1024, 'x') + "\r\n";
  std::string streams = valid.offer;
  // The text from "m=audio" up to the next "m=video" is appended three more times, adding extra
  // audio sections.
  const std::string audio = valid.offer.substr(valid.offer.find("m=audio"));
  for (int i = 0; i < 3; ++i) streams += audio.substr(0, audio.find("m=video"));
  const struct {
    const char* name;
    std::string sdp;
    int times;
  } bad[] = {
      {"not a description", "v=0", 50},
      {"larger than any capture offer", padded, 3},
      {"more streams than a capture sends", streams, 3},
  };
  // Each bad offer, repeated, must be refused with 400 and the same message.
  for (const auto& b : bad)
    for (int i = 0; i < b.times; ++i) {
      auto r = w.user->post(callPath(solo, "/capture/offer"), json{{"sdp", b.sdp}});
      ASSERT_EQ(r.status, 400) << b.name << ": " << r.body;
      EXPECT_EQ(r.error(), kUnreadableOffer) << b.name;
    }
  // Each Capture goes out of scope at the end of its pass, so ten answered peers are set up and
  // dropped one after another on one call.
  for (int i = 0; i < 10; ++i) {
    Capture again(loop, *w.user, solo);
    ASSERT_EQ(again.answer.status, 200) << again.answer.body;
  }
  w.user->postEmpty(callPath(solo, "/end"));
  // A margin of 2 threads and 4 descriptors over the baseline; more counts as resources kept.
  const Usage after = waitUsageAtMost(worker, {baseline.threads + 2, baseline.descriptors + 4});
  EXPECT_LE(after.threads, baseline.threads + 2) << "baseline " << baseline.threads << "\n" << describe(worker);
  EXPECT_LE(after.descriptors, baseline.descriptors + 4) << "baseline " << baseline.descriptors;

  // The worker is the same and still records.
  EXPECT_EQ(workerPid(w.server->pid()), worker);
  json next = placeVideo(*w.user, true);
  Capture capture(loop, *w.user, next);
  ASSERT_EQ(capture.answer.status, 200) << capture.answer.body;
  EXPECT_TRUE(capture.connect());
}

TEST_F(Media, ToolsThatCannotStartFailTheReplayNotTheServerAndARetryMakesIt) {
  TempDir tools;
  // PATH holds only this folder, so removing a symlink makes that tool unfindable to the server.
  for (const char* tool : {"ffmpeg", "ffprobe"}) {
    const std::string found = run(std::string("command -v ") + tool);
    ASSERT_FALSE(found.empty()) << tool;
    // `command -v` ends its output with a newline, which is cut off.
    std::filesystem::create_symlink(found.substr(0, found.find('\n')), tools.path() / tool);
  }
  const auto ffprobe = tools.path() / "ffprobe";
  // Kept so the symlink can be restored later.
  const auto ffprobeTarget = std::filesystem::read_symlink(ffprobe);
  auto env = kRecordingEnv;
  env.emplace_back("PATH", tools.path().string());
  Workspace w(kRecordingArgs, env);
  ASSERT_TRUE(recordingEnabled(*w.user));
  ASSERT_EQ(w.user->get("/api/me").json()["transcriptionEnabled"], true);

  // ffprobe disappears while the server runs.
  json solo = placeVideo(*w.user, true);
  {
    Capture capture(loop, *w.user, solo);
    ASSERT_TRUE(capture.connect());
    loop.runFor(2s);
    // ffprobe is removed while the capture is still live, before the call ends.
    std::filesystem::remove(ffprobe);
    w.user->postEmpty(callPath(solo, "/end"));
  }
  EXPECT_EQ(waitReplay(*w.user, solo, {"ready", "partial", "failed"}), "failed");
  EXPECT_EQ(waitTranscript(*w.user, solo, {"ready", "partial", "failed"}), "failed");
  EXPECT_EQ(w.user->get("/api/me").status, 200) << "the server is still there";
  bool said = false;
  // A log line must name this call's failed replay and mention ffprobe.
  for (const auto& line : w.server->log())
    said = said || (line.find("Replay of call " + solo["id"].get<std::string>() + " failed: ") != std::string::npos &&
                    line.find("ffprobe") != std::string::npos);
  EXPECT_TRUE(said) << "the log says why";

  // Back in place: retries make the replay and the transcript.
  std::filesystem::create_symlink(ffprobeTarget, ffprobe);
  auto retried = w.user->postEmpty(callPath(solo, "/retry-replay"));
  ASSERT_EQ(retried.status, 200) << retried.body;
  EXPECT_EQ(retried.json()["replay_status"], "processing");
  EXPECT_EQ(waitReplay(*w.user, solo, {"ready", "partial", "failed"}, 120s), "ready");
  EXPECT_EQ(probeReplay(*w.user, solo, w.dir.path() / "replay-copy.mp4").width, 320);
  retried = w.user->postEmpty(callPath(solo, "/retry-transcript"));
  ASSERT_EQ(retried.status, 200) << retried.body;
  EXPECT_EQ(retried.json()["transcript_status"], "processing");
  EXPECT_EQ(waitTranscript(*w.user, solo, {"ready", "partial", "failed"}, 120s), "ready");

  // A crash leaves a replay unfinished, and the server comes back without ffprobe:
  // it starts, and the replay fails instead of being attempted.
  json second = placeVideo(*w.user, true);
  {
    Capture capture(loop, *w.user, second);
    ASSERT_TRUE(capture.connect());
    loop.runFor(2s);
    // The replay is still processing when the server is restarted without ffprobe.
    EXPECT_EQ(w.user->postEmpty(callPath(second, "/end")).json()["replay_status"], "processing");
    std::filesystem::remove(ffprobe);
    w.restart(true);
  }
  EXPECT_EQ(waitReplay(*w.user, second, {"ready", "partial", "failed"}), "failed");
  auto refused = w.user->postEmpty(callPath(second, "/retry-replay"));
  // With ffprobe missing after the restart, both retries are refused with 409.
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.error(), "Recording needs the media worker and FFmpeg running on your server.");
  EXPECT_EQ(w.user->postEmpty(callPath(second, "/retry-transcript")).status, 409);
}

TEST_F(Media, ACaptureThatNeverFinishesIsReplayedAsFarAsItReachedTheDisk) {
  auto args = kRecordingArgs;
  // The stop timeout is set to 2 seconds.
  args.insert(args.end(), {"--capture-stop-seconds", "2"});
  Workspace w(args, kRecordingEnv);
  json solo = placeVideo(*w.user, true);
  Capture capture(loop, *w.user, solo);
  ASSERT_TRUE(capture.connect());
  loop.runFor(3s);
  // A worker that hangs: it never reports the recording finished.
  const pid_t worker = workerPid(w.server->pid());
  ASSERT_GT(worker, 0);
  // The stopped worker cannot report the recording finished. Resume sends SIGCONT when the test
  // leaves.
  ASSERT_EQ(kill(worker, SIGSTOP), 0);
  Resume resume{worker};
  EXPECT_EQ(w.user->postEmpty(callPath(solo, "/end")).json()["replay_status"], "processing");
  // The replay must still become ready within 90 s with the worker stopped.
  EXPECT_EQ(waitReplay(*w.user, solo, {"ready", "partial", "failed"}, 90s), "ready");
}

TEST_F(Media, ASoloSessionIsThePartnersToWatchAndItsReplayBeginsWithItsRecording) {
  Workspace w(kRecordingArgs, kRecordingEnv);
  json solo = placeVideo(*w.user, true);
  // The call runs 3 s before the capture connects.
  loop.runFor(3s);  // a preview that runs a while before "Start recording" connects
  {
    Capture capture(loop, *w.user, solo);
    ASSERT_TRUE(capture.connect());
    loop.runFor(3s);
    w.user->postEmpty(callPath(solo, "/end"));
  }
  ASSERT_EQ(waitReplay(*w.partner, solo, {"ready", "partial", "failed"}, 120s), "ready");

  auto read = w.partner->get(callPath(solo));
  ASSERT_EQ(read.status, 200) << read.body;
  const json record = read.json();
  EXPECT_EQ(record["solo"], 1);
  EXPECT_TRUE(record["segments"].is_array());
  // Timestamps are in milliseconds. For example answered_at 1000 and ended_at 7400 give a session
  // of 6.4 s.
  const double session =
      double(record["ended_at"].get<std::int64_t>() - record["answered_at"].get<std::int64_t>()) / 1000;
  const Probe p = probeReplay(*w.partner, solo, w.dir.path() / "replay-copy.mp4");
  EXPECT_EQ(p.width, 320) << "the partner's copy plays";
  EXPECT_GT(p.duration, 2.0);
  // The session covers the 3 s preview plus about 3 s of recording. With a 6.4 s session the
  // replay must be under 3.9 s, so it cannot include the preview.
  EXPECT_LT(p.duration, session - 2.5) << "the preview before the recording is not replayed";

  // Reading is all the partner may do with it.
  const struct {
    const char* name;
    std::string target;
    std::optional<std::string> body;
  } control[] = {
      {"end", callPath(solo, "/end"), std::nullopt},
      {"answer", callPath(solo, "/answer"), json{{"recordConsent", true}}.dump()},
      {"capture", callPath(solo, "/capture/offer"), json{{"sdp", "v=0"}}.dump()},
      {"retry replay", callPath(solo, "/retry-replay"), std::nullopt},
      {"retry transcript", callPath(solo, "/retry-transcript"), std::nullopt},
  };
  // Every control action by the partner on the solo call must be refused with 403 and the same
  // message.
  for (const auto& c : control) {
    auto r = w.partner->request("POST", c.target, c.body);
    EXPECT_EQ(r.status, 403) << c.name << ": " << r.body;
    EXPECT_EQ(r.error(), "Only the people on this call can do that.") << c.name;
  }
}

TEST_F(Media, TheWorkerLeavesCleanlyWhenItsInputEndsDuringAnAnswer) {
  TempDir dir;
  // Five rounds, since the EOF may land at different points of the answer.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    Capture client(loop);
    int in[2], out[2];
    // O_CLOEXEC keeps the parent's ends of the pipes out of the worker. The dup2 copies onto 0 and
    // 1 do not carry the flag, so only those stay open in the child. A leaked write end would keep
    // the worker's input from ever reaching EOF.
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string binary = HOLLOWMERE_MEDIA_WORKER_BINARY, address = "--ice-address", loopback = "127.0.0.1";
    char* argv[] = {binary.data(), address.data(), loopback.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes the child's ends, so reading out[0] ends when the worker exits.
    close(in[0]);
    close(out[1]);

    const auto file = dir.path() / ("capture-" + std::to_string(round) + ".webm");
    // One newline-terminated JSON request, with id 1, for recording capture "c" into the file.
    const std::string request =
        json{{"op", "record"}, {"id", 1}, {"capture", "c"}, {"path", file.string()}, {"sdp", client.offer}}.dump() +
        "\n";
    ASSERT_EQ(write(in[1], request.data(), request.size()), ssize_t(request.size()));
    close(in[1]);  // the server is gone while the recorder answers

    std::string output;
    char buffer[4096];
    // Reads until EOF, which comes only when the worker has closed its output.
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) output.append(buffer, std::size_t(n));
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << output;
    // The reply to request id 1 must have been written before the worker left.
    EXPECT_NE(output.find("\"reply\":1"), std::string::npos) << output;
  }
}
