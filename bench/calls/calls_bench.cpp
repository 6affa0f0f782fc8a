// Calls on the real server: how long a "signal" frame takes from one partner's
// socket to the other's during a live call; then a recorded call with two real
// capture connections (the server's memory meanwhile, and how long the replay
// takes after it), and how fast an uploaded recording is transcribed.
#include "support/workspace.hpp"

#include "hollowmere/media/local_media.h"
#include "hollowmere/media/peer_connection.h"
#include "hollowmere/media/task_loop.h"

#include <fstream>
#include <memory>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace hmtest;
using Clock = std::chrono::steady_clock;

namespace {
// Nanoseconds on the steady clock. The sender loop and the reader thread both call this in the
// same process, so subtracting two readings gives a valid one-way delay even though the clock's
// epoch is arbitrary.
std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Takes a copy, sorts it, and picks index floor(p × size), clamped to the last element. With 500
// values, p = 0.99 gives index 495, and p = 1.0 gives 500, clamped to 499, which is the maximum.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}

namespace hm = hollowmere::media;

// Resident memory of a process in MiB, from /proc.
double rssMiB(pid_t pid) {
  // If the file cannot be opened, for example for a pid of -1, the loop never runs and the result
  // is 0. The VmRSS value in the file is in kB.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      double kb = 0;
      status >> kb;
      return kb / 1024;
    }
    // Skips the rest of a line whose first token was not VmRSS:, so the next token read is the key
    // of the following line.
    status.ignore(4096, '\n');
  }
  return 0;
}

// Walks each thread directory of the server process and reads its "children" list. Returns the
// first child pid found, or -1 if no thread lists a child. recordedCall uses this to find the
// media worker.
pid_t childOf(pid_t server) {
  const std::string tasks = "/proc/" + std::to_string(server) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::ifstream children(task.path() / "children");
    pid_t pid = -1;
    if (children >> pid) return pid;
  }
  return -1;
}

// Runs the command through the shell and collects everything it writes to stdout. Returns an empty
// string when popen fails. The exit status from pclose is discarded, so a failed command shows up
// only as missing output or files.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  pclose(p);
  return out;
}

// One client's capture connection to the server's recorder.
struct Capture {
  // Local stream whose first audio track and first video track are sent to the recorder.
  hm::StreamPtr media;
  std::unique_ptr<hm::PeerConnection> pc;
  // Written by the connection callbacks and read by the runUntil predicates. The callbacks capture
  // `this`, so a Capture must stay at its address for as long as `pc` lives.
  hm::ConnectionState state = hm::ConnectionState::New;
  hm::IceGatheringState gathering = hm::IceGatheringState::New;

  // Steps in order: fake capture at the given size and 15 fps, both tracks added, offer made
  // local, wait up to 10 s for ICE gathering to finish, post the SDP to the server, apply its
  // answer, then wait up to 20 s for Connected. The SDP is posted only once and no candidates are
  // sent afterwards, so gathering has to be complete before it is posted.
  Capture(hm::TaskLoop& loop, HttpClient& who, const std::string& callId, int width, int height) {
    hm::MediaConstraints constraints;
    constraints.audio = hm::AudioConstraints{};
    constraints.video = hm::VideoConstraints{width, height, 15, {}};
    media = hm::LocalMedia::getUserMedia(constraints);
    hm::PeerConfiguration config;
    config.videoWidth = width;
    config.videoHeight = height;
    hm::PeerConnection::Callbacks callbacks;
    callbacks.onConnectionState = [this](hm::ConnectionState s) { state = s; };
    callbacks.onIceGatheringState = [this](hm::IceGatheringState s) { gathering = s; };
    pc = std::make_unique<hm::PeerConnection>(config, loop.executor(), callbacks);
    pc->addTrack(media->audioTracks()[0], media->id());
    pc->addTrack(media->videoTracks()[0], media->id());
    pc->setLocalDescription(pc->createOffer({false, false}));
    loop.runUntil([&] { return gathering == hm::IceGatheringState::Complete; }, std::chrono::seconds(10));
    auto answer = who.post("/api/calls/" + callId + "/capture/offer", json{{"sdp", pc->localDescription()->sdp}});
    // Any status other than 200 throws. main catches the exception, prints the message and exits
    // with 1.
    if (answer.status != 200) throw std::runtime_error("capture offer refused: " + answer.body);
    pc->setRemoteDescription({hm::SdpType::Answer, answer.json()["sdp"]});
    if (!loop.runUntil([&] { return state == hm::ConnectionState::Connected; }, std::chrono::seconds(20)))
      throw std::runtime_error("the capture connection did not connect");
  }
};

// Fetches the call record and returns the string at `key`, or "" when that key is absent.
std::string status(HttpClient& who, const std::string& callId, const char* key) {
  return who.get("/api/calls/" + callId).json().value(key, "");
}

// Creates a recorded video call that the partner answers with consent. It runs two live captures
// for `seconds` while sampling the peak RSS of the server and its media worker, then ends the
// call. It then times how long replay_status takes to leave "processing"/"recording", and divides
// that by the call's length. Example: 3.0 s of preparation for a 20.0 s call prints 0.150.
void recordedCall(Workspace& w, int seconds, int width, int height) {
  hm::TaskLoop loop;
  const json call =
      w.user->post("/api/calls", json{{"channelId", "general"}, {"mediaType", "video"}, {"record", true}}).json();
  const std::string callId = call["id"];
  w.partner->post("/api/calls/" + callId + "/answer", json{{"recordConsent", true}});
  // If the server has no child process, `worker` is -1 and every worker RSS reading is 0.
  const pid_t server = w.server->pid(), worker = childOf(server);
  const double serverBefore = rssMiB(server), workerBefore = rssMiB(worker);
  // Peaks start at 0, so they reflect only samples taken while the captures run.
  double serverPeak = 0, workerPeak = 0;
  {
    // Both captures live in this inner block. They are destroyed when it closes, which is after
    // the call has ended and the replay wait is done. The memory lines are printed after that.
    Capture mine(loop, *w.user, callId, width, height), theirs(loop, *w.partner, callId, width, height);
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
      // Running the loop keeps media and callbacks flowing. RSS is sampled only once per slice of
      // about 500 ms, so spikes shorter than that can be missed.
      loop.runFor(std::chrono::milliseconds(500));
      serverPeak = std::max(serverPeak, rssMiB(server));
      workerPeak = std::max(workerPeak, rssMiB(worker));
    }
    const json ended = w.user->postEmpty("/api/calls/" + callId + "/end").json();
    const auto endedAt = Clock::now();
    std::string replay;
    // Polls every 20 ms. Any value other than the two in-progress states ends the wait, including
    // "" when the key is absent. That value is what gets printed.
    while ((replay = status(*w.user, callId, "replay_status")) == "processing" || replay == "recording")
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double prep = std::chrono::duration<double>(Clock::now() - endedAt).count();
    // The two server timestamps are treated as milliseconds: their difference divided by 1000
    // gives the call length in seconds.
    const double length =
        double(ended["ended_at"].get<std::int64_t>() - ended["answered_at"].get<std::int64_t>()) / 1000.0;
    std::printf("recorded call, two captures %dx%d, %.1f s: replay %s after %.2f s = %.3f x the call (goal <= 0.2)\n",
                width, height, length, replay.c_str(), prep, prep / length);
  }
  std::printf("server RSS during the recorded call: %.1f MiB before, %.1f MiB peak (chat server)\n", serverBefore,
              serverPeak);
  std::printf("media worker RSS: %.1f MiB before, %.1f MiB peak (two recorders)\n", workerBefore, workerPeak);
}

// Synthesizes fixed English speech, converts it to 16 kHz mono 16-bit WAV, and uploads it as the
// recording of an audio call that was already ended. It then times the wait until
// transcript_status leaves "processing"/"awaiting_audio". The real-time factor is wall time
// divided by audio length: 5 s for 20 s of speech gives 0.250.
void transcription(Workspace& w, const std::filesystem::path& dir, const char* label) {
  const std::string text =
      "We should plan the garden this weekend. Please call me tomorrow morning. Buy some fresh bread and coffee. "
      "The weather is good today, so we can walk to the station at noon. I will send the money next week. "
      "Let us meet our friends for dinner on Friday evening.";
  const auto raw = dir / "speech.raw.wav", wav = dir / "speech.wav";
  // The text is wrapped in single quotes on the shell line, so it must contain no single quote of
  // its own.
  run("espeak-ng -v en-us+f2 -s 120 -w '" + raw.string() + "' '" + text + "'");
  run("ffmpeg -nostdin -v error -y -i '" + raw.string() + "' -ar 16000 -ac 1 -c:a pcm_s16le '" + wav.string() + "'");
  std::ifstream in(wav, std::ios::binary);
  const std::string bytes(std::istreambuf_iterator<char>(in), {});
  // Assumes a 44-byte WAV header, and 16000 samples × 2 bytes = 32000 bytes per second. A
  // 640,044-byte file gives 20.0 s.
  const double audioSeconds = double(bytes.size() - 44) / 32000.0;
  const json call =
      w.user->post("/api/calls", json{{"channelId", "general"}, {"mediaType", "audio"}, {"record", true}}).json();
  const std::string callId = call["id"];
  w.partner->post("/api/calls/" + callId + "/answer", json{{"recordConsent", true}});
  w.user->postEmpty("/api/calls/" + callId + "/end");
  // The clock starts after the call has ended, so it covers only the upload and the transcription.
  const auto start = Clock::now();
  w.user->upload("/api/calls/" + callId + "/recordings", "a.wav", bytes, {{"offsetMs", "0"}});
  std::string transcript;
  while ((transcript = status(*w.user, callId, "transcript_status")) == "processing" || transcript == "awaiting_audio")
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf(
      "transcription (pocketsphinx, %s), %.1f s of speech: %s after %.2f s, real-time factor %.3f (goal <= 0.5)\n",
      label, audioSeconds, transcript.c_str(), took, took / audioSeconds);
}
}  // namespace

// Reads flags as name/value pairs. `i + 1 < argc` ensures a flag has a value after it, and a lone
// trailing flag is ignored. atoi turns a non-numeric value into 0.
int main(int argc, char** argv) {
  int frames = 500, seconds = 20, width = 640, height = 360;
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--frames") frames = std::atoi(argv[++i]);
    else if (arg == "--call-seconds") seconds = std::atoi(argv[++i]);
    else if (arg == "--width") width = std::atoi(argv[++i]);
    else if (arg == "--height") height = std::atoi(argv[++i]);
  }
  // These are set in this process before the workspace, the connections and the captures are
  // created.
  setenv("HOLLOWMERE_FAKE_MEDIA", "1", 1);
  setenv("HOLLOWMERE_ICE_LOCAL_ADDRESSES", "127.0.0.1", 1);

  // The media worker binary is passed to the server through its environment. recordedCall later
  // finds that worker as the server's child.
  Workspace w({"--ice-address", "127.0.0.1"}, {{"HOLLOWMERE_MEDIA_WORKER", HOLLOWMERE_MEDIA_WORKER_BINARY}});
  // Sender is the user's socket and receiver is the partner's. Signal frames go from one to the
  // other through the server.
  auto sender = w.connect(*w.user);
  auto receiver = w.connect(*w.partner);
  // The signal frames need a live, answered call to be relayed within.
  const json call =
      w.user->post("/api/calls", json{{"channelId", "general"}, {"mediaType", "video"}, {"record", true}}).json();
  const std::string callId = call["id"];
  w.partner->post("/api/calls/" + callId + "/answer", json{{"recordConsent", true}});

  // Candidate-sized frames at 30 per second: under the server's flood limit of 400 per 10 s.
  const std::string padding(200, 'c');
  // Only the reader thread appends to this vector. main reads it only after join().
  std::vector<double> latencies;
  // The reader stops after `frames` frames, or when no signal frame arrives for 5 s.
  std::thread reader([&] {
    while (int(latencies.size()) < frames) {
      auto frame = receiver->nextOfType("signal", std::chrono::seconds(5));
      if (!frame) break;
      // The send time travels in sdpMid as a decimal nanosecond string. Arrival time minus that
      // value, divided by 1e6, is the relay delay in ms.
      const std::int64_t sent = std::stoll((*frame)["signal"]["candidate"]["sdpMid"].get<std::string>());
      latencies.push_back(double(nowNs() - sent) / 1e6);
    }
  });
  // `next` advances by a fixed 33 ms whatever the send cost, so the rate does not drift. That is
  // about 303 frames in 10 s, below the limit of 400, and 500 frames take about 16.5 s.
  auto next = Clock::now();
  for (int i = 0; i < frames; ++i) {
    std::this_thread::sleep_until(next);
    next += std::chrono::milliseconds(33);
    const json payload{
        {"type", "candidate"},
        {"candidate", {{"candidate", padding}, {"sdpMid", std::to_string(nowNs())}, {"sdpMLineIndex", 0}}}};
    sender->send(json{{"type", "signal"}, {"callId", callId}, {"signal", payload}}.dump());
  }
  reader.join();
  // This check also keeps percentile() from being called on an empty vector.
  if (latencies.empty()) {
    std::fprintf(stderr, "no signal frame arrived\n");
    return 1;
  }
  // Passing p = 1.0 clamps to the last index, so it prints the maximum.
  std::printf("signal relay, %zu of %d frames, 30/s: p50 %.3f ms, p99 %.3f ms, max %.3f ms (goal p99 <= 5 ms)\n",
              latencies.size(), frames, percentile(latencies, 0.5), percentile(latencies, 0.99),
              percentile(latencies, 1.0));
  // Ends the relay call before the recorded call is created.
  w.user->postEmpty("/api/calls/" + callId + "/end");
  // Capture construction and recordedCall can throw. Any exception becomes exit code 1.
  try {
    recordedCall(w, seconds, width, height);
    // Run twice: the first run includes loading the speech model, and the second shows the warm
    // cost.
    transcription(w, w.dir.path(), "first, loads the model");
    transcription(w, w.dir.path(), "second");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  // Succeeds only if every frame sent was received.
  return latencies.size() == std::size_t(frames) ? 0 : 1;
}
