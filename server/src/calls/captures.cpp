// Video calls and solo sessions: the capture connections answered by the media
// worker's recorders, and the replay composed from their files after the call.
#include "accounts/accounts.hpp"
#include "calls/calls.hpp"
#include "calls/media_worker.hpp"
#include "calls/process.hpp"
#include "common/log.hpp"
#include "common/util.hpp"
#include "store/db.hpp"

#include <unistd.h>

namespace hm {

namespace {
// How long startMedia blocks for the worker's first greeting before going on without it.
constexpr auto kWorkerGreeting = std::chrono::seconds(10);
// The recorder waits up to 10 s for ICE gathering before it answers.
constexpr auto kAnswerLimit = std::chrono::seconds(30);
// How long a capture offer waits for a worker that is being restarted. The client
// gives the whole exchange 20 s, and the answer itself may take 10 s of gathering.
constexpr auto kWorkerReadyWait = std::chrono::seconds(10);
// A capture offer is one audio and one video description with their candidates:
// a few kilobytes.
constexpr std::size_t kMaxOfferBytes = 64 * 1024;
// The client sends one audio and one video stream; the recorder builds a branch with a
// thread of its own for each one before it can refuse any.
constexpr std::size_t kMaxOfferStreams = 4;
constexpr const char* kUnreadableOffer = "This capture offer could not be read.";
constexpr const char* kRecorderBusy = "The recorder could not take this connection. Try again.";
}  // namespace

// Order matters: waiters go first, then the worker, then the job thread is stopped. stopping_ is
// set under jobsMutex_ so the job thread cannot miss the notify between its check and its wait. A
// job already running finishes, and the loop exits after it.
Calls::~Calls() {
  // Offers still waiting for the worker are dropped while everything they touch exists.
  readyWaiters_.clear();
  worker_.reset();
  {
    std::lock_guard lock(jobsMutex_);
    stopping_ = true;
    jobsCv_.notify_all();
  }
  if (jobThread_.joinable()) jobThread_.join();
}

std::filesystem::path Calls::capturePath(const std::string& callId, const std::string& captureId) const {
  return callsDir_ / callId / (captureId + ".webm");
}

std::filesystem::path Calls::replayPath(const std::string& callId) const { return callsDir_ / callId / "replay.mp4"; }

int Calls::mediaWorkerPid() const { return worker_ ? worker_->pid() : -1; }

// Runs before anything uses post_ or the worker. Captures that are still marked recording are
// finished here. Leftover .part files anywhere under callsDir_ are removed, and an iteration error
// quietly ends the walk.
void Calls::startMedia(Post post) {
  post_ = std::move(post);
  if (auto p = findProgram("ffmpeg")) tools_.ffmpeg = *p;
  if (auto p = findProgram("ffprobe")) tools_.ffprobe = *p;

  // A stop in the middle of a call leaves captures that no worker finalises any more,
  // and perhaps half a replay.
  db_.prepare("UPDATE call_captures SET state = 'finished' WHERE state = 'recording'").run();
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(callsDir_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->path().extension() == ".part") std::filesystem::remove(it->path(), ec);

  // The job thread takes one job at a time in the order added. On stopping_ it exits even with
  // jobs left, and the next start picks those replays up again through their processing status.
  jobThread_ = std::thread([this] {
    while (true) {
      Job job;
      {
        std::unique_lock lock(jobsMutex_);
        jobsCv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // A tool that cannot even be started (missing, no descriptors left) fails its
      // job, never the server.
      try {
        job.run();
      } catch (const std::exception& e) {
        // The failure is posted to the io thread instead of being handled here, because failed
        // reaches composed, which uses composing_ and the database. Once stopping_ is set, nothing
        // is posted.
        if (!stopping_) post_([failed = std::move(job.failed), why = std::string(e.what())] { failed(why); });
      }
    }
  });

  // There are three outcomes: switched off, program missing or not executable, or started. Only in
  // the last case is the greeting awaited, for up to kWorkerGreeting, and abilities are set from
  // it if it arrives. workerReason_ records the latest cause for recording being off.
  if (config_.mediaWorker.empty() || config_.mediaWorker == "off") {
    workerReason_ = "the media worker is switched off";
  } else if (!std::filesystem::exists(config_.mediaWorker, ec) || access(config_.mediaWorker.c_str(), X_OK) != 0) {
    workerReason_ = "hollowmere-media-worker was not found at " + config_.mediaWorker;
  } else {
    std::vector<std::string> argv = {config_.mediaWorker};
    for (const auto& address : config_.iceAddresses) argv.insert(argv.end(), {"--ice-address", address});
    if (!config_.whisperCommand.empty())
      argv.insert(argv.end(), {"--whisper-command", config_.whisperCommand, "--whisper-model", config_.whisperModel});
    MediaWorker::Events events;
    events.onEvent = [this](const json& event) { onWorkerEvent(event); };
    events.onLost = [this](const std::string& why) { onWorkerLost(why); };
    workerReason_ = "hollowmere-media-worker did not start";
    worker_ = std::make_unique<MediaWorker>(argv, post_, events);
    if (auto greeting = worker_->waitReady(kWorkerGreeting)) setWorkerReady(*greeting);
  }
  if (!abilities_.recording) abilities_.recordingReason = workerReason_;
  if (!worker_ || !abilities_.transcription) abilities_.transcriptionReason = workerReason_;

  // Replays left processing by a stop are composed again, and held transcripts are resumed once
  // the worker state is known.
  std::vector<std::string> unfinished;
  {
    auto s = db_.prepare("SELECT id FROM calls WHERE replay_status = 'processing'");
    while (s.step()) unfinished.push_back(s.text(0));
  }
  for (const auto& id : unfinished) maybeCompose(id);
  resumeTranscripts();
}

std::string Calls::missingTools() const {
  // Both programs must have been found by startMedia. An empty result is how the other checks read
  // "tools present".
  if (tools_.ffmpeg.empty() || tools_.ffprobe.empty()) return "FFmpeg is not installed (ffmpeg and ffprobe)";
  return {};
}

// If the worker is ready, done runs at once. Otherwise it is queued with a deadline
// kWorkerReadyWait ahead, after which tick calls it anyway. The caller must therefore check
// workerReady_ again after done runs.
void Calls::whenWorkerReady(std::function<void()> done) {
  if (workerReady_) {
    done();
    return;
  }
  readyWaiters_.push_back(ReadyWaiter{std::chrono::steady_clock::now() + kWorkerReadyWait, std::move(done)});
}

// Transcription comes from the greeting's speech object alone. Recording needs every GStreamer
// element the worker lists and both FFmpeg tools, and the first missing item becomes the reason: a
// missing list of ["x", "y"] gives "GStreamer elements missing: x, y".
void Calls::setWorkerReady(const json& greeting) {
  std::string missing;
  for (const auto& element : greeting.value("missing", json::array()))
    if (element.is_string()) missing += (missing.empty() ? "" : ", ") + element.get<std::string>();
  const json speech = greeting.value("speech", json::object());
  abilities_.transcription = speech.value("ready", false);
  abilities_.transcriptionReason = speech.value("reason", std::string("the media worker has no speech engine"));
  abilities_.recording = false;
  if (!missing.empty()) abilities_.recordingReason = "GStreamer elements missing: " + missing;
  else if (const std::string tools = missingTools(); !tools.empty()) abilities_.recordingReason = tools;
  else abilities_.recording = true;
  workerReady_ = true;
  // Waiters are moved out before they run, then unsent transcripts are collected. Each one is
  // checked again before sending, since the map may change while others are being sent.
  auto waiters = std::move(readyWaiters_);
  readyWaiters_.clear();
  for (auto& waiter : waiters) waiter.done();
  std::vector<std::pair<std::string, std::string>> held;
  for (const auto& [key, pending] : pendingTranscripts_)
    if (!pending.sent) held.push_back(key);
  for (const auto& key : held)
    if (auto it = pendingTranscripts_.find(key); it != pendingTranscripts_.end() && !it->second.sent)
      sendTranscript(key);
}

// Every event other than ready names a capture, and one that call_captures does not know is
// ignored. connected moves a live call from awaiting_media to recording only once, since later
// connects find it already recording. finished keeps an earlier start time when the event brings
// none, then tries to compose.
void Calls::onWorkerEvent(const json& event) {
  const std::string type = event.value("event", "");
  if (type == "ready") {
    setWorkerReady(event);
    return;
  }
  const std::string captureId = event.value("capture", "");
  std::optional<std::string> callId;
  {
    auto s = db_.prepare("SELECT call_id FROM call_captures WHERE id = ?1");
    s.args(captureId);
    if (s.step()) callId = s.text(0);
  }
  if (!callId) return;
  const auto startedAt = event.find("startedAtMs");
  const bool hasStart = startedAt != event.end() && startedAt->is_number_integer();
  if (type == "started" && hasStart) {
    db_.prepare("UPDATE call_captures SET started_at_ms = ?2 WHERE id = ?1")
        .args(captureId, startedAt->get<std::int64_t>())
        .run();
  } else if (type == "connected") {
    auto c = load(*callId);
    if (!c || !c->live() || c->replayStatus != "awaiting_media") return;
    c->replayStatus = "recording";
    Transaction tx(db_);
    save(*c);
    tx.commit();
    announce(*c);
  } else if (type == "finished") {
    auto s = db_.prepare(
        "UPDATE call_captures SET state = 'finished', started_at_ms = coalesce(?2, started_at_ms) WHERE id = ?1");
    s.bind(1, captureId);
    if (hasStart) s.bind(2, startedAt->get<std::int64_t>());
    else s.bindNull(2);
    s.run();
    if (auto error = event.value("error", ""); !error.empty()) logLine("Capture " + captureId + ": " + error);
    maybeCompose(*callId);
  }
}

// The affected call ids are read before the update clears their recording state. Each is then
// offered to maybeCompose, which composes only calls whose replay is already processing.
void Calls::onWorkerLost(const std::string& why) {
  // A restart follows: what this server can record stays as it was, and the calls
  // answered meanwhile are recorded once the new worker is ready.
  workerReady_ = false;
  workerReason_ = why;
  // What reached the disk is all there will be of these captures.
  std::vector<std::string> calls;
  {
    auto s = db_.prepare("SELECT DISTINCT call_id FROM call_captures WHERE state = 'recording'");
    while (s.step()) calls.push_back(s.text(0));
  }
  db_.prepare("UPDATE call_captures SET state = 'finished' WHERE state = 'recording'").run();
  for (const auto& id : calls) maybeCompose(id);
}

// A null userId binds NULL, so the ?2 IS NULL test selects every member's captures. The rows stay
// recording until the worker reports them finished.
void Calls::stopCaptures(const std::string& callId, const std::optional<std::string>& userId) {
  if (!worker_) return;
  auto s = db_.prepare(
      "SELECT id FROM call_captures WHERE call_id = ?1 AND state = 'recording' AND (?2 IS NULL OR user_id = ?2)");
  s.args(callId, userId);
  while (s.step()) worker_->send(json{{"op", "stop"}, {"capture", s.text(0)}});
}

// maybeCompose returns at once while any capture is still recording, and the worker's finished
// events call it again.
void Calls::afterEnd(const Call& c) {
  stopCaptures(c.id);
  maybeCompose(c.id);
}

namespace {
// How many media descriptions ("m=" lines) an SDP text holds.
std::size_t mediaLines(const std::string& sdp) {
  // Counts an "m=" at the very start plus each one that follows a newline, so "v=0\nm=audio
  // ...\nm=video ..." gives 2. CRLF text still matches because "\n" comes just before "m=", while
  // an "m=" inside a line is not counted.
  std::size_t count = sdp.rfind("m=", 0) == 0 ? 1 : 0;
  for (std::size_t at = sdp.find("\nm="); at != std::string::npos; at = sdp.find("\nm=", at + 1)) ++count;
  return count;
}

// Marks one member's offer for one call as under way for as long as it lives.
struct OfferInFlight {
  // The destructor clears the key on every way out of captureOffer, including thrown errors and a
  // suspended coroutine frame that is destroyed.
  std::set<std::pair<std::string, std::string>>& offers;
  std::pair<std::string, std::string> key;
  ~OfferInFlight() { offers.erase(key); }
};
}  // namespace

awaitable<Response> Calls::captureOffer(Request& req) {
  const User me = accounts_.authenticate(req);
  Call c = requireMember(req.params["id"], me.id);
  const std::string sdp = requireString(req.jsonBody(), "sdp");
  const char* notRecorded = "This call is not being recorded.";
  // The checks run in this order: member, a live recorded video call, a server that can record, a
  // replay not off, the size limits, then one offer per member at a time.
  if (!c.live() || c.mediaType != "video" || !c.recordingAllowed) throw HttpError(409, notRecorded);
  if (!abilities_.recording || !worker_) throw HttpError(409, kNoRecorder);
  // Placed or answered while this server could not record.
  if (c.replayStatus == "off") throw HttpError(409, notRecorded);
  // Limits apply before the worker sees the offer: at most 64 KiB of text and at most four media
  // lines, so an offer with five m= lines gets 400.
  if (sdp.size() > kMaxOfferBytes || mediaLines(sdp) > kMaxOfferStreams) throw HttpError(400, kUnreadableOffer);
  const auto key = std::make_pair(c.id, me.id);
  if (!offersInFlight_.insert(key).second)
    throw HttpError(409, "This recording connection is still being set up. Wait for its answer.");
  OfferInFlight inFlight{offersInFlight_, key};

  // While the worker restarts, the coroutine stays suspended until setWorkerReady or tick's
  // deadline resumes it. Readiness and the call are then read again, since either may have
  // changed.
  if (!workerReady_) {
    // A worker that is being restarted is waited for, briefly.
    std::function<void(std::function<void()>)> ready = [this](std::function<void()> done) {
      whenWorkerReady(std::move(done));
    };
    co_await awaitCallback(ready);
    if (!workerReady_) throw HttpError(503, kRecorderBusy);
    auto now = load(c.id);
    if (!now || !now->live()) throw HttpError(409, "This call has ended.");
    c = *now;
  }

  // A second offer from the same member replaces the first connection; its file stays.
  stopCaptures(c.id, me.id);
  const std::string captureId = randomId();
  std::filesystem::create_directories(callsDir_ / c.id);
  // The row is inserted before the worker is asked, so the worker's events and onWorkerLost can
  // already find the capture.
  db_.prepare("INSERT INTO call_captures(id, call_id, user_id, created_at, state) VALUES(?1, ?2, ?3, ?4, 'recording')")
      .args(captureId, c.id, me.id, nowMs())
      .run();

  json reply;
  const json message{
      {"op", "record"}, {"capture", captureId}, {"path", capturePath(c.id, captureId).string()}, {"sdp", sdp}};
  // reply and message are captured by reference. They live in the coroutine frame, which stays in
  // place until done resumes it.
  std::function<void(std::function<void()>)> start = [this, &reply, &message](std::function<void()> done) {
    worker_->request(message, kAnswerLimit, [&reply, done](const json& answer) {
      reply = answer;
      done();
    });
  };
  co_await awaitCallback(start);

  // A refusal closes the row so it cannot hold back maybeCompose. An offer the worker marks
  // invalid gives 400, and anything else gives 503.
  if (!reply.contains("sdp") || !reply["sdp"].is_string()) {
    // The recorder may still be answering (a time-out): it must not go on without a client.
    if (worker_) worker_->send(json{{"op", "stop"}, {"capture", captureId}});
    db_.prepare("UPDATE call_captures SET state = 'finished' WHERE id = ?1").args(captureId).run();
    logLine("Capture " + captureId + " refused: " + reply.value("error", std::string("no answer")));
    if (reply.value("invalid", false)) throw HttpError(400, kUnreadableOffer);
    throw HttpError(503, kRecorderBusy);
  }
  // The call may have ended while the recorder was answering.
  if (auto now = load(c.id); !now || !now->live()) {
    // Stopping every capture of the call, not only this one, lets the composition begin as soon as
    // they finish.
    stopCaptures(c.id);
    throw HttpError(409, "This call has ended.");
  }
  co_return Response::json(json{{"sdp", reply["sdp"]}});
}

void Calls::addJob(std::function<void()> job, std::function<void(const std::string& why)> failed) {
  std::lock_guard lock(jobsMutex_);
  // The job is queued under the lock, and the notify wakes the job thread.
  jobs_.push_back(Job{std::move(job), std::move(failed)});
  jobsCv_.notify_all();
}

// Runs on the io thread because it reads the database, and captures without a start time are
// skipped. There is one entry per member, caller first, even when a member has no capture. That
// empty entry still counts in candidates.size(), which makes a one-member replay partial.
Calls::Candidates Calls::candidatesFor(const Call& c) {
  std::vector<std::string> members = {c.callerId};
  if (c.calleeId) members.push_back(*c.calleeId);
  Candidates candidates;
  for (const auto& member : members) {
    auto& list = candidates.emplace_back(member, std::vector<ReplayInput>{}).second;
    auto s = db_.prepare(
        "SELECT id, started_at_ms FROM call_captures WHERE call_id = ?1 AND user_id = ?2 AND started_at_ms IS NOT NULL "
        "ORDER BY created_at DESC");
    s.args(c.id, member);
    while (s.step()) list.push_back(ReplayInput{capturePath(c.id, s.text(0)).string(), s.integer(1), {}});
  }
  return candidates;
}

// Runs on the job thread. For each member it keeps the newest capture that probeMedia can read, so
// a later failed reconnect does not hide an earlier good file. A member with none is left out.
Calls::Chosen Calls::choose(const Candidates& candidates) {
  Chosen chosen;
  for (const auto& [member, list] : candidates)
    for (const auto& candidate : list)
      if (auto media = probeMedia(tools_, candidate.path)) {
        chosen.emplace_back(member, candidate);
        chosen.back().second.media = *media;
        break;
      }
  return chosen;
}

// answeredAt is set for any call that went active, and createdAt is only a fallback. Example: a
// solo session answered at 1000 whose recording started at 1400 starts its timeline at 1400, and
// chosen.front() is the caller's capture.
std::int64_t Calls::timelineStart(const Call& c, const Chosen& chosen) {
  const std::int64_t answered = c.answeredAt.value_or(c.createdAt);
  // A solo session begins when its recording does, not when the session was opened.
  if (c.solo && !chosen.empty()) return std::max(answered, chosen.front().second.startedAtMs);
  return answered;
}

void Calls::maybeCompose(const std::string& callId) {
  auto c = load(callId);
  // Nothing is queued unless the replay is processing and no composition for this call is already
  // queued or running.
  if (!c || c->replayStatus != "processing" || composing_.count(callId)) return;
  {
    auto s = db_.prepare("SELECT 1 FROM call_captures WHERE call_id = ?1 AND state = 'recording'");
    s.args(callId);
    if (s.step()) return;
  }
  // Nothing is started that cannot run.
  if (const std::string missing = missingTools(); !missing.empty()) {
    logLine("Replay of call " + callId + " failed: " + missing);
    composed(callId, "failed", {});
    return;
  }
  composing_.insert(callId);
  // The timeline ends at endedAt, or at the current time for a call without one.
  const std::int64_t to = c->endedAt.value_or(nowMs());
  const bool solo = c->solo;
  const std::string output = replayPath(callId).string();
  // The job copies what it needs, including the candidate list read now on the io thread, so it
  // reads no database while it runs.
  auto job = [this, call = *c, callId, candidates = candidatesFor(*c), to, solo, output] {
    const Chosen chosen = choose(candidates);
    std::string status = "failed";
    if (!chosen.empty()) {
      std::vector<ReplayInput> inputs;
      for (const auto& [member, input] : chosen) inputs.push_back(input);
      const std::string error = composeReplay(tools_, inputs, output, timelineStart(call, chosen), to, &stopping_);
      // The status is ready when every member has usable media or the session is solo. For
      // example, two members with only the callee's file holding media give partial.
      if (error.empty()) status = solo || chosen.size() == candidates.size() ? "ready" : "partial";
      else logLine("Replay of call " + callId + " failed: " + error);
    } else {
      logLine("Replay of call " + callId + " failed: no recording holds any media");
    }
    if (stopping_) return;  // taken up again at the next start
    // The result goes back to the io thread, where composed updates the call.
    post_([this, callId, status, chosen] { composed(callId, status, chosen); });
  };
  // Runs on the io thread with the reason a job threw, and fails the replay so composing_ is
  // cleared.
  auto failed = [this, callId](const std::string& why) {
    logLine("Replay of call " + callId + " failed: " + why);
    composed(callId, "failed", {});
  };
  addJob(std::move(job), std::move(failed));
}

// With the default 60 s, a capture still recording for a call that ended at 100 000 ms is finished
// from 160 001 ms on, and its file is used as it is.
void Calls::giveUpOnCaptures() {
  const std::int64_t before = nowMs() - config_.captureStopMs;
  std::vector<std::pair<std::string, std::string>> stuck;  // (call, capture)
  {
    auto s = db_.prepare(
        "SELECT k.call_id, k.id FROM call_captures k JOIN calls c ON c.id = k.call_id "
        "WHERE k.state = 'recording' AND c.ended_at IS NOT NULL AND c.ended_at < ?1");
    s.args(before);
    while (s.step()) stuck.emplace_back(s.text(0), s.text(1));
  }
  if (stuck.empty()) return;
  std::set<std::string> calls;
  for (const auto& [callId, captureId] : stuck) {
    logLine("Capture " + captureId + " did not finish after its call ended; its file is taken as it is");
    db_.prepare("UPDATE call_captures SET state = 'finished' WHERE id = ?1").args(captureId).run();
    calls.insert(callId);
  }
  for (const auto& callId : calls) maybeCompose(callId);
}

void Calls::composed(const std::string& callId, const std::string& status, const Chosen& chosen) {
  // composing_ is cleared first so a later retry can queue again. If the status is no longer
  // processing, the result is dropped.
  composing_.erase(callId);
  auto c = load(callId);
  if (!c || c->replayStatus != "processing") return;
  c->replayStatus = status;
  Transaction tx(db_);
  save(*c);
  tx.commit();
  announce(*c);
  // A waiting video transcript is handed the same chosen captures, which are empty when composing
  // failed before choosing.
  if (c->transcriptStatus == "awaiting_audio") transcribeVideo(*c, chosen);
}

Response Calls::replay(Request& req) {
  accounts_.authenticate(req);
  const Call c = requireCall(req.params["id"]);
  std::error_code ec;
  const auto path = replayPath(c.id);
  // Like get, any authenticated user may fetch the replay. The file must exist as well as the
  // status being ready or partial, so a deleted file gives 404.
  if ((c.replayStatus != "ready" && c.replayStatus != "partial") || !std::filesystem::exists(path, ec))
    throw HttpError(404, "This call has no replay.");
  Response r;
  r.file = FileReply{path.string(), "video/mp4", "call-" + c.id + ".mp4"};
  return r;
}

Response Calls::retryReplay(Request& req) {
  const User me = accounts_.authenticate(req);
  Call c = requireMember(req.params["id"], me.id);
  if (c.replayStatus != "failed") throw HttpError(409, "Only a replay that failed can be prepared again.");
  // The tools are checked first so a retry cannot fail again at once for missing FFmpeg.
  if (!missingTools().empty()) throw HttpError(409, kNoRecorder);
  // The status must be saved as processing before maybeCompose, which reads it from the database.
  // If a capture is still recording, composing waits for that capture's finished event.
  c.replayStatus = "processing";
  Transaction tx(db_);
  save(c);
  tx.commit();
  announce(c);
  maybeCompose(c.id);
  return Response::json(toJson(c));
}

}  // namespace hm
