// Recorded video calls end to end: real capture connections (test sources) to
// the server's media worker, the replay FFmpeg makes of them, and the worker
// dying in the middle of a call.
#include "media_support.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace hmtest;
using namespace std::chrono_literals;

// Each capture connects to the server's recorder, and the test checks the replay as the partner
// downloads it. A second call has only the caller's capture and must give a partial replay. A
// third call has none and must fail, even after a retry.
TEST_F(Media, TwoCapturesMakeASideBySideReplayOneMakesAPartialOne) {
  Workspace w(kRecordingArgs, kRecordingEnv);
  ASSERT_TRUE(recordingEnabled(*w.user));

  json call = placeVideo(*w.user);
  // The partner answers with recordConsent, so the call is recorded, but no media has come in yet;
  // the next line expects "awaiting_media".
  ASSERT_EQ(w.partner->post(callPath(call, "/answer"), json{{"recordConsent", true}}).status, 200);
  EXPECT_EQ(w.user->get(callPath(call)).json()["replay_status"], "awaiting_media");
  // Each Capture sends its offer in its constructor and keeps the HTTP answer. The status is
  // checked before connect() so that a refused offer shows its body instead of a bare connection
  // failure.
  Capture mine(loop, *w.user, call), theirs(loop, *w.partner, call);
  ASSERT_EQ(mine.answer.status, 200) << mine.answer.body;
  ASSERT_EQ(theirs.answer.status, 200) << theirs.answer.body;
  ASSERT_TRUE(mine.connect());
  ASSERT_TRUE(theirs.connect());
  // Within ten seconds the status must turn to "recording", which happens only once media reaches
  // the recorder. runFor then keeps the task loop turning, so a few seconds of media are sent.
  EXPECT_EQ(waitReplay(*w.user, call, {"recording"}, 10s), "recording");
  loop.runFor(3s);
  json ended = w.user->postEmpty(callPath(call, "/end")).json();
  EXPECT_EQ(ended["replay_status"], "processing");
  // The two timestamps are divided by 1000 to give the call's length in the same unit as the
  // probed duration. For example, answered_at 1000 and ended_at 4500 give 3.5, and the replay must
  // then last between 2.5 and 4.5.
  const double length = double(ended["ended_at"].get<std::int64_t>() - ended["answered_at"].get<std::int64_t>()) / 1000;
  // Any of the three final states ends the wait, so a failure shows up at once as a mismatch
  // rather than as a 60-second timeout.
  ASSERT_EQ(waitReplay(*w.partner, call, {"ready", "partial", "failed"}), "ready");

  auto replay = w.partner->get(callPath(call, "/replay"));
  ASSERT_EQ(replay.status, 200);
  EXPECT_EQ(replay.headers["content-type"], "video/mp4");
  const auto file = w.dir.path() / "replay-copy.mp4";
  std::ofstream(file, std::ios::binary) << replay.body;
  Probe p = probe(file);
  EXPECT_EQ(p.codecs, (std::vector<std::string>{"aac", "h264"}));
  // Each member's stream is 320 pixels wide, so two of them placed side by side give 640.
  EXPECT_EQ(p.width, 2 * 320) << "both members side by side";
  EXPECT_NEAR(p.duration, length, 1.0);
  // find returns npos when a box is missing. A missing "moov" therefore makes its position the
  // largest value, and the check fails, as it does when both are missing.
  EXPECT_LT(replay.body.find("moov"), replay.body.find("mdat")) << "playable while it downloads";

  // The byte range is inclusive: bytes 100 to 199 are 100 bytes, which is why the body is compared
  // with substr(100, 100). The total after the slash is the full body size.
  auto part = w.user->request("GET", callPath(call, "/replay"), std::nullopt, {{"Range", "bytes=100-199"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, replay.body.substr(100, 100));
  EXPECT_EQ(part.headers["content-range"], "bytes 100-199/" + std::to_string(replay.body.size()));
  // The replay is "ready", so a retry is refused with 409.
  EXPECT_EQ(w.user->postEmpty(callPath(call, "/retry-replay")).status, 409) << "only a failed replay is made again";
  // Both voices went through the speech engine (test tones: whatever it heard in them).
  EXPECT_EQ(waitTranscript(*w.user, call, {"ready", "partial", "failed"}), "ready");

  // Only the caller's capture connects: half a replay.
  json half = placeVideo(*w.user);
  // The second call has the same consent, but only the user's capture is made.
  ASSERT_EQ(w.partner->post(callPath(half, "/answer"), json{{"recordConsent", true}}).status, 200);
  {
    // The capture sits in its own scope, so its connection is closed after the call ends and
    // before the test waits on the replay.
    Capture only(loop, *w.user, half);
    ASSERT_TRUE(only.connect());
    loop.runFor(2s);
    w.partner->postEmpty(callPath(half, "/end"));
  }
  // With one of two members captured, both the replay and the transcript end as "partial", not
  // "ready".
  EXPECT_EQ(waitReplay(*w.user, half, {"ready", "partial", "failed"}), "partial");
  EXPECT_EQ(waitTranscript(*w.user, half, {"ready", "partial", "failed"}), "partial");
  std::ofstream(file, std::ios::binary | std::ios::trunc) << w.user->get(callPath(half, "/replay")).body;
  // The file from the first call is truncated and reused; a single stream gives one width of 320.
  EXPECT_EQ(probe(file).width, 320);

  // No capture at all: nothing to play, and a retry finds nothing either.
  json none = placeVideo(*w.user);
  // No Capture is made for this call, so the recorder never receives media.
  ASSERT_EQ(w.partner->post(callPath(none, "/answer"), json{{"recordConsent", true}}).status, 200);
  // With no media at all, ending the call reports "failed" at once instead of "processing".
  EXPECT_EQ(w.user->postEmpty(callPath(none, "/end")).json()["replay_status"], "failed");
  EXPECT_EQ(w.user->get(callPath(none, "/replay")).status, 404);
  // A failed replay may be retried, so the request is accepted with 200. The retry still finds no
  // media, and the status settles on "failed" again.
  auto retried = w.user->postEmpty(callPath(none, "/retry-replay"));
  EXPECT_EQ(retried.status, 200) << retried.body;
  EXPECT_EQ(waitReplay(*w.user, none, {"failed", "ready", "partial"}), "failed");
}

// A solo call is recorded from one capture. The media worker process is then killed, and the test
// checks that chat and the call go on, and that a new worker serves the next capture.
TEST_F(Media, WorkerKilledMidCallEndsOnlyItsRecording) {
  Workspace w(kRecordingArgs, kRecordingEnv);
  json solo = placeVideo(*w.user, true);
  EXPECT_EQ(solo["replay_status"], "awaiting_media");
  // The capture is held in a unique_ptr so it can be destroyed right after the worker is killed,
  // while the test goes on.
  auto before = std::make_unique<Capture>(loop, *w.user, solo);
  ASSERT_TRUE(before->connect());
  EXPECT_EQ(waitReplay(*w.user, solo, {"recording"}, 10s), "recording");
  loop.runFor(2s);

  // workerPid looks at the children of the server's threads. A pid of 0 or less means no worker
  // was found.
  const pid_t worker = workerPid(w.server->pid());
  ASSERT_GT(worker, 0);
  ASSERT_EQ(kill(worker, SIGKILL), 0);
  // Dropping the old capture closes a connection whose remote end is already gone.
  before.reset();
  // Chat, calls and the server's answers go on.
  EXPECT_EQ(w.send(*w.partner, "general", "still here").status, 201);
  json now = w.user->get(callPath(solo)).json();
  EXPECT_EQ(now["state"], "active");
  // The call stays active and its replay stays "recording"; losing the worker does not end either
  // one.
  EXPECT_EQ(now["replay_status"], "recording");

  // A new worker takes the next capture connection.
  EXPECT_TRUE(recordingEnabled(*w.user)) << "a restart does not switch recording off";
  // A new capture is offered only after the server has reaped the dead worker. Before that, the
  // offer could still reach the old worker.
  ASSERT_TRUE(waitWorkerGone(w.server->pid(), worker));
  // The same solo call gets a second capture connection, and the new worker answers it.
  Capture after(loop, *w.user, solo);
  ASSERT_EQ(after.answer.status, 200) << after.answer.body;
  ASSERT_TRUE(after.connect());
  loop.runFor(2s);
  w.user->postEmpty(callPath(solo, "/end"));
  EXPECT_EQ(waitReplay(*w.user, solo, {"ready", "partial", "failed"}), "ready");
  const auto file = w.dir.path() / "replay-copy.mp4";
  std::ofstream(file, std::ios::binary) << w.user->get(callPath(solo, "/replay")).body;
  // Only the second capture's media is expected to come through, and a solo replay is one stream
  // of 320 pixels.
  EXPECT_EQ(probe(file).width, 320) << "a solo session is its one stream";
}

// No task loop is used here: the audio reaches the server as uploaded WAV files, not as live
// capture connections.
TEST(Transcripts, AudioCallUploadsAreTranscribedInOrderAndFoundBySearch) {
  Workspace w(kRecordingArgs, kRecordingEnv);
  ASSERT_EQ(w.user->get("/api/me").json()["transcriptionEnabled"], true);
  const std::string myName = w.user->get("/api/me").json()["user"]["name"];
  const std::string partnerName = w.partner->get("/api/me").json()["user"]["name"];
  // Segments are told apart by user_name below, so the two names must differ.
  ASSERT_NE(myName, partnerName);

  auto placed = w.user->post("/api/calls", json{{"channelId", "general"}, {"record", true}, {"mediaType", "audio"}});
  ASSERT_EQ(placed.status, 201);
  json call = placed.json();
  ASSERT_EQ(w.partner->post(callPath(call, "/answer"), json{{"recordConsent", true}}).status, 200);
  // An audio call has no capture connection, so once it ends its transcript waits on uploads
  // ("awaiting_audio").
  EXPECT_EQ(w.user->postEmpty(callPath(call, "/end")).json()["transcript_status"], "awaiting_audio");

  const auto mine = speech(w.dir.path(), "mine", "We should plan the garden this weekend. Please call me tomorrow.");
  const auto theirs = speech(w.dir.path(), "theirs", "Buy some fresh bread and coffee.");
  // The partner's recording arrives first. Its offset of 6000 places its speech 6000 ms into the
  // call, which the loop below checks.
  ASSERT_EQ(w.partner->upload(callPath(call, "/recordings"), "b.wav", theirs, {{"offsetMs", "6000"}}).status, 201);
  // Only one of the two uploads has arrived, so the transcript ends at "partial". The user's
  // upload then completes it to "ready".
  EXPECT_EQ(waitTranscript(*w.user, call, {"partial", "failed"}), "partial") << "the other recording has not arrived";
  ASSERT_EQ(w.user->upload(callPath(call, "/recordings"), "a.wav", mine, {{"offsetMs", "0"}}).status, 201);
  ASSERT_EQ(waitTranscript(*w.user, call, {"ready", "failed"}), "ready");

  const json segments = w.user->get(callPath(call)).json()["segments"];
  // The user's text has two sentences and is expected to split at the pause between them. Together
  // with the partner's sentence, that gives at least three segments.
  ASSERT_GE(segments.size(), 3u) << segments.dump() << ": split at the pause between sentences";
  std::string said, mineSaid;
  // previous starts at -1, so the first segment always passes the order check. coffeeAt stays -1
  // until a partner segment mentions "coffee".
  std::int64_t previous = -1, coffeeAt = -1;
  for (const auto& s : segments) {
    EXPECT_GE(s["start_ms"].get<std::int64_t>(), previous) << "in time order";
    previous = s["start_ms"];
    const std::string text = s["text"], name = s["user_name"];
    said += name + ": " + text + "\n";
    if (name == myName) mineSaid += text + " ";
    if (name == partnerName) {
      EXPECT_GE(s["start_ms"].get<std::int64_t>(), 6000) << "placed at the upload's offset";
      // Only the first matching segment is kept, because the search result below must point at
      // that start.
      if (text.find("coffee") != std::string::npos && coffeeAt < 0) coffeeAt = s["start_ms"];
    }
  }
  // Speech recognition may not render each word exactly, so either of two words from the user's
  // first sentence is enough.
  EXPECT_TRUE(mineSaid.find("garden") != std::string::npos || mineSaid.find("weekend") != std::string::npos) << said;
  ASSERT_GE(coffeeAt, 0) << said;

  auto found = w.partner->get("/api/search?q=coffee").json();
  // The search for "coffee" must find exactly one hit, in this call, and give the start of the
  // segment that said it.
  ASSERT_EQ(found.size(), 1u) << found.dump();
  EXPECT_EQ(found[0]["call_id"], call["id"]);
  EXPECT_EQ(found[0]["match_start_ms"], coffeeAt);
  // The transcript is "ready", so a retry is refused with 409.
  EXPECT_EQ(w.user->postEmpty(callPath(call, "/retry-transcript")).status, 409)
      << "only a failed transcript is made again";
}

// The restart happens while the ended call is still "processing". The replay must then be finished
// after the server starts again, with no ".part" file left in the call's folder.
TEST_F(Media, ReplayInterruptedByACrashIsMadeAtTheNextStart) {
  Workspace w(kRecordingArgs, kRecordingEnv);
  json solo = placeVideo(*w.user, true);
  {
    Capture capture(loop, *w.user, solo);
    ASSERT_TRUE(capture.connect());
    loop.runFor(2s);
    EXPECT_EQ(w.user->postEmpty(callPath(solo, "/end")).json()["replay_status"], "processing");
    // The Capture is destroyed only after the restart, when its scope closes.
    w.restart(true);  // while the recording is finalised and composed
  }
  EXPECT_EQ(waitReplay(*w.user, solo, {"ready", "partial", "failed"}), "ready");
  // Recordings and replays for a call are kept under calls/<call id> in the workspace folder.
  const auto folder = w.dir.path() / "calls" / solo["id"].get<std::string>();
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    EXPECT_NE(entry.path().extension(), ".part") << "no half-written replay is left behind";
  EXPECT_EQ(w.user->get(callPath(solo, "/replay")).status, 200);
}

// The server is started with a public address. Each host candidate in the recorder's answer must
// then be matched by a server-reflexive candidate on that address with the same port.
TEST_F(Media, BehindANatTheRecorderAlsoOffersThePublicAddress) {
  std::vector<std::string> args = kRecordingArgs;
  args.insert(args.end(), {"--public-address", "203.0.113.10"});
  Workspace w(args, kRecordingEnv);
  json solo = placeVideo(*w.user, true);
  Capture capture(loop, *w.user, solo);
  ASSERT_EQ(capture.answer.status, 200) << capture.answer.body;
  const std::string sdp = capture.answer.json()["sdp"];
  // Each local candidate is offered again on the public address, with the same port.
  std::size_t mapped = 0;
  // The loop visits each place where the public address appears as a space-delimited token.
  // Searching again from at + 1 moves past the current match.
  for (std::size_t at = sdp.find(" 203.0.113.10 "); at != std::string::npos; at = sdp.find(" 203.0.113.10 ", at + 1)) {
    // The searched token is 14 characters long: 12 for the address and one space on each side.
    // portStart is therefore the first digit of the port that follows.
    const std::size_t portStart = at + 14;
    const std::string port = sdp.substr(portStart, sdp.find(' ', portStart) - portStart);
    // Each port seen on the public address must also appear in a host candidate on 127.0.0.1. It
    // must also appear in the srflx line whose raddr and rport point back to that host candidate.
    EXPECT_NE(sdp.find(" 127.0.0.1 " + port + " typ host"), std::string::npos) << sdp;
    EXPECT_NE(sdp.find(" 203.0.113.10 " + port + " typ srflx raddr 127.0.0.1 rport " + port), std::string::npos) << sdp;
    ++mapped;
  }
  EXPECT_GE(mapped, 1u) << sdp;
  // The test still connects over loopback, so the extra candidate must not stop the local one from
  // working.
  EXPECT_TRUE(capture.connect()) << "the local candidate still connects";
  w.user->postEmpty(callPath(solo, "/end"));
}

// Bad capture offers are refused, each with its own status and an error message, and change
// nothing. A second valid capture replaces the first, and both recordings are kept as playable
// files.
TEST_F(Media, CaptureOffersAreCheckedAndASecondReplacesTheFirst) {
  Workspace w(kRecordingArgs, kRecordingEnv);
  json solo = placeVideo(*w.user, true);
  const struct {
    const char* name;
    HttpClient* who;
    json body;
    int status;
  } refused[] = {
      {"not a description", w.user.get(), {{"sdp", "v=0"}}, 400},
      {"no sdp", w.user.get(), json::object(), 400},
      {"not a member", w.partner.get(), {{"sdp", "v=0"}}, 403},
  };
  for (const auto& r : refused) {
    // "v=0" alone is not a full description (400). The partner is not a member of this solo call,
    // so the same body gets 403 from them.
    auto answer = r.who->post(callPath(solo, "/capture/offer"), r.body);
    EXPECT_EQ(answer.status, r.status) << r.name << ": " << answer.body;
    EXPECT_FALSE(answer.error().empty()) << r.name;
  }
  EXPECT_EQ(w.user->get(callPath(solo)).json()["replay_status"], "awaiting_media") << "a refused offer changes nothing";

  // The first capture sends for 1.5 s before the second replaces it. The second then runs 2 s
  // until the call ends.
  Capture first(loop, *w.user, solo);
  ASSERT_TRUE(first.connect());
  loop.runFor(1500ms);
  Capture second(loop, *w.user, solo);
  ASSERT_TRUE(second.connect());
  loop.runFor(2s);
  w.user->postEmpty(callPath(solo, "/end"));
  EXPECT_EQ(waitReplay(*w.user, solo, {"ready", "partial", "failed"}), "ready");

  // The replaced recording was closed when the second connection came (two seconds
  // before the end), properly, and kept beside the one the replay used.
  std::vector<std::filesystem::file_time_type> closedAt;
  // Each recording in the call's folder is a .webm file. Each one must probe longer than one
  // second, which shows the replaced one was closed properly and not cut off.
  for (const auto& entry : std::filesystem::directory_iterator(w.dir.path() / "calls" / solo["id"].get<std::string>()))
    if (entry.path().extension() == ".webm") {
      closedAt.push_back(entry.last_write_time());
      EXPECT_GT(probe(entry.path()).duration, 1.0) << entry.path();
    }
  ASSERT_EQ(closedAt.size(), 2u);
  // The first file stopped being written when the second connection came, about two seconds before
  // the end. Their write times must therefore lie more than 1.5 s apart.
  EXPECT_GT(std::chrono::abs(closedAt[0] - closedAt[1]), 1500ms);

  // This call is placed without "record", so even after an answer with consent, a capture offer is
  // refused with 409.
  json unrecorded = w.user->post("/api/calls", json{{"channelId", "general"}, {"mediaType", "video"}}).json();
  ASSERT_EQ(w.partner->post(callPath(unrecorded, "/answer"), json{{"recordConsent", true}}).status, 200);
  EXPECT_EQ(w.user->post(callPath(unrecorded, "/capture/offer"), json{{"sdp", "v=0"}}).status, 409);
}
