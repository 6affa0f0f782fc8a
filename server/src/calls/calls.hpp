#pragma once
// Calls between the two partners and solo sessions: the call records and their
// states, the call message in the channel, the ringing and abandonment limits,
// who may relay signalling, and the ICE servers handed to clients.
#include "calls/replay.hpp"
#include "common/async.hpp"
#include "http/message.hpp"
#include "http/router.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace hm {

class Accounts;
class Chat;
class Db;
class Hub;
class MediaWorker;

struct IceConfig {
  std::vector<std::string> stunUrls;
  std::vector<std::string> turnUrls;
  std::string turnSecret;  // shared with the TURN server (REST credentials); never printed
  std::int64_t turnTtlSeconds = 12 * 3600;
};

struct CallsConfig {
  std::int64_t ringMs = 60'000;      // a call still ringing this long is missed
  std::int64_t abandonMs = 120'000;  // a live call without any member's socket this long is ended
  // A capture still unfinished this long after its call ended is taken as it is on disk.
  std::int64_t captureStopMs = 60'000;
  IceConfig ice;
  std::string mediaWorker;                   // the hollowmere-media-worker program; empty or "off": none
  std::vector<std::string> iceAddresses;     // where the recorder gathers candidates; empty: everywhere
  std::string whisperCommand, whisperModel;  // a whisper.cpp program instead of pocketsphinx
};

// What this server can do with a call's media, and why not when it cannot: what the
// configuration allows, as the media worker last reported it. A worker that is being
// restarted does not change it.
struct MediaAbilities {
  bool recording = false;
  std::string recordingReason = "hollowmere-media-worker is not running";
  bool transcription = false;
  std::string transcriptionReason = "no speech engine is set up";
};

// Whether the file is a WAV of 16 kHz mono 16-bit PCM with a data chunk.
bool isSpeechWav(const std::filesystem::path& file);

// The WebRTC "iceServers" list for one person; TURN entries carry time-limited
// credentials: username "expiry:userId", credential base64(HMAC-SHA1(secret, username)).
json iceServers(const IceConfig& config, const std::string& userId, std::int64_t nowSeconds);

class Calls {
 public:
  // The largest audio upload: a WAV header and 2 h 11 min of 16 kHz mono 16-bit audio.
  static constexpr std::uint64_t kMaxRecordingBytes = 251'658'284;
  static constexpr std::int64_t kMaxOffsetMs = 86'400'000;
  static constexpr const char* kNoRecorder = "Recording needs the media worker and FFmpeg running on your server.";

  using Post = std::function<void(std::function<void()>)>;

  // callsDir holds one folder per call, named by its id.
  Calls(Db& db, Hub& hub, Accounts& accounts, Chat& chat, CallsConfig config, std::filesystem::path callsDir);
  ~Calls();
  void registerRoutes(Router& router);

  // Starts the media worker and the replay jobs, and takes up the replays a stop
  // left unfinished. `post` runs a task on the io thread. Blocks a few seconds at most.
  void startMedia(Post post);
  // The media worker's process id, -1 while none runs.
  int mediaWorkerPid() const;

  // The call messages whose transcripts match an FTS5 query, newest first, each with
  // "match_start_ms", the start of its first matching segment.
  json searchTranscripts(const std::string& match, int limit);

  // Start-up: calls a stop left ringing were missed, calls left active are over.
  void recover();
  // Runs about every quarter second on the io thread: the ringing and abandonment limits.
  void tick();

  // Whether a "signal" frame from this person for this call may reach the partner.
  bool signalAllowed(const std::string& userId, const std::string& callId);

  // The call record as GET "/api/calls/ID" gives it, or null when there is none.
  json record(const std::string& callId);

  const MediaAbilities& abilities() const { return abilities_; }
  void setAbilities(MediaAbilities abilities) { abilities_ = std::move(abilities); }

 private:
  struct Call {
    std::string id, channelId, callerId;
    std::optional<std::string> calleeId;
    std::string state, mediaType;
    bool solo = false, recordRequested = false, recordingAllowed = false;
    std::int64_t createdAt = 0;
    std::optional<std::int64_t> answeredAt, endedAt;
    std::string transcriptStatus, replayStatus;
    std::string segments;  // JSON text

    bool live() const { return state == "ringing" || state == "active"; }
    bool member(const std::string& userId) const { return userId == callerId || calleeId == userId; }
  };

  Response create(Request& req);
  Response get(Request& req);
  Response answer(Request& req);
  Response end(Request& req);
  Response ice(Request& req);
  Response uploadRecording(Request& req);
  awaitable<Response> captureOffer(Request& req);
  Response replay(Request& req);
  Response retryReplay(Request& req);
  Response retryTranscript(Request& req);
  // Who may upload an audio recording for this call; throws HttpError otherwise.
  Call checkRecordingUpload(const Request& req, std::string& userId);

  std::optional<Call> load(const std::string& id);
  // Either partner may read a call, solo sessions included; only its members control it.
  Call requireCall(const std::string& id);
  Call requireMember(const std::string& id, const std::string& userId);
  void save(const Call& call);
  // Moves a call to a final state; the statuses that waited for the call follow.
  void finish(Call& call, const std::string& state);
  // Commits first, then tells both partners: "call.updated" and the refreshed call message.
  void announce(const Call& call);
  json toJson(const Call& call) const;

  // Media: the capture recordings in the worker and the replay composition.
  void afterEnd(const Call& call);
  void onWorkerEvent(const json& event);
  void onWorkerLost(const std::string& why);
  void setWorkerReady(const json& greeting);
  // Resumes `done` once the worker is ready, or after a bounded wait; see workerReady_.
  void whenWorkerReady(std::function<void()> done);
  // Captures that never reported "finished" long after their call ended.
  void giveUpOnCaptures();
  // Has the worker finalise the captures still recording for a call (or for one of its members).
  void stopCaptures(const std::string& callId, const std::optional<std::string>& userId = std::nullopt);
  // Starts the composition once the call is over and no capture is still recording.
  void maybeCompose(const std::string& callId);
  // Each member's capture recordings with a known start, newest first (io thread), and
  // the newest of each that holds media (job thread: it runs ffprobe).
  using Candidates = std::vector<std::pair<std::string, std::vector<ReplayInput>>>;
  using Chosen = std::vector<std::pair<std::string, ReplayInput>>;
  Candidates candidatesFor(const Call& call);
  Chosen choose(const Candidates& candidates);
  void composed(const std::string& callId, const std::string& status, const Chosen& chosen);
  // Where the replay and the transcript's times begin: the answer, or for a solo
  // session the start of its recording.
  static std::int64_t timelineStart(const Call& call, const Chosen& chosen);
  // Why replays and video transcripts cannot be made here; empty when FFmpeg is installed.
  std::string missingTools() const;

  // Transcripts: each member's recording in the worker's speech engine.
  void transcribe(const std::string& callId, const std::string& userId, const std::string& wavPath,
                  std::int64_t offsetMs);
  void transcribed(const std::string& callId, const std::string& userId, std::int64_t offsetMs, const json& reply);
  // A video call's voices, taken from its capture recordings.
  void transcribeVideo(const Call& call, const Chosen& chosen);
  // The call's transcript status and segments, from its members' transcripts.
  void updateTranscript(const std::string& callId);
  void resumeTranscripts();
  std::filesystem::path capturePath(const std::string& callId, const std::string& captureId) const;
  std::filesystem::path replayPath(const std::string& callId) const;

  Db& db_;
  Hub& hub_;
  Accounts& accounts_;
  Chat& chat_;
  CallsConfig config_;
  std::filesystem::path callsDir_;
  MediaAbilities abilities_;
  std::map<std::string, std::int64_t> lastPresent_;  // live call id -> last time a member had a socket

  Post post_;
  MediaTools tools_;
  std::string workerReason_;  // why recording is off while the worker is not ready
  std::unique_ptr<MediaWorker> worker_;
  // Whether the worker greeted and is still running (io thread). While it is being
  // restarted, capture offers wait for it and transcriptions are held.
  bool workerReady_ = false;
  struct ReadyWaiter {
    std::chrono::steady_clock::time_point deadline;
    std::function<void()> done;
  };
  std::vector<ReadyWaiter> readyWaiters_;
  // Every transcription asked for and not yet answered, by (call, member): sent to the
  // worker, or held until it is ready.
  struct PendingTranscript {
    std::string wavPath;
    std::int64_t offsetMs = 0;
    bool sent = false;
    std::uint64_t attempt = 0;  // an answer to an earlier sending is stale
    int losses = 0;             // how often the worker died with it under way
  };
  std::map<std::pair<std::string, std::string>, PendingTranscript> pendingTranscripts_;
  void sendTranscript(const std::pair<std::string, std::string>& key);
  std::set<std::pair<std::string, std::string>> offersInFlight_;  // (call, member)
  std::set<std::string> composing_;                               // call ids with a composition queued or running
  // Runs `job` on the job thread; an exception it throws reaches `failed` on the io thread.
  void addJob(std::function<void()> job, std::function<void(const std::string& why)> failed);

  // One composition at a time, on a thread of its own; results come back through post_.
  std::mutex jobsMutex_;
  std::condition_variable jobsCv_;
  struct Job {
    std::function<void()> run;
    std::function<void(const std::string& why)> failed;
  };
  std::deque<Job> jobs_;
  std::atomic<bool> stopping_{false};
  std::thread jobThread_;
};

}  // namespace hm
