/*
 * Exercises the recorder from end to end. A test peer adds a captured audio and video track, waits
 * until ICE gathering is complete, and hands its whole offer to `Recorder::answer`. It applies the
 * answer and lets media flow, and `stop()` followed by the `onFinished` callback ends each
 * recording. The resulting WebM is then inspected by running ffprobe and ffmpeg through `popen`.
 * Other cases check that a bad offer throws and writes no file, that a peer that vanishes still
 * leaves a finalised file, and that repeated recorders do not leave threads behind.
 */
#include "hollowmere/media/recorder.h"

#include "support.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

namespace {

// Collects only the command's standard output, 4 KB at a time, so anything wanted from stderr has
// to be redirected inside the command itself. If `popen` fails, the result is empty and `*status`
// is left as the caller set it. Otherwise `*status` gets the raw `pclose` wait status.
std::string run(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0)
    out.append(buf.data(), n);
  int rc = pclose(p);
  if (status) *status = rc;
  return out;
}

// Gives wall-clock milliseconds since the epoch; durations below subtract these readings from each
// other and from `recorder.startedAtMs()`.
std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The client's capture connection: tracks added as in a call, then a
// send-only offer that carries every candidate (no trickle).
TEST(Recorder, WritesBothStreamsOfASendOnlyOfferToWebM) {
  useTestMedia();
  Loop loop;
  // The PID in the name keeps parallel test processes apart, and removing the file first stops a
  // leftover from an earlier run satisfying the checks.
  auto path = std::filesystem::temp_directory_path() / ("hollowmere-recorder-" + std::to_string(getpid()) + ".webm");
  std::filesystem::remove(path);

  std::vector<hm::ConnectionState> recorderStates;
  std::optional<std::string> finished;
  hm::Recorder::Callbacks rcb;
  rcb.onConnectionState = [&](hm::ConnectionState s) { recorderStates.push_back(s); };
  rcb.onFinished = [&](const std::string& error) { finished = error; };
  hm::Recorder recorder(hm::PeerConfiguration{}, path.string(), loop.executor(), rcb);

  auto capture = hm::LocalMedia::getUserMedia(smallCapture());
  TestPeer client(loop, smallVideo());
  client.pc->addTrack(capture->audioTracks()[0], capture->id());
  client.pc->addTrack(capture->videoTracks()[0], capture->id());
  // With both flags false, the offer must come out send-only, which the `a=sendonly` and
  // `a=sendrecv` checks below confirm.
  auto offer = client.pc->createOffer({false, false});
  client.pc->setLocalDescription(offer);
  // Waiting for complete gathering means `localDescription()` already lists every candidate, since
  // the recorder only ever sees this one SDP.
  ASSERT_TRUE(loop.runUntil([&] { return client.gathering == hm::IceGatheringState::Complete; }, 10s));
  auto complete = client.pc->localDescription()->sdp;
  EXPECT_NE(complete.find("a=candidate"), std::string::npos);
  EXPECT_NE(complete.find("a=sendonly"), std::string::npos);
  EXPECT_EQ(complete.find("a=sendrecv"), std::string::npos);

  // `answer` returns the SDP text directly, and it must already carry the recorder's own
  // candidates because none are passed on later.
  auto answer = recorder.answer(complete);
  EXPECT_NE(answer.find("a=recvonly"), std::string::npos);
  EXPECT_NE(answer.find("a=candidate"), std::string::npos);
  client.pc->setRemoteDescription({hm::SdpType::Answer, answer});
  // The `recorderStates` vector collects every reported state, so only its last entry says whether
  // the recorder is connected right now.
  ASSERT_TRUE(loop.runUntil([&] {
    return client.state == hm::ConnectionState::Connected && !recorderStates.empty() &&
           recorderStates.back() == hm::ConnectionState::Connected;
  }));
  auto connectedAt = nowMs();
  ASSERT_TRUE(loop.runUntil([&] { return recorder.startedAtMs().has_value(); }, 10s));
  loop.runFor(4s);
  // Stopping is asynchronous: the file is complete only once `onFinished` fires, and an empty
  // error string means success.
  recorder.stop();
  auto stoppedAt = nowMs();
  ASSERT_TRUE(loop.runUntil([&] { return finished.has_value(); }, 10s));
  EXPECT_EQ(*finished, "");
  EXPECT_TRUE(recorder.finished());
  client.pc->close();
  // For example, a start at 1000 ms and a stop at 5200 ms give an expected 4.2 s, and the check
  // below accepts any file length from 3.2 to 5.2 s.
  double expected = double(stoppedAt - *recorder.startedAtMs()) / 1000.0;

  auto probe = nlohmann::json::parse(
      run("ffprobe -v error -show_entries stream=codec_name:format=duration -of json '" + path.string() + "'"));
  std::vector<std::string> codecs;
  for (auto& s : probe["streams"])
    codecs.push_back(s["codec_name"]);
  std::sort(codecs.begin(), codecs.end());
  EXPECT_EQ(codecs, (std::vector<std::string>{"opus", "vp8"}));
  // ffprobe's JSON gives the duration as a string, hence `get<std::string>` and then `stod`.
  double duration = std::stod(probe["format"]["duration"].get<std::string>());
  EXPECT_NEAR(duration, expected, 1.0) << "the file must line up with its wall-clock start";
  // Up to a second or two of media from before the connection is expected
  // (startedAtMs accounts for it); more would mean stale media piling up.
  double connected = double(stoppedAt - connectedAt) / 1000.0;
  // With connection-to-stop at 4.3 s, the file may run from just over 3.3 s up to just under 6.8
  // s.
  EXPECT_GT(duration, connected - 1.0);
  EXPECT_LT(duration, connected + 2.5);

  // Decoders must not complain; the null muxer's remarks on the first audio
  // packets' timing are not about the file's contents. Repeated remarks are
  // printed whole ("repeat"), or their "Last message repeated" line would
  // slip past the filter.
  int status = -1;
  // Redirecting with `2>&1` folds ffmpeg's diagnostics into the captured output, and grep drops
  // lines from the null muxer, so any text left over is a decoding error.
  auto errors =
      run("ffmpeg -nostdin -v repeat+error -i '" + path.string() + "' -f null - 2>&1 | grep -v '^\\[null @'", &status);
  EXPECT_EQ(errors, "");
  auto frames = nlohmann::json::parse(
      run("ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of json '" + path.string() + "'"));
  // Each stream must have decoded more than 20 frames, which rules out a stream that holds only a
  // handful of packets.
  for (auto& s : frames["streams"])
    EXPECT_GT(std::stoi(s["nb_read_frames"].get<std::string>()), 20);
  // A failed run keeps the file so it can be inspected.
  if (!HasFailure()) std::filesystem::remove(path);
}

// Invalid SDP must throw `MediaError`. The inner scope destroys the recorder before the existence
// check, so a file written during `stop()` or destruction would also be caught.
TEST(Recorder, RefusesAnOfferWithoutMedia) {
  useTestMedia();
  Loop loop;
  auto path = std::filesystem::temp_directory_path() / ("hollowmere-never-written-" + std::to_string(getpid()));
  {
    hm::Recorder recorder(hm::PeerConfiguration{}, path.string(), loop.executor(), {});
    EXPECT_THROW(recorder.answer("not sdp"), hm::MediaError);
    recorder.stop();
  }
  EXPECT_FALSE(std::filesystem::exists(path)) << "no file for a connection that never came";
  std::filesystem::remove(path);
}

} // namespace

namespace {

// The client goes away without a word: the recorder must close the file by
// itself once the connection is given up.
TEST(Recorder, FinalisesTheFileWhenTheConnectionFails) {
  useTestMedia();
  Loop loop;
  auto path =
      std::filesystem::temp_directory_path() / ("hollowmere-recorder-lost-" + std::to_string(getpid()) + ".webm");
  std::vector<hm::ConnectionState> states;
  std::optional<std::string> finished;
  hm::Recorder recorder(
      hm::PeerConfiguration{}, path.string(), loop.executor(),
      {[&](hm::ConnectionState s) { states.push_back(s); }, [&](const std::string& e) { finished = e; }});
  // The limit is 2 s, yet the call runs 3 s before the check below, so only lost media, not
  // elapsed time, may end the recording.
  recorder.setInactivityLimit(2s);
  auto capture = hm::LocalMedia::getUserMedia(smallCapture());
  auto client = std::make_unique<TestPeer>(loop, smallVideo());
  client->pc->addTrack(capture->audioTracks()[0], capture->id());
  client->pc->addTrack(capture->videoTracks()[0], capture->id());
  client->pc->setLocalDescription(client->pc->createOffer({false, false}));
  ASSERT_TRUE(loop.runUntil([&] { return client->gathering == hm::IceGatheringState::Complete; }, 10s));
  client->pc->setRemoteDescription({hm::SdpType::Answer, recorder.answer(client->pc->localDescription()->sdp)});
  ASSERT_TRUE(loop.runUntil([&] { return !states.empty() && states.back() == hm::ConnectionState::Connected; }));
  loop.runFor(3s);
  EXPECT_FALSE(finished.has_value()) << "a steady call is not mistaken for a lost one";
  // Destroying the peer without `close()` leaves the recorder no signal other than media and
  // connectivity stopping.
  client.reset();
  ASSERT_TRUE(loop.runUntil([&] { return finished.has_value(); }, 20s));
  EXPECT_EQ(*finished, "");
  EXPECT_TRUE(recorder.finished());
  // The recorder's last reported state must be Failed, which shows it finalised because the
  // connection was given up.
  EXPECT_EQ(states.back(), hm::ConnectionState::Failed);
  recorder.stop(); // after the fact: nothing more happens
  int status = -1;
  auto streams =
      run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + path.string() + "' | sort", &status);
  EXPECT_EQ(streams, "opus\nvp8\n");
  std::filesystem::remove(path);
}

} // namespace

namespace {

// A recorder holds webrtcbin's threads and sockets from its construction: they
// must go with it whether it never answered, answered a client that never
// connected, or recorded.
TEST(Recorder, ReleasesItsConnectionWhetherOrNotItAnswered) {
  useTestMedia();
  Loop loop;
  auto capture = hm::LocalMedia::getUserMedia(smallCapture());
  TestPeer client(loop, smallVideo());
  client.pc->addTrack(capture->audioTracks()[0], capture->id());
  client.pc->addTrack(capture->videoTracks()[0], capture->id());
  client.pc->setLocalDescription(client.pc->createOffer({false, false}));
  ASSERT_TRUE(loop.runUntil([&] { return client.gathering == hm::IceGatheringState::Complete; }, 10s));
  const std::string offer = client.pc->localDescription()->sdp;
  const auto dir = std::filesystem::temp_directory_path() / ("hollowmere-released-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);

  // Each call builds a recorder and, when `answered` is true, has it answer the real offer;
  // otherwise it feeds it "v=0", which must throw. Either way it stops the recorder and expects it
  // finished before destruction.
  auto once = [&](int i, bool answered) {
    std::optional<std::string> finished;
    hm::Recorder recorder(hm::PeerConfiguration{}, (dir / (std::to_string(i) + ".webm")).string(), loop.executor(),
                          {{}, [&](const std::string& e) { finished = e; }});
    if (answered)
      EXPECT_FALSE(recorder.answer(offer).empty());
    else
      EXPECT_THROW(recorder.answer("v=0"), hm::MediaError);
    recorder.stop();
    EXPECT_TRUE(recorder.finished());
  };
  once(0, true); // what GStreamer keeps for good is made here
  // The thread count is measured after one full cycle, so one-time setup is not counted against
  // the repeated runs.
  const std::size_t baseline = ownThreads();
  // With `i % 2 == 0`, runs 2, 4 and 6 answer the offer, while runs 1, 3 and 5 are refused.
  for (int i = 1; i <= 6; ++i)
    once(i, i % 2 == 0);
  // One thread of slack is allowed, and `threadNames()` shows which threads remain if the check
  // fails.
  EXPECT_LE(ownThreads(), baseline + 1) << threadNames();
  std::filesystem::remove_all(dir);
}

} // namespace
