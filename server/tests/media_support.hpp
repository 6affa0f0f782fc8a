#pragma once
// What the tests of recorded calls share: capture connections from the media
// library (test sources) to the server's recorder, waits on a call's statuses,
// and a look at the files and processes the server makes.
#include "support/workspace.hpp"

#include "hollowmere/media/local_media.h"
#include "hollowmere/media/peer_connection.h"
#include "hollowmere/media/task_loop.h"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace hmtest {

namespace hm = hollowmere::media;

extern const std::vector<std::string> kRecordingArgs;
extern const std::vector<std::pair<std::string, std::string>> kRecordingEnv;

std::string callPath(const json& call, const std::string& rest = "");
json placeVideo(HttpClient& who, bool solo = false);

// Polls the call until its replay (or transcript) status is one of `wanted`; returns the last status.
std::string waitReplay(HttpClient& who, const json& call, std::initializer_list<const char*> wanted,
                       std::chrono::seconds limit = std::chrono::seconds(60));
std::string waitTranscript(HttpClient& who, const json& call, std::initializer_list<const char*> wanted,
                           std::chrono::seconds limit = std::chrono::seconds(60));

std::string run(const std::string& command);
// Speech made by espeak-ng, as a 16 kHz mono 16-bit WAV, the form clients upload.
std::string speech(const std::filesystem::path& dir, const std::string& name, const std::string& text);

// A client's capture connection: camera and microphone (test sources), sent
// only, offered with every candidate inside, answered by the server's recorder.
struct Capture {
  // Gathers its candidates; `offer` then holds the complete offer.
  explicit Capture(hm::TaskLoop& loop);
  // Gathers and sends the offer.
  Capture(hm::TaskLoop& loop, HttpClient& who, const json& call);
  // Sends the offer and applies the answer.
  void send(HttpClient& who, const json& call);
  // Applies an answer the test fetched itself.
  void accept(const HttpResult& result);
  bool connect();

  hm::TaskLoop& loop;
  hm::StreamPtr media;
  std::unique_ptr<hm::PeerConnection> pc;
  hm::ConnectionState state = hm::ConnectionState::New;
  hm::IceGatheringState gathering = hm::IceGatheringState::New;
  std::string offer;
  HttpResult answer;
};

struct Probe {
  std::vector<std::string> codecs;
  int width = 0;
  double duration = 0;
};
Probe probe(const std::filesystem::path& file);
// Saves the call's replay as the given partner fetches it, and probes it.
Probe probeReplay(HttpClient& who, const json& call, const std::filesystem::path& copy);

// The media worker is the server's only child while no replay is being made
// (started by one of its threads, so each thread's children are looked at).
pid_t workerPid(pid_t server);
// Waits until the server has noticed that this worker died (and reaped it).
bool waitWorkerGone(pid_t server, pid_t worker);
bool recordingEnabled(HttpClient& who);

class Media : public ::testing::Test {
 protected:
  void SetUp() override;
  hm::TaskLoop loop;
};

}  // namespace hmtest
