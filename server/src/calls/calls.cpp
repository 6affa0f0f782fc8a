/*
 * Serves the HTTP side of calls: creating, reading, answering and ending a call, handing out ICE
 * servers, and the periodic ringing and abandonment checks. Each handler authenticates, loads the
 * row through load, checks membership and state, changes a Call value and writes it back with save
 * inside a transaction, then broadcasts through the hub. lastPresent_ is shared by create, answer,
 * finish and tick: it holds when a live call last had a member online, and finish drops the entry.
 * finish only changes the in-memory Call, so its callers save and announce it, then hand it to
 * afterEnd for the capture and replay work.
 */
#include "calls/calls.hpp"

#include "calls/media_worker.hpp"

#include "accounts/accounts.hpp"
#include "chat/chat.hpp"
#include "common/util.hpp"
#include "realtime/hub.hpp"
#include "store/db.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

namespace hm {

namespace {
constexpr const char* kNoCall = "This call does not exist.";
constexpr const char* kNotMember = "Only the people on this call can do that.";

// A missing key or JSON null reads as false, and any other non-boolean value is a 400 that names
// the key. So {} and {"record": null} both give false, while {"record": 1} is refused.
bool optionalBool(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return false;
  if (!it->is_boolean()) throw HttpError(400, std::string("\"") + key + "\" must be true or false.");
  return it->get<bool>();
}

// Standard padded base64. sodium_base64_ENCODED_LEN counts the NUL that sodium_bin2base64 writes,
// so the string is sized with it and shortened by one afterwards: 20 bytes of HMAC-SHA1 allocate
// 29 characters and keep 28.
std::string base64(const unsigned char* data, std::size_t size) {
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}
}  // namespace

// The list holds one STUN entry with every STUN url, then one TURN entry that is added only when
// both TURN urls and a secret are set. When neither is configured, the array is empty.
json iceServers(const IceConfig& config, const std::string& userId, std::int64_t nowSeconds) {
  json list = json::array();
  if (!config.stunUrls.empty()) list.push_back(json{{"urls", config.stunUrls}});
  if (!config.turnUrls.empty() && !config.turnSecret.empty()) {
    // The expiry is an absolute Unix time in seconds. At nowSeconds 1000 with the default 12 h
    // TTL, the username is "44200:" followed by the user id.
    const std::string username = std::to_string(nowSeconds + config.turnTtlSeconds) + ":" + userId;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // HMAC writes the digest size into length, 20 bytes for SHA-1, so only that part of the
    // EVP_MAX_MD_SIZE buffer is encoded.
    HMAC(EVP_sha1(), config.turnSecret.data(), int(config.turnSecret.size()),
         reinterpret_cast<const unsigned char*>(username.data()), username.size(), digest, &length);
    list.push_back(json{{"urls", config.turnUrls}, {"username", username}, {"credential", base64(digest, length)}});
  }
  return list;
}

// Creates the calls directory and its parents up front. A directory that already exists is
// accepted, and any other failure stops construction with the path and the reason.
Calls::Calls(Db& db, Hub& hub, Accounts& accounts, Chat& chat, CallsConfig config, std::filesystem::path callsDir)
    : db_(db), hub_(hub), accounts_(accounts), chat_(chat), config_(std::move(config)), callsDir_(std::move(callsDir)) {
  std::error_code ec;
  std::filesystem::create_directories(callsDir_, ec);
  if (ec) throw std::runtime_error("cannot create " + callsDir_.string() + ": " + ec.message());
}

// Every route captures this, so the Calls object must live as long as the routes can run. Capture
// offers use the async registration because captureOffer is a coroutine that waits on the media
// worker.
void Calls::registerRoutes(Router& r) {
  r.add("POST", "/api/calls", [this](Request& q) { return create(q); });
  r.add("GET", "/api/calls/{id}", [this](Request& q) { return get(q); });
  r.add("POST", "/api/calls/{id}/answer", [this](Request& q) { return answer(q); });
  r.add("POST", "/api/calls/{id}/end", [this](Request& q) { return end(q); });
  r.add("GET", "/api/ice", [this](Request& q) { return ice(q); });
  r.addAsync("POST", "/api/calls/{id}/capture/offer", [this](Request& q) { return captureOffer(q); });
  r.add("GET", "/api/calls/{id}/replay", [this](Request& q) { return replay(q); });
  r.add("POST", "/api/calls/{id}/retry-replay", [this](Request& q) { return retryReplay(q); });
  r.add("POST", "/api/calls/{id}/retry-transcript", [this](Request& q) { return retryTranscript(q); });
  // The upload route takes a size limit with its error text, a check that refuses by throwing
  // HttpError (the user id it fills in is not used here), and then the handler itself.
  r.addUpload(
      "/api/calls/{id}/recordings", {kMaxRecordingBytes, "A recording can be at most 240 MB."},
      [this](const Request& q) {
        std::string user;
        checkRecordingUpload(q, user);
      },
      [this](Request& q) { return uploadRecording(q); });
}

// Column order matches the indexes below. The three flag columns count as true only when they hold
// exactly 1. NULL callee_id, answered_at and ended_at stay empty optionals, and an unknown id
// gives nullopt.
std::optional<Calls::Call> Calls::load(const std::string& id) {
  auto s = db_.prepare(
      "SELECT id, channel_id, caller_id, callee_id, state, media_type, solo, record_requested, recording_allowed, "
      "created_at, answered_at, ended_at, transcript_status, replay_status, segments FROM calls WHERE id = ?1");
  s.args(id);
  if (!s.step()) return std::nullopt;
  Call c;
  c.id = s.text(0);
  c.channelId = s.text(1);
  c.callerId = s.text(2);
  c.calleeId = s.optText(3);
  c.state = s.text(4);
  c.mediaType = s.text(5);
  c.solo = s.integer(6) == 1;
  c.recordRequested = s.integer(7) == 1;
  c.recordingAllowed = s.integer(8) == 1;
  c.createdAt = s.integer(9);
  c.answeredAt = s.optInteger(10);
  c.endedAt = s.optInteger(11);
  c.transcriptStatus = s.text(12);
  c.replayStatus = s.text(13);
  c.segments = s.text(14);
  return c;
}

Calls::Call Calls::requireCall(const std::string& id) {
  auto call = load(id);
  if (!call) throw HttpError(404, kNoCall);
  return *call;
}

// Existence is checked before membership, so a missing call gives 404 and someone else's call
// gives 403.
Calls::Call Calls::requireMember(const std::string& id, const std::string& userId) {
  Call call = requireCall(id);
  if (!call.member(userId)) throw HttpError(403, kNotMember);
  return call;
}

// Writes back only the fields that can change after the insert. The first three parameters bind
// positionally through args. An empty optional timestamp binds NULL, so clearing it in memory also
// clears the column.
void Calls::save(const Call& c) {
  auto s = db_.prepare(
      "UPDATE calls SET state = ?2, recording_allowed = ?3, answered_at = ?4, ended_at = ?5, "
      "transcript_status = ?6, replay_status = ?7, segments = ?8 WHERE id = ?1");
  s.args(c.id, c.state, c.recordingAllowed ? 1 : 0);
  if (c.answeredAt) s.bind(4, *c.answeredAt);
  else s.bindNull(4);
  if (c.endedAt) s.bind(5, *c.endedAt);
  else s.bindNull(5);
  s.bind(6, c.transcriptStatus).bind(7, c.replayStatus).bind(8, c.segments);
  s.run();
}

// segments is parsed without exceptions, and anything that is not an array (bad text, an object)
// goes out as []. Flags go out as 0 or 1 to match the columns.
json Calls::toJson(const Call& c) const {
  json segments = json::parse(c.segments, nullptr, false);
  if (!segments.is_array()) segments = json::array();
  return json{{"id", c.id},
              {"channel_id", c.channelId},
              {"caller_id", c.callerId},
              {"callee_id", c.calleeId ? json(*c.calleeId) : json(nullptr)},
              {"state", c.state},
              {"media_type", c.mediaType},
              {"solo", c.solo ? 1 : 0},
              {"record_requested", c.recordRequested ? 1 : 0},
              {"recording_allowed", c.recordingAllowed ? 1 : 0},
              {"created_at", c.createdAt},
              {"answered_at", c.answeredAt ? json(*c.answeredAt) : json(nullptr)},
              {"ended_at", c.endedAt ? json(*c.endedAt) : json(nullptr)},
              {"transcript_status", c.transcriptStatus},
              {"replay_status", c.replayStatus},
              {"segments", std::move(segments)}};
}

// Unlike requireCall, an unknown id gives JSON null instead of an HttpError.
json Calls::record(const std::string& callId) {
  auto c = load(callId);
  return c ? toJson(*c) : json(nullptr);
}

// call.updated carries only the id. The message update is sent only when chat finds a call message
// for this call.
void Calls::announce(const Call& c) {
  hub_.broadcast(json{{"type", "call.updated"}, {"callId", c.id}});
  if (auto message = chat_.callMessage(c.id)) hub_.broadcast(json{{"type", "message.updated"}, {"message", *message}});
}

// wasAnswered is read before the state is overwritten, so it tells whether the call had reached
// active. A ringing call ends with both statuses off and no endedAt. Erasing the lastPresent_
// entry ends tick's presence tracking for the call.
void Calls::finish(Call& c, const std::string& state) {
  const bool wasAnswered = c.state == "active";
  c.state = state;
  lastPresent_.erase(c.id);
  if (!wasAnswered) {
    // Nothing was said, so there is nothing to replay or transcribe.
    c.replayStatus = "off";
    c.transcriptStatus = "off";
    return;
  }
  c.endedAt = nowMs();
  // No capture ever connected: there is nothing to compose.
  if (c.replayStatus == "awaiting_media") c.replayStatus = "failed";
  // A replay that was recording now waits in processing, which is the status maybeCompose looks
  // for.
  if (c.replayStatus == "recording") c.replayStatus = "processing";
  // A video call's transcript is taken from the capture audio after composing, so once the replay
  // has failed that audio never arrives. An audio call's transcript status is left as it was.
  if (c.mediaType == "video" && c.transcriptStatus == "awaiting_audio" && c.replayStatus == "failed")
    c.transcriptStatus = "failed";
}

// Validates the body before touching the database, picks the callee and sets the starting
// statuses. It then inserts the call and posts the call message in one transaction.
Response Calls::create(Request& req) {
  const User me = accounts_.authenticate(req);
  const json body = req.jsonBody();
  const std::string channelId = requireString(body, "channelId");
  const std::string mediaType = requireString(body, "mediaType");
  const bool record = optionalBool(body, "record");
  const bool solo = optionalBool(body, "solo");
  if (mediaType != "video" && mediaType != "audio")
    throw HttpError(400, "Choose \"video\" or \"audio\" as the media type.");
  if (solo && mediaType != "video") throw HttpError(400, "A solo session is a video session.");
  if (!chat_.channelExists(channelId)) throw HttpError(400, "This channel does not exist.");

  Call c;
  c.id = randomId();
  c.channelId = channelId;
  c.callerId = me.id;
  c.mediaType = mediaType;
  c.solo = solo;
  c.recordRequested = record;
  c.createdAt = nowMs();
  c.transcriptStatus = "off";
  c.replayStatus = "off";
  c.segments = "[]";
  // The callee is the earliest-created user other than the caller, which in a workspace of two is
  // the partner. With nobody else, the request is refused with 409.
  if (!solo) {
    auto s = db_.prepare("SELECT id FROM users WHERE id <> ?1 ORDER BY created_at LIMIT 1");
    s.args(me.id);
    if (!s.step()) throw HttpError(409, "Your partner has not joined the workspace yet, so there is nobody to call.");
    c.calleeId = s.text(0);
  }
  // Recording video also needs the worker's recording ability at this moment. Without it,
  // replayStatus stays "off" and captureOffer refuses offers for this call.
  const bool recordVideo = mediaType == "video" && record && abilities_.recording;
  // A solo session is active at once and counts as answered at its creation, and its own record
  // flag acts as consent. A transcript is awaited only when both recording and transcription are
  // available.
  if (solo) {
    c.state = "active";
    c.answeredAt = c.createdAt;
    c.recordingAllowed = record;
    if (recordVideo) c.replayStatus = "awaiting_media";
    if (recordVideo && abilities_.transcription) c.transcriptStatus = "awaiting_audio";
  } else {
    c.state = "ringing";
    if (recordVideo) c.replayStatus = "awaiting_media";  // until the partner answers and the captures connect
  }

  // The check for any ringing or active call, in any channel, comes before the insert inside the
  // transaction, so a 409 here is raised before anything is inserted.
  Transaction tx(db_);
  {
    auto live = db_.prepare("SELECT 1 FROM calls WHERE state IN ('ringing', 'active')");
    if (live.step()) throw HttpError(409, "A call is already in progress in this workspace.");
  }
  {
    auto insert = db_.prepare(
        "INSERT INTO calls(id, channel_id, caller_id, callee_id, state, media_type, solo, record_requested, "
        "recording_allowed, created_at, transcript_status, replay_status, segments) "
        "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
    insert.args(c.id, c.channelId, c.callerId, c.calleeId, c.state, c.mediaType, c.solo ? 1 : 0,
                c.recordRequested ? 1 : 0, c.recordingAllowed ? 1 : 0, c.createdAt, c.transcriptStatus, c.replayStatus,
                c.segments);
    insert.run();
  }
  save(c);  // answered_at of a solo session
  json message = chat_.postCallMessage(c.channelId, me.id, c.id);
  tx.commit();

  // Presence tracking starts at creation. Broadcasts happen only after the commit. The incoming
  // event goes to everyone but the caller, and a solo session sends none.
  lastPresent_[c.id] = nowMs();
  const json answer = toJson(c);
  hub_.broadcast(json{{"type", "message.created"}, {"message", message}});
  if (!solo) hub_.sendToOthers(me.id, json{{"type", "call.incoming"}, {"call", answer}});
  return Response::json(answer, 201);
}

Response Calls::get(Request& req) {
  accounts_.authenticate(req);
  return Response::json(toJson(requireCall(req.params["id"])));
}

Response Calls::answer(Request& req) {
  const User me = accounts_.authenticate(req);
  Call c = requireMember(req.params["id"], me.id);
  const bool consent = optionalBool(req.jsonBody(), "recordConsent");
  // Membership is checked first, so a stranger gets the general 403 and the caller answering their
  // own call gets this one. A recorded video call needs recordConsent to be true.
  if (c.calleeId != me.id) throw HttpError(403, "Only the person called can answer this call.");
  if (c.state != "ringing") throw HttpError(409, "This call is no longer ringing.");
  if (c.mediaType == "video" && c.recordRequested && !consent)
    throw HttpError(409, "This video call is recorded, so it can only be answered with consent to recording.");

  c.state = "active";
  c.answeredAt = nowMs();
  // Consent counts only when recording was requested, so consent to an unrecorded call is ignored.
  c.recordingAllowed = c.recordRequested && consent;
  const bool video = c.mediaType == "video";
  // Statuses are recomputed from the abilities at answer time. For example, a consented video call
  // with transcription but no recording gets replay off and transcript off, because its audio
  // would come from the capture. An audio call always has an audio source.
  c.replayStatus = video && c.recordingAllowed && abilities_.recording ? "awaiting_media" : "off";
  const bool audioSource = video ? abilities_.recording : true;
  c.transcriptStatus = c.recordingAllowed && abilities_.transcription && audioSource ? "awaiting_audio" : "off";
  Transaction tx(db_);
  save(c);
  tx.commit();
  lastPresent_[c.id] = nowMs();
  announce(c);
  return Response::json(toJson(c));
}

Response Calls::end(Request& req) {
  const User me = accounts_.authenticate(req);
  Call c = requireMember(req.params["id"], me.id);
  // A call that is already over is returned unchanged, so repeating end changes nothing.
  if (!c.live()) return Response::json(toJson(c));
  // An active call becomes ended. A ringing call becomes cancelled when its caller ends it and
  // declined when the callee does.
  const std::string state = c.state == "active" ? "ended" : me.id == c.callerId ? "cancelled" : "declined";
  finish(c, state);
  Transaction tx(db_);
  save(c);
  tx.commit();
  announce(c);
  // afterEnd runs after the commit, because maybeCompose reads the saved replay status from the
  // database.
  afterEnd(c);
  return Response::json(toJson(c));
}

Response Calls::ice(Request& req) {
  const User me = accounts_.authenticate(req);
  // nowMs is in milliseconds, and iceServers adds its TTL to seconds, hence the division by 1000.
  return Response::json(json{{"iceServers", iceServers(config_.ice, me.id, nowMs() / 1000)}});
}

// At start-up every ringing call becomes missed and every active one ended, all in one transaction
// and without any announce. The ids are collected first so the select has finished before the rows
// are rewritten.
void Calls::recover() {
  std::vector<std::string> ids;
  {
    auto s = db_.prepare("SELECT id FROM calls WHERE state IN ('ringing', 'active')");
    while (s.step()) ids.push_back(s.text(0));
  }
  Transaction tx(db_);
  for (const auto& id : ids) {
    Call c = *load(id);
    finish(c, c.state == "ringing" ? "missed" : "ended");
    save(c);
  }
  tx.commit();
}

void Calls::tick() {
  if (worker_) worker_->expire();
  // Capture offers that waited for a restarting worker long enough.
  const auto steadyNow = std::chrono::steady_clock::now();
  // Expired waiters are moved out before any is called, so nothing a resumed offer does can
  // disturb the loop over readyWaiters_.
  std::vector<std::function<void()>> expired;
  for (auto it = readyWaiters_.begin(); it != readyWaiters_.end();) {
    if (it->deadline > steadyNow) {
      ++it;
      continue;
    }
    expired.push_back(std::move(it->done));
    it = readyWaiters_.erase(it);
  }
  for (auto& done : expired) done();
  giveUpOnCaptures();
  const std::int64_t now = nowMs();
  std::vector<std::string> ids;
  {
    auto s = db_.prepare("SELECT id FROM calls WHERE state IN ('ringing', 'active')");
    while (s.step()) ids.push_back(s.text(0));
  }
  for (const auto& id : ids) {
    Call c = *load(id);
    // try_emplace starts the clock at now for a call with no entry, such as one left over from
    // before a restart. While either member is online, the clock is reset.
    auto seen = lastPresent_.try_emplace(c.id, now).first;
    if (hub_.online(c.callerId) || (c.calleeId && hub_.online(*c.calleeId))) seen->second = now;
    std::string state;
    // With the defaults, a call still ringing 60 s after creation is missed even if both members
    // are online. An active call whose members have all been offline for 120 s is ended.
    if (c.state == "ringing" && now - c.createdAt >= config_.ringMs) state = "missed";
    else if (now - seen->second >= config_.abandonMs) state = c.state == "ringing" ? "missed" : "ended";
    if (state.empty()) continue;
    // Each call is finished in its own transaction, announced, and then handed to afterEnd.
    finish(c, state);
    Transaction tx(db_);
    save(c);
    tx.commit();
    announce(c);
    afterEnd(c);
  }
}

bool Calls::signalAllowed(const std::string& userId, const std::string& callId) {
  auto c = load(callId);
  // Signals are relayed only for a live call with two people. Solo sessions have no partner, and
  // an unknown id gives false.
  return c && c->live() && !c->solo && c->member(userId);
}

}  // namespace hm
