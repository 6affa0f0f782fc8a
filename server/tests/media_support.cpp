/*
 * Shared helpers for the recorded-call tests: they place calls through the HTTP API, poll a call's
 * replay or transcript status, run shell tools, make spoken WAV files, probe media with ffprobe
 * and find the server's media worker through /proc. Capture is a local peer with one audio and one
 * video track. Its constructor builds and gathers an offer, send or accept posts it and applies
 * the answer, and connect then waits for the link, in that order. Media::SetUp sets environment
 * variables that server processes started later in the test inherit.
 */
#include "media_support.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <thread>

namespace hmtest {

using namespace std::chrono_literals;

// The recording tests start the server with these flags and this environment, which point it at
// the built media worker.
const std::vector<std::string> kRecordingArgs = {"--ice-address", "127.0.0.1"};
const std::vector<std::pair<std::string, std::string>> kRecordingEnv = {
    {"HOLLOWMERE_MEDIA_WORKER", HOLLOWMERE_MEDIA_WORKER_BINARY}};

std::string callPath(const json& call, const std::string& rest) {
  return "/api/calls/" + call["id"].get<std::string>() + rest;
}

// The solo key is only sent when asked for. A failed placement is reported but its parsed body is
// still returned, so the caller's next step fails with that body to hand.
json placeVideo(HttpClient& who, bool solo) {
  json body{{"channelId", "general"}, {"record", true}, {"mediaType", "video"}};
  if (solo) body["solo"] = true;
  auto r = who.post("/api/calls", body);
  EXPECT_EQ(r.status, 201) << r.body;
  return r.json();
}

namespace {
// Polls the call every 100 ms until the field named by key equals one of wanted, or the limit
// passes. It returns the last value seen, which is empty if the field never appeared, so the
// caller's check shows where the status stopped.
std::string waitStatus(HttpClient& who, const json& call, const char* key, std::initializer_list<const char*> wanted,
                       std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string status;
  while (std::chrono::steady_clock::now() < deadline) {
    status = who.get(callPath(call)).json().value(key, "");
    for (const char* w : wanted)
      if (status == w) return status;
    std::this_thread::sleep_for(100ms);
  }
  return status;
}
}  // namespace

std::string waitReplay(HttpClient& who, const json& call, std::initializer_list<const char*> wanted,
                       std::chrono::seconds limit) {
  return waitStatus(who, call, "replay_status", wanted, limit);
}

std::string waitTranscript(HttpClient& who, const json& call, std::initializer_list<const char*> wanted,
                           std::chrono::seconds limit) {
  return waitStatus(who, call, "transcript_status", wanted, limit);
}

// Returns only what the command writes to standard output, read until it closes. It returns an
// empty string if popen fails.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buffer{};
  std::size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), p)) > 0) out.append(buffer.data(), n);
  pclose(p);
  return out;
}

// espeak-ng writes a WAV, and ffmpeg converts it to 16 kHz mono 16-bit PCM. The resulting bytes
// are returned, and they are empty if either tool produced nothing.
std::string speech(const std::filesystem::path& dir, const std::string& name, const std::string& text) {
  const auto raw = dir / (name + ".raw.wav"), wav = dir / (name + ".wav");
  run("espeak-ng -v en-us+f2 -s 120 -w '" + raw.string() + "' '" + text + "'");
  run("ffmpeg -nostdin -v error -y -i '" + raw.string() + "' -ar 16000 -ac 1 -c:a pcm_s16le '" + wav.string() + "'");
  std::ifstream in(wav, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The offer is 320x240 video plus audio. The loop runs until ICE gathering completes, for up to 10
// s, before the local description is read, so the offer text is taken after gathering.
Capture::Capture(hm::TaskLoop& l) : loop(l) {
  hm::MediaConstraints constraints;
  constraints.audio = hm::AudioConstraints{};
  constraints.video = hm::VideoConstraints{320, 240, 15, {}};
  media = hm::LocalMedia::getUserMedia(constraints);
  hm::PeerConfiguration config;
  config.videoWidth = 320;
  config.videoHeight = 240;
  hm::PeerConnection::Callbacks callbacks;
  // runUntil watches these members, so the callbacks only record the latest state.
  callbacks.onConnectionState = [this](hm::ConnectionState s) { state = s; };
  callbacks.onIceGatheringState = [this](hm::IceGatheringState s) { gathering = s; };
  pc = std::make_unique<hm::PeerConnection>(config, loop.executor(), callbacks);
  pc->addTrack(media->audioTracks()[0], media->id());
  pc->addTrack(media->videoTracks()[0], media->id());
  pc->setLocalDescription(pc->createOffer({false, false}));
  loop.runUntil([&] { return gathering == hm::IceGatheringState::Complete; }, 10s);
  offer = pc->localDescription()->sdp;
}

Capture::Capture(hm::TaskLoop& l, HttpClient& who, const json& call) : Capture(l) { send(who, call); }

void Capture::send(HttpClient& who, const json& call) {
  accept(who.post(callPath(call, "/capture/offer"), json{{"sdp", offer}}));
}

// The answer is kept whatever its status, for the caller's assertions. Only a 200 answer is
// applied as the remote description.
void Capture::accept(const HttpResult& result) {
  answer = result;
  if (answer.status == 200) pc->setRemoteDescription({hm::SdpType::Answer, answer.json()["sdp"]});
}

// Without a 200 answer this returns false at once and never runs the loop.
bool Capture::connect() {
  return answer.status == 200 && loop.runUntil([&] { return state == hm::ConnectionState::Connected; }, 20s);
}

// The output is parsed with exceptions off, so output that is not JSON gives a non-object and a
// default Probe. Codecs are sorted, so a comparison does not depend on the stream order.
Probe probe(const std::filesystem::path& file) {
  Probe p;
  auto j = json::parse(
      run("ffprobe -v error -show_entries stream=codec_name,width:format=duration -of json '" + file.string() + "'"),
      nullptr, false);
  if (!j.is_object()) return p;
  for (const auto& s : j["streams"]) {
    p.codecs.push_back(s.value("codec_name", ""));
    if (s.contains("width")) p.width = s["width"];
  }
  std::sort(p.codecs.begin(), p.codecs.end());
  p.duration = std::stod(j["format"].value("duration", "0"));
  return p;
}

// The body is written over the copy, truncating it, and then probed.
Probe probeReplay(HttpClient& who, const json& call, const std::filesystem::path& copy) {
  std::ofstream(copy, std::ios::binary | std::ios::trunc) << who.get(callPath(call, "/replay")).body;
  return probe(copy);
}

// Reads the Linux children file of each of the server's threads and returns the first child pid
// found. It returns -1 if there is none.
pid_t workerPid(pid_t server) {
  const std::filesystem::path tasks = "/proc/" + std::to_string(server) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::ifstream children(task.path() / "children");
    pid_t pid = -1;
    if (children >> pid) return pid;
  }
  return -1;
}

// Polls every 10 ms for up to 30 s. It also returns true when a new worker has already replaced
// the old one.
bool waitWorkerGone(pid_t server, pid_t worker) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (workerPid(server) != worker) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

bool recordingEnabled(HttpClient& who) { return who.get("/api/me").json().value("callRecordingEnabled", false); }

// Set before any server is started, so every server of the fixture gets them.
void Media::SetUp() {
  setenv("HOLLOWMERE_FAKE_MEDIA", "1", 1);
  setenv("HOLLOWMERE_ICE_LOCAL_ADDRESSES", "127.0.0.1", 1);
}

}  // namespace hmtest
