// Transcripts: each member's recording (an audio call's upload, or the voice
// of a video call's capture) through the media worker's speech engine, one
// segment per stretch of speech, searchable with the messages.
#include "accounts/accounts.hpp"
#include "calls/calls.hpp"
#include "calls/media_worker.hpp"
#include "calls/process.hpp"
#include "chat/chat.hpp"
#include "common/log.hpp"
#include "common/util.hpp"
#include "store/db.hpp"

namespace hm {

namespace {
// Recognition runs at a fraction of real time; this only catches a worker that hangs.
constexpr auto kTranscriptionLimit = std::chrono::hours(3);
// Bounds one FFmpeg run that copies a video capture's voice into a WAV file; the stop flag passed
// with it can end the run sooner.
constexpr auto kExtractLimit = std::chrono::minutes(10);
// A recording that was under way each time the worker died this often is given up:
// it may be what kills it.
constexpr int kMaxWorkerLosses = 2;
}  // namespace

// Records the member's transcript as processing, then either fails it at once (no worker or no
// speech engine) or queues the WAV in pendingTranscripts_. A second call for the same call and
// member overwrites the queued path and offset. offsetMs is added to every segment's start so that
// segments sit on the call's timeline.
void Calls::transcribe(const std::string& callId, const std::string& userId, const std::string& wavPath,
                       std::int64_t offsetMs) {
  db_.prepare("INSERT OR REPLACE INTO call_transcripts(call_id, user_id, state) VALUES(?1, ?2, 'processing')")
      .args(callId, userId)
      .run();
  // Runs before the work starts so that the call's summary status shows the new processing row
  // straight away.
  updateTranscript(callId);
  if (!worker_ || !abilities_.transcription) {
    transcribed(callId, userId, offsetMs, json{{"error", "transcription is not available"}});
    return;
  }
  const auto key = std::make_pair(callId, userId);
  auto& pending = pendingTranscripts_[key];
  pending.wavPath = wavPath;
  pending.offsetMs = offsetMs;
  // Clearing sent lets a worker that has not yet greeted send this entry later; attempt is only
  // raised when a request is actually sent.
  pending.sent = false;
  // A worker being restarted takes it once it has greeted.
  if (workerReady_) sendTranscript(key);
}

// Each send raises attempt, and the callback captures that number, so a reply arriving for an
// earlier send, or for an entry that has already been erased, is ignored. The key must already be
// in pendingTranscripts_, because at() throws otherwise.
void Calls::sendTranscript(const std::pair<std::string, std::string>& key) {
  auto& pending = pendingTranscripts_.at(key);
  pending.sent = true;
  const std::uint64_t attempt = ++pending.attempt;
  auto done = [this, key, attempt](const json& reply) {
    auto it = pendingTranscripts_.find(key);
    if (it == pendingTranscripts_.end() || it->second.attempt != attempt) return;
    // Sent again by the next worker once it has greeted.
    if (reply.value("workerLost", false)) {
      // A loss counts only if the request reached the worker; a reply with no "delivered" field
      // counts as delivered. With kMaxWorkerLosses at 2, the first loss leaves the entry waiting
      // to be sent again, and the second hands the loss reply on as the result.
      if (reply.value("delivered", true)) ++it->second.losses;
      if (it->second.losses < kMaxWorkerLosses) {
        it->second.sent = false;
        return;
      }
    }
    // The offset is copied out first because erase destroys the entry that holds it.
    const std::int64_t offsetMs = it->second.offsetMs;
    pendingTranscripts_.erase(it);
    transcribed(key.first, key.second, offsetMs, reply);
  };
  worker_->request(json{{"op", "transcribe"}, {"path", pending.wavPath}}, kTranscriptionLimit, done);
}

// Replaces every segment this member has for the call, inside one transaction. The old segments
// and their search rows are removed even when the reply failed, so a failed transcript keeps no
// stale text.
void Calls::transcribed(const std::string& callId, const std::string& userId, std::int64_t offsetMs,
                        const json& reply) {
  const auto utterances = reply.find("utterances");
  const bool ok = utterances != reply.end() && utterances->is_array();
  if (!ok) logLine("Transcript of call " + callId + " failed: " + reply.value("error", std::string("no answer")));
  Transaction tx(db_);
  {
    // The segment ids are collected before anything is deleted, because each search row is keyed
    // by a segment id and can only be found while that segment still exists.
    auto old = db_.prepare("SELECT id FROM call_segments WHERE call_id = ?1 AND user_id = ?2");
    old.args(callId, userId);
    std::vector<std::int64_t> ids;
    while (old.step()) ids.push_back(old.integer(0));
    for (auto id : ids) db_.prepare("DELETE FROM transcript_search WHERE rowid = ?1").args(id).run();
    db_.prepare("DELETE FROM call_segments WHERE call_id = ?1 AND user_id = ?2").args(callId, userId).run();
  }
  if (ok)
    for (const auto& u : *utterances) {
      const std::string text = trim(u.value("text", ""));
      // Skips text that is blank after trimming, and text that is not valid UTF-8 (utf8Length then
      // returns a negative value).
      if (text.empty() || utf8Length(text) < 0) continue;
      db_.prepare("INSERT INTO call_segments(call_id, user_id, start_ms, text) VALUES(?1, ?2, ?3, ?4)")
          .args(callId, userId, offsetMs + u.value("start_ms", std::int64_t(0)), text)
          .run();
      // The search row's rowid is the id of the segment just inserted; searchTranscripts joins on
      // this, and the deletion above depends on it.
      db_.prepare("INSERT INTO transcript_search(rowid, text) VALUES(?1, ?2)").args(db_.lastInsertRowid(), text).run();
    }
  db_.prepare("UPDATE call_transcripts SET state = ?3 WHERE call_id = ?1 AND user_id = ?2")
      .args(callId, userId, ok ? "done" : "failed")
      .run();
  tx.commit();
  // Runs after the commit, so the summary is built from the rows just written.
  updateTranscript(callId);
}

// Keeps only the members whose chosen input has audio. If none do, the call's transcript is marked
// failed directly; an empty choice is therefore the failure path. Otherwise a background job
// extracts each voice with FFmpeg and hands every result to post_, which calls transcribe or
// transcribed.
void Calls::transcribeVideo(const Call& c, const Chosen& chosen) {
  std::vector<std::pair<std::string, ReplayInput>> voices;
  for (const auto& [member, input] : chosen)
    if (input.media.audio) voices.emplace_back(member, input);
  if (voices.empty()) {
    auto failed = load(c.id);
    if (!failed) return;
    failed->transcriptStatus = "failed";
    Transaction tx(db_);
    save(*failed);
    tx.commit();
    announce(*failed);
    return;
  }
  // Shown as processing from now on, while FFmpeg takes the voices out.
  for (const auto& [member, input] : voices)
    db_.prepare("INSERT OR REPLACE INTO call_transcripts(call_id, user_id, state) VALUES(?1, ?2, 'processing')")
        .args(c.id, member)
        .run();
  updateTranscript(c.id);
  const std::string callId = c.id;
  // Each voice's offset is its capture start minus this start; for example, a start of 1000 and a
  // capture beginning at 3500 give an offset of 2500 ms.
  const std::int64_t start = timelineStart(c, chosen);
  auto job = [this, callId, start, voices] {
    for (const auto& [member, input] : voices) {
      // The WAV file is written beside the capture, with the same name and a .wav extension; for
      // example, a.mp4 becomes a.wav.
      const std::string wav = std::filesystem::path(input.path).replace_extension(".wav").string();
      bool ok = false;
      std::string error;
      try {
        // Drops the video and writes a mono, 16 kHz, 16-bit PCM WAV file.
        const auto result = runProgram({tools_.ffmpeg, "-nostdin", "-v", "error", "-y", "-i", input.path, "-vn", "-ac",
                                        "1", "-ar", "16000", "-c:a", "pcm_s16le", "-f", "wav", wav},
                                       kExtractLimit, &stopping_);
        ok = result.exitCode == 0;
        error = result.err;
      } catch (const std::exception& e) {
        error = e.what();
      }
      // On a stop, the remaining voices are never posted, so their rows stay processing;
      // resumeTranscripts looks for exactly those rows.
      if (stopping_) return;
      const std::string userId = member;
      const std::int64_t offset = input.startedAtMs - start;
      post_([this, callId, userId, wav, offset, ok, error] {
        if (ok) transcribe(callId, userId, wav, offset);
        else transcribed(callId, userId, offset, json{{"error", "FFmpeg could not take the voice out: " + error}});
      });
    }
  };
  // If the job itself fails, the call is rerun with an empty choice, which takes the no-voices
  // branch and marks the transcript failed.
  auto failed = [this, c](const std::string&) { transcribeVideo(c, {}); };
  addJob(std::move(job), std::move(failed));
}

// Builds the call's summary from its per-member rows. Any processing row wins, then any failed
// row; the transcript is ready once the done count reaches the member count (2 with a callee,
// otherwise 1), and partial if some are done. With no rows, the stored status is kept. For
// example, one member done and the other without a row gives partial. The call is saved and
// announced only when the status or the serialized segments have changed.
void Calls::updateTranscript(const std::string& callId) {
  auto c = load(callId);
  if (!c) return;
  int processing = 0, failed = 0, done = 0;
  {
    auto s = db_.prepare("SELECT state FROM call_transcripts WHERE call_id = ?1");
    s.args(callId);
    while (s.step()) {
      const std::string state = s.text(0);
      processing += state == "processing";
      failed += state == "failed";
      done += state == "done";
    }
  }
  const int members = c->calleeId ? 2 : 1;
  std::string status = c->transcriptStatus;
  if (processing) status = "processing";
  else if (failed) status = "failed";
  else if (done >= members) status = "ready";
  else if (done) status = "partial";

  json segments = json::array();
  {
    auto s = db_.prepare(
        "SELECT s.start_ms, u.name, s.text FROM call_segments s JOIN users u ON u.id = s.user_id "
        "WHERE s.call_id = ?1 ORDER BY s.start_ms, s.id");
    s.args(callId);
    while (s.step())
      segments.push_back(json{{"start_ms", s.integer(0)}, {"user_name", s.text(1)}, {"text", s.text(2)}});
  }
  std::string text = segments.dump();
  if (status == c->transcriptStatus && text == c->segments) return;
  c->transcriptStatus = status;
  c->segments = std::move(text);
  Transaction tx(db_);
  save(*c);
  tx.commit();
  announce(*c);
}

// Restarts transcripts whose rows are still processing. For an audio call, the member's WAV is
// sent again with its stored offset; a member with no recording row is skipped and stays
// processing. Video calls are collected in a set, so a call whose two members are both pending
// gets only one job.
void Calls::resumeTranscripts() {
  // A stop in the middle of a transcription: the recordings are still there.
  struct Left {
    std::string callId, userId;
  };
  std::vector<Left> left;
  {
    auto s = db_.prepare("SELECT call_id, user_id FROM call_transcripts WHERE state = 'processing'");
    while (s.step()) left.push_back({s.text(0), s.text(1)});
  }
  std::set<std::string> videoCalls;
  for (const auto& l : left) {
    auto c = load(l.callId);
    if (!c) continue;
    if (c->mediaType == "video") {
      videoCalls.insert(c->id);
      continue;
    }
    auto s = db_.prepare("SELECT offset_ms FROM call_recordings WHERE call_id = ?1 AND user_id = ?2");
    s.args(l.callId, l.userId);
    if (s.step()) transcribe(l.callId, l.userId, (callsDir_ / l.callId / (l.userId + ".wav")).string(), s.integer(0));
  }
  for (const auto& id : videoCalls) {
    auto c = load(id);
    if (c->replayStatus == "processing") continue;  // the composition starts the transcript
    if (const std::string missing = missingTools(); !missing.empty()) {
      logLine("Transcript of call " + id + " left unfinished: " + missing);
      transcribeVideo(*c, {});
      continue;
    }
    // Choosing the inputs runs inside the background job; the choice is then posted back, and
    // transcribeVideo runs there.
    auto job = [this, c = *c, candidates = candidatesFor(*c)] {
      Chosen chosen = choose(candidates);
      post_([this, c, chosen] { transcribeVideo(c, chosen); });
    };
    auto failed = [this, c = *c](const std::string&) { transcribeVideo(c, {}); };
    addJob(std::move(job), std::move(failed));
  }
}

// Only a failed transcript can be made again. For an audio call, every recorded member whose
// transcript is not done is sent again, including members with no transcript row. For a video
// call, processing is saved and announced before the job starts, and the job chooses inputs and
// calls transcribeVideo.
Response Calls::retryTranscript(Request& req) {
  const User me = accounts_.authenticate(req);
  Call c = requireMember(req.params["id"], me.id);
  if (c.transcriptStatus != "failed") throw HttpError(409, "Only a transcript that failed can be made again.");
  if (!abilities_.transcription) throw HttpError(409, "Transcription needs a speech engine on your server.");
  // Missing FFmpeg tools matter only for video calls, whose voices must first be extracted from
  // the captures.
  if (c.mediaType != "audio" && !missingTools().empty()) throw HttpError(409, kNoRecorder);
  if (c.mediaType == "audio") {
    auto s = db_.prepare(
        "SELECT r.user_id, r.offset_ms FROM call_recordings r LEFT JOIN call_transcripts t "
        "ON t.call_id = r.call_id AND t.user_id = r.user_id WHERE r.call_id = ?1 AND coalesce(t.state, '') <> 'done'");
    s.args(c.id);
    std::vector<std::pair<std::string, std::int64_t>> again;
    while (s.step()) again.emplace_back(s.text(0), s.integer(1));
    for (const auto& [user, offset] : again)
      transcribe(c.id, user, (callsDir_ / c.id / (user + ".wav")).string(), offset);
  } else {
    c.transcriptStatus = "processing";
    Transaction tx(db_);
    save(c);
    tx.commit();
    announce(c);
    auto job = [this, c, candidates = candidatesFor(c)] {
      Chosen chosen = choose(candidates);
      post_([this, c, chosen] { transcribeVideo(c, chosen); });
    };
    auto failed = [this, c](const std::string&) { transcribeVideo(c, {}); };
    addJob(std::move(job), std::move(failed));
  }
  // Reloads the call so that the answer carries the statuses just written by transcribe.
  return Response::json(toJson(*load(c.id)));
}

// Returns one hit per call: the earliest matching segment's start becomes match_start_ms, and
// calls are ordered by their newest matching segment. A call with no call message is left out.
json Calls::searchTranscripts(const std::string& match, int limit) {
  auto s = db_.prepare(
      "SELECT s.call_id, min(s.start_ms) FROM transcript_search JOIN call_segments s ON s.id = transcript_search.rowid "
      "WHERE transcript_search MATCH ?1 GROUP BY s.call_id ORDER BY max(s.id) DESC LIMIT ?2");
  s.args(match, limit);
  std::vector<std::pair<std::string, std::int64_t>> hits;
  while (s.step()) hits.emplace_back(s.text(0), s.integer(1));
  json found = json::array();
  for (const auto& [callId, start] : hits)
    if (auto message = chat_.callMessage(callId)) {
      (*message)["match_start_ms"] = start;
      found.push_back(std::move(*message));
    }
  return found;
}

}  // namespace hm
