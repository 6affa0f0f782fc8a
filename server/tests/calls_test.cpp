// Call records and their states, the call message, the ringing and abandonment
// limits, restart recovery, signalling relay rules and ICE credentials.
#include "support/raw.hpp"
#include "support/workspace.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace hmtest;
using namespace std::chrono_literals;

namespace {

// Places a call in general and checks for 201. The "solo" member is only sent when it is true.
json place(HttpClient& who, const std::string& mediaType = "video", bool record = true, bool solo = false) {
  json body{{"channelId", "general"}, {"record", record}, {"mediaType", mediaType}};
  if (solo) body["solo"] = true;
  auto r = who.post("/api/calls", body);
  EXPECT_EQ(r.status, 201) << r.body;
  return r.json();
}

std::string path(const json& call, const std::string& rest = "") {
  return "/api/calls/" + call["id"].get<std::string>() + rest;
}

json fetch(HttpClient& who, const json& call) { return who.get(path(call)).json(); }

// The call members of a call message, read back from the calls list of the library.
json callMessage(HttpClient& who, const json& call) {
  for (const auto& m : who.get("/api/library?filter=calls").json())
    if (m["call_id"] == call["id"]) return m;
  return nullptr;
}

// Tests pass a distinct sdp text in each frame, so the relayed frame shows which send got through.
std::string signalFrame(const std::string& callId, const std::string& sdp = "v=0") {
  return json{{"type", "signal"}, {"callId", callId}, {"signal", {{"type", "offer"}, {"sdp", sdp}}}}.dump();
}

}  // namespace

TEST(Calls, EachEndingOfAPartnerCall) {
  Workspace w;
  // Ending a call that was not answered gives "cancelled" when the caller ends it and "declined"
  // when the callee does. Ending an answered call gives "ended" either way.
  struct Case {
    const char* name;
    bool answer;
    bool callerEnds;
    const char* state;
  };
  const Case cases[] = {
      {"caller hangs up while ringing", false, true, "cancelled"},
      {"callee declines", false, false, "declined"},
      {"caller ends the active call", true, true, "ended"},
      {"callee ends the active call", true, false, "ended"},
  };
  // The two sockets are opened once and reused across the cases, so each case reads only the
  // events it expects.
  auto callerSocket = w.connect(*w.user);
  auto calleeSocket = w.connect(*w.partner);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json call = place(*w.user);
    EXPECT_EQ(call["state"], "ringing");
    EXPECT_EQ(call["caller_id"], w.userId);
    EXPECT_EQ(call["callee_id"], w.partnerId);
    EXPECT_EQ(call["record_requested"], 1);
    EXPECT_EQ(call["solo"], 0);
    EXPECT_TRUE(call["answered_at"].is_null());
    EXPECT_TRUE(call["segments"].is_array());

    auto incoming = calleeSocket->nextOfType("call.incoming");
    ASSERT_TRUE(incoming);
    EXPECT_EQ((*incoming)["call"]["id"], call["id"]);
    // Waits 200 ms for an event that must not arrive on the caller's socket.
    EXPECT_FALSE(callerSocket->nextOfType("call.incoming", 200ms)) << "only the callee rings";

    json message = callMessage(*w.partner, call);
    ASSERT_TRUE(message.is_object());
    EXPECT_EQ(message["kind"], "call");
    EXPECT_EQ(message["channel_id"], "general");
    EXPECT_EQ(message["call_state"], "ringing");
    EXPECT_EQ(message["media_type"], "video");
    EXPECT_EQ(message["solo_recording"], 0);

    // Answering with consent makes the call active, allows recording, stamps answered_at, and
    // announces call.updated on both sockets.
    if (c.answer) {
      auto answered = w.partner->post(path(call, "/answer"), json{{"recordConsent", true}});
      ASSERT_EQ(answered.status, 200) << answered.body;
      EXPECT_EQ(answered.json()["state"], "active");
      EXPECT_EQ(answered.json()["recording_allowed"], 1);
      EXPECT_TRUE(answered.json()["answered_at"].is_number_integer());
      for (auto* socket : {callerSocket.get(), calleeSocket.get()}) {
        auto updated = socket->nextOfType("call.updated");
        ASSERT_TRUE(updated);
        EXPECT_EQ((*updated)["callId"], call["id"]);
      }
      EXPECT_EQ(callMessage(*w.user, call)["call_state"], "active");
      EXPECT_EQ(callMessage(*w.user, call)["call_answered_at"], answered.json()["answered_at"]);
    }

    HttpClient& ender = c.callerEnds ? *w.user : *w.partner;
    auto ended = ender.postEmpty(path(call, "/end"));
    ASSERT_EQ(ended.status, 200) << ended.body;
    json record = fetch(*w.user, call);
    EXPECT_EQ(record["state"], c.state);
    // ended_at is only an integer for answered calls; calls that were never answered keep it null.
    EXPECT_EQ(record["ended_at"].is_number_integer(), c.answer);
    for (auto* socket : {callerSocket.get(), calleeSocket.get()}) {
      auto updated = socket->nextOfType("call.updated");
      ASSERT_TRUE(updated);
      EXPECT_EQ((*updated)["callId"], call["id"]);
    }
    // The callee is also sent the call message again, carrying the final state and ended_at.
    auto refreshed = calleeSocket->nextOfType("message.updated");
    ASSERT_TRUE(refreshed);
    EXPECT_EQ((*refreshed)["message"]["call_state"], c.state);
    EXPECT_EQ((*refreshed)["message"]["call_ended_at"], record["ended_at"]);

    // Ending again, by either member, changes nothing and announces nothing.
    for (HttpClient* who : {w.user.get(), w.partner.get()}) {
      auto again = who->postEmpty(path(call, "/end"));
      EXPECT_EQ(again.status, 200);
      json same = again.json();
      same.erase("serverTime");
      json before = record;
      before.erase("serverTime");
      EXPECT_EQ(same, before);
    }
    // No call.updated followed the repeated ends.
    EXPECT_FALSE(callerSocket->nextOfType("call.updated", 200ms));
  }

  // The calls list holds the four call messages, newest first.
  auto list = w.user->get("/api/library?filter=calls").json();
  // One call message per case, in strictly decreasing created_at order. The last case (ended) is
  // first and the first case (cancelled) is last.
  ASSERT_EQ(list.size(), 4u);
  for (std::size_t i = 1; i < list.size(); ++i) EXPECT_GT(list[i - 1]["created_at"], list[i]["created_at"]);
  EXPECT_EQ(list[0]["call_state"], "ended");
  EXPECT_EQ(list[3]["call_state"], "cancelled");
}

TEST(Calls, SoloSessionAndRecordingStatuses) {
  Workspace w;
  // This server has no media worker, so "/api/me" and the statuses say nothing is recorded.
  auto me = w.user->get("/api/me").json();
  EXPECT_EQ(me["callRecordingEnabled"], false);
  EXPECT_EQ(me["transcriptionEnabled"], false);
  // The start-up log says so, and why.
  int reasons = 0;
  for (const auto& line : w.server->log())
    reasons += line.find("Call recording: off (") != std::string::npos ||
               line.find("Transcription: off (") != std::string::npos;
  EXPECT_EQ(reasons, 2);

  // A solo session is active at once, has no callee, and is answered at its creation time.
  json solo = place(*w.user, "video", true, true);
  EXPECT_EQ(solo["state"], "active");
  EXPECT_EQ(solo["solo"], 1);
  EXPECT_TRUE(solo["callee_id"].is_null());
  EXPECT_EQ(solo["answered_at"], solo["created_at"]);
  EXPECT_EQ(solo["replay_status"], "off");
  EXPECT_EQ(solo["transcript_status"], "off");
  EXPECT_EQ(callMessage(*w.user, solo)["solo_recording"], 1);

  // Without a recorder the media endpoints refuse with a sentence and change nothing.
  const struct {
    const char* name;
    std::string method, target;
    std::optional<std::string> body;
    int status;
    std::string error;
  } media[] = {
      {"capture", "POST", path(solo, "/capture/offer"), json{{"sdp", "v=0"}}.dump(), 409,
       "Recording needs the media worker and FFmpeg running on your server."},
      {"capture without sdp", "POST", path(solo, "/capture/offer"), "{}", 400, ""},
      {"replay", "GET", path(solo, "/replay"), {}, 404, ""},
      {"retry replay", "POST", path(solo, "/retry-replay"), {}, 409, ""},
      {"retry transcript", "POST", path(solo, "/retry-transcript"), {}, 409, ""},
  };
  // Every refusal carries an error text. Only the capture refusal is checked word for word. A
  // capture offer without sdp is refused with 400 rather than 409.
  for (const auto& m : media) {
    auto r = w.user->request(m.method, m.target, m.body);
    EXPECT_EQ(r.status, m.status) << m.name << ": " << r.body;
    EXPECT_FALSE(r.error().empty()) << m.name;
    if (!m.error.empty()) {
      EXPECT_EQ(r.error(), m.error);
    }
  }
  // POST is not a method of the replay route, which answers 405; a GET by the partner answers 404.
  EXPECT_EQ(w.partner->postEmpty(path(solo, "/replay")).status, 405);
  EXPECT_EQ(w.partner->get(path(solo, "/replay")).status, 404) << "the partner is told there is none yet";

  auto ended = w.user->postEmpty(path(solo, "/end")).json();
  EXPECT_EQ(ended["state"], "ended");
  EXPECT_TRUE(ended["ended_at"].is_number_integer());

  // An audio call answered without consent is not recorded; with consent it is allowed.
  for (bool consent : {false, true}) {
    // Each call is ended before the next one is placed, because a live call would block the next
    // one.
    json call = place(*w.user, "audio");
    auto answered = w.partner->post(path(call, "/answer"), json{{"recordConsent", consent}});
    ASSERT_EQ(answered.status, 200) << answered.body;
    EXPECT_EQ(answered.json()["recording_allowed"], consent ? 1 : 0);
    EXPECT_EQ(callMessage(*w.user, call)["recording_allowed"], consent ? 1 : 0);
    w.user->postEmpty(path(call, "/end"));
  }
}

TEST(Calls, Refusals) {
  Workspace w;
  // The user's live solo session makes the partner's new call a second live call, which is refused
  // with 409. The partner may read the session but may not end or answer it.
  json solo = place(*w.user, "video", true, true);
  struct Case {
    const char* name;
    HttpClient* who;
    std::string method, target;
    json body;
    int status;
  };
  const std::string soloPath = path(solo);
  const Case beforeLive[] = {
      {"bad media type", w.user.get(), "POST", "/api/calls", {{"channelId", "general"}, {"mediaType", "screen"}}, 400},
      {"no media type", w.user.get(), "POST", "/api/calls", {{"channelId", "general"}}, 400},
      {"unknown channel", w.user.get(), "POST", "/api/calls", {{"channelId", "nope"}, {"mediaType", "video"}}, 400},
      {"second live call",
       w.partner.get(),
       "POST",
       "/api/calls",
       {{"channelId", "general"}, {"mediaType", "audio"}},
       409},
      {"the partner ends another's solo session", w.partner.get(), "POST", soloPath + "/end", nullptr, 403},
      {"the partner answers it", w.partner.get(), "POST", soloPath + "/answer", {{"recordConsent", true}}, 403},
      {"unknown call", w.user.get(), "GET", "/api/calls/nope", nullptr, 404},
      {"unknown call ended", w.user.get(), "POST", "/api/calls/nope/end", nullptr, 404},
  };
  for (const auto& c : beforeLive) {
    // A null body in the table means that the request is sent with no body.
    auto r = c.who->request(c.method, c.target, c.body.is_null() ? std::nullopt : std::optional(c.body.dump()));
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_FALSE(r.error().empty()) << c.name;
  }
  EXPECT_EQ(fetch(*w.user, solo)["state"], "active") << "a refused end changes nothing";
  EXPECT_EQ(w.partner->get(soloPath).status, 200) << "either partner reads a solo session";
  w.user->postEmpty(soloPath + "/end");

  json call = place(*w.user);
  // While ringing, the caller cannot answer their own call. A video call needs consent, and a
  // missing recordConsent member counts as no consent. None of these change the state.
  const Case whileRinging[] = {
      {"caller answers", w.user.get(), "POST", path(call, "/answer"), {{"recordConsent", true}}, 403},
      {"video without consent", w.partner.get(), "POST", path(call, "/answer"), {{"recordConsent", false}}, 409},
      {"video without consent, no body member", w.partner.get(), "POST", path(call, "/answer"), json::object(), 409},
  };
  for (const auto& c : whileRinging) {
    auto r = c.who->request(c.method, c.target, c.body.dump());
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_FALSE(r.error().empty()) << c.name;
  }
  EXPECT_EQ(fetch(*w.user, call)["state"], "ringing");
  // The callee ending a ringing call declines it, and a later answer is refused.
  w.partner->postEmpty(path(call, "/end"));
  auto late = w.partner->post(path(call, "/answer"), json{{"recordConsent", true}});
  EXPECT_EQ(late.status, 409) << "a declined call cannot be answered";
  EXPECT_EQ(fetch(*w.user, call)["state"], "declined");
}

TEST(Calls, NobodyToCallBeforeThePartnerJoins) {
  TempDir dir;
  // A lone server with one session and no partner, started without Workspace.
  ServerProcess server({true, dir.path(), 0, {}});
  HttpClient alone(server.port());
  alone.setToken(alone.postEmpty("/api/auth/test-session").json()["token"]);
  // A partner call fails with 409 and leaves no call message; a solo session is still accepted.
  auto r = alone.post("/api/calls", json{{"channelId", "general"}, {"mediaType", "video"}, {"record", true}});
  EXPECT_EQ(r.status, 409);
  EXPECT_FALSE(r.error().empty());
  EXPECT_EQ(alone.get("/api/library?filter=calls").json().size(), 0u) << "no call message is left behind";
  EXPECT_EQ(alone.post("/api/calls", json{{"channelId", "general"}, {"mediaType", "video"}, {"solo", true}}).status,
            201)
      << "a solo session needs nobody";
}

TEST(Calls, UnansweredCallIsMissedAfterTheRingingLimit) {
  // With a ringing limit of one second, call.updated arrives within 5 s and the call becomes
  // missed, with no ended_at and replay "off".
  Workspace w({"--ring-seconds", "1"});
  auto socket = w.connect(*w.user);
  json call = place(*w.user);
  auto updated = socket->nextOfType("call.updated", 5s);
  ASSERT_TRUE(updated);
  EXPECT_EQ((*updated)["callId"], call["id"]);
  json record = fetch(*w.user, call);
  EXPECT_EQ(record["state"], "missed");
  EXPECT_EQ(record["replay_status"], "off");
  EXPECT_TRUE(record["ended_at"].is_null());
  EXPECT_EQ(callMessage(*w.user, call)["call_state"], "missed");
  // The missed call no longer blocks a new one.
  place(*w.partner);
}

TEST(Calls, LiveCallWithoutAnyConnectionIsEnded) {
  // With an abandonment limit of one second, an answered call stays active as long as the
  // partner's socket is open, here for 1.5 s.
  Workspace w({"--abandon-seconds", "1"});
  json call = place(*w.user);
  {
    auto socket = w.connect(*w.partner);
    ASSERT_EQ(w.partner->post(path(call, "/answer"), json{{"recordConsent", true}}).status, 200);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(fetch(*w.user, call)["state"], "active") << "a member is still connected";
  }
  // After the socket closes, the call is polled every 100 ms for up to 5 s until it leaves
  // "active".
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (fetch(*w.user, call)["state"] == "active" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  json record = fetch(*w.user, call);
  EXPECT_EQ(record["state"], "ended");
  EXPECT_TRUE(record["ended_at"].is_number_integer());
}

TEST(Calls, RestartFinishesCallsLeftLive) {
  Workspace w;
  // Each restart finishes whatever was live: a solo session becomes ended, a ringing call becomes
  // missed, and an answered call becomes ended with an ended_at.
  json solo = place(*w.partner, "video", true, true);
  w.restart(true);
  EXPECT_EQ(fetch(*w.partner, solo)["state"], "ended");

  json ringing = place(*w.user);
  w.restart(true);
  json record = fetch(*w.user, ringing);
  EXPECT_EQ(record["state"], "missed");
  EXPECT_EQ(callMessage(*w.partner, ringing)["call_state"], "missed");

  json active = place(*w.user, "audio", false);
  ASSERT_EQ(w.partner->post(path(active, "/answer"), json{{"recordConsent", false}}).status, 200);
  w.restart();
  record = fetch(*w.user, active);
  EXPECT_EQ(record["state"], "ended");
  EXPECT_TRUE(record["ended_at"].is_number_integer());
}

TEST(Calls, SignalsGoOnlyBetweenTheMembersOfALivePartnerCall) {
  Workspace w;
  // The user has two sockets and the partner one. A relayed signal must reach every socket of the
  // other member and none of the sender's own.
  auto mine = w.connect(*w.user);
  auto theirs = w.connect(*w.partner);
  auto mySecond = w.connect(*w.user);

  // Solo sessions have nobody to signal.
  json solo = place(*w.user, "video", true, true);
  // A frame for a solo session is sent and the session ended; it must never be relayed.
  mine->send(signalFrame(solo["id"]));
  w.user->postEmpty(path(solo, "/end"));

  json call = place(*w.user);
  // The frames for an unknown call and the solo session reach nobody, so the first signal the
  // partner sees is the one sent while ringing.
  mine->send(signalFrame("no-such-call"));
  mine->send(signalFrame(call["id"], "while ringing"));
  auto relayed = theirs->nextOfType("signal");
  ASSERT_TRUE(relayed);
  EXPECT_EQ((*relayed)["callId"], call["id"]);
  EXPECT_EQ((*relayed)["userId"], w.userId);
  EXPECT_EQ((*relayed)["signal"]["sdp"], "while ringing") << "the frames before it reached nobody";

  // An oversized frame is not relayed either.
  auto big = w.connect(*w.user);
  // The 70 KiB frame goes from a separate user socket and must not be relayed.
  big->send(signalFrame(call["id"], std::string(70 * 1024, 'x')));
  ASSERT_EQ(w.partner->post(path(call, "/answer"), json{{"recordConsent", true}}).status, 200);
  theirs->send(signalFrame(call["id"], "answer"));
  // The partner's answer reaches both of the user's sockets.
  for (auto* socket : {mine.get(), mySecond.get()}) {
    auto back = socket->nextOfType("signal");
    ASSERT_TRUE(back);
    EXPECT_EQ((*back)["signal"]["sdp"], "answer");
  }
  EXPECT_FALSE(theirs->nextOfType("signal", 300ms)) << "neither echoed nor the oversized frame";

  // A flood is cut off.
  for (int i = 0; i < 500; ++i) mine->send(signalFrame(call["id"], std::to_string(i)));
  // 500 frames are sent quickly; the partner receives more than 100 but fewer than 500, counted
  // until 500 ms pass with nothing.
  int received = 0;
  while (theirs->nextOfType("signal", 500ms)) ++received;
  EXPECT_GT(received, 100);
  EXPECT_LT(received, 500);

  // After the call ends, a frame for it is not relayed.
  ASSERT_EQ(w.user->postEmpty(path(call, "/end")).status, 200);
  theirs->send(signalFrame(call["id"], "after the end"));
  EXPECT_FALSE(mine->nextOfType("signal", 500ms));
}

TEST(Calls, IceServersWithTurnCredentials) {
  {
    // Without STUN or TURN options the list is empty.
    Workspace plain;
    auto answer = plain.user->get("/api/ice").json();
    ASSERT_TRUE(answer["iceServers"].is_array());
    EXPECT_TRUE(answer["iceServers"].empty());
  }
  const std::string secret = "a-shared-secret-for-the-relay";
  Workspace w({"--stun-url", "stun:stun.example.org:3478", "--turn-url", "turn:turn.example.org:3478?transport=udp",
               "--turn-url", "turns:turn.example.org:5349", "--turn-secret", secret, "--turn-ttl", "3600"});
  HttpClient anonymous(w.server->port());
  EXPECT_EQ(anonymous.get("/api/ice").status, 401);

  // Taken just before the request, so the expiry can be checked against now plus the 3600 s
  // lifetime, within 5 s.
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto servers = w.partner->get("/api/ice").json()["iceServers"];
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0]["urls"], json({"stun:stun.example.org:3478"}));
  EXPECT_FALSE(servers[0].contains("credential"));
  const json& turn = servers[1];
  EXPECT_EQ(turn["urls"], json({"turn:turn.example.org:3478?transport=udp", "turns:turn.example.org:5349"}));
  // The username is "<expiry>:<user id>".
  const std::string username = turn["username"];
  const auto colon = username.find(':');
  ASSERT_NE(colon, std::string::npos);
  EXPECT_EQ(username.substr(colon + 1), w.partnerId);
  const long long expiry = std::stoll(username.substr(0, colon));
  EXPECT_NEAR(double(expiry), double(now + 3600), 5.0);

  // The credential must equal the base64 of an HMAC-SHA1 over the username, keyed with the shared
  // secret.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha1(), secret.data(), int(secret.size()), reinterpret_cast<const unsigned char*>(username.data()),
       username.size(), digest, &length);
  // Base64 needs 4 characters for every 3 bytes, rounded up. A 20-byte SHA-1 digest gives 28
  // characters.
  std::string expected(4 * ((length + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(expected.data()), digest, int(length));
  EXPECT_EQ(turn["credential"], expected);

  // The secret never appears in the log.
  for (const auto& line : w.server->log()) EXPECT_EQ(line.find(secret), std::string::npos) << line;

  // A --turn-url that is not a turn or turns URL stops the server, and the output names the
  // option.
  std::string output;
  EXPECT_NE(ServerProcess::runToExit({"--turn-url", "http://turn.example.org"}, output), 0);
  EXPECT_NE(output.find("--turn-url"), std::string::npos) << output;
}

namespace {
// A WAV file: a RIFF header, the given format, optional extra chunk, then PCM of a 440 Hz tone.
std::string wav(std::uint32_t rate = 16000, std::uint16_t channels = 1, std::uint16_t bits = 16, int ms = 200,
                bool extraChunk = false, bool dataChunk = true) {
  // u16 appends a value low byte first; u32 appends its low half, then its high half.
  auto u16 = [](std::string& s, std::uint16_t v) { s += char(v & 0xff), s += char(v >> 8); };
  auto u32 = [&](std::string& s, std::uint32_t v) {
    u16(s, std::uint16_t(v & 0xffff)), u16(s, std::uint16_t(v >> 16));
  };
  std::string pcm;
  // For example, 16000 Hz for 200 ms gives 3200 samples, which is 6400 bytes mono. Stereo doubles
  // the number of values written.
  const int samples = int(rate) * ms / 1000;
  for (int i = 0; i < samples * channels; ++i) u16(pcm, std::uint16_t(std::int16_t(8000 * std::sin(i * 0.17))));
  std::string body = "WAVE";
  body += "fmt ";
  u32(body, 16);
  u16(body, 1);
  u16(body, channels);
  u32(body, rate);
  u32(body, rate * channels * bits / 8);
  u16(body, std::uint16_t(channels * bits / 8));
  u16(body, bits);
  // A LIST chunk of declared size 5 and 6 written bytes, placed before "data", so a reader must
  // skip chunks it does not use.
  if (extraChunk) {
    body += "LIST";
    u32(body, 5);
    body += std::string("INFOx") + '\0';  // odd size, padded
  }
  if (dataChunk) {
    body += "data";
    u32(body, std::uint32_t(pcm.size()));
    body += pcm;
  }
  // The RIFF size is the length of everything after the size field.
  std::string file = "RIFF";
  u32(file, std::uint32_t(body.size()));
  return file + body;
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
}  // namespace

TEST(Calls, AudioRecordingUploads) {
  Workspace w;
  json call = place(*w.user, "audio");
  ASSERT_EQ(w.partner->post(path(call, "/answer"), json{{"recordConsent", true}}).status, 200);
  w.user->postEmpty(path(call, "/end"));
  const std::string target = path(call, "/recordings");
  // Recordings are stored as <user id>.wav in the call's folder.
  const auto folder = w.dir.path() / "calls" / call["id"].get<std::string>();

  struct Bad {
    const char* name;
    std::string content;
    std::map<std::string, std::string> fields;
  };
  // Each upload is refused with 400: wrong format fields, no data chunk, a header cut at 30 bytes,
  // or a missing, negative, non-numeric or too large offset. 86400001 ms is one more than a day
  // (24 × 3600 × 1000).
  const Bad bad[] = {
      {"not a WAV", "just some text, not audio at all", {{"offsetMs", "0"}}},
      {"stereo", wav(16000, 2), {{"offsetMs", "0"}}},
      {"44.1 kHz", wav(44100), {{"offsetMs", "0"}}},
      {"8-bit", wav(16000, 1, 8), {{"offsetMs", "0"}}},
      {"no data chunk", wav(16000, 1, 16, 200, false, false), {{"offsetMs", "0"}}},
      {"truncated header", wav().substr(0, 30), {{"offsetMs", "0"}}},
      {"no offset", wav(), {}},
      {"negative offset", wav(), {{"offsetMs", "-5"}}},
      {"offset over a day", wav(), {{"offsetMs", "86400001"}}},
      {"offset not a number", wav(), {{"offsetMs", "12abc"}}},
  };
  for (const auto& b : bad) {
    auto r = w.user->upload(target, "call.wav", b.content, b.fields);
    EXPECT_EQ(r.status, 400) << b.name << ": " << r.body;
    EXPECT_FALSE(r.error().empty()) << b.name;
  }
  EXPECT_FALSE(std::filesystem::exists(folder / (w.userId + ".wav"))) << "nothing is kept";

  // Refused on its declared size, in the route's own words.
  RawConnection raw(w.server->port());
  // Only headers are sent: a declared 300000000-byte body with Expect: 100-continue. The answer
  // comes before any body, so the size alone decides it.
  raw.send("POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + w.user->token() +
           "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: 300000000\r\n"
           "Expect: 100-continue\r\n\r\n");
  const std::string tooLarge = raw.read(2s);
  // rfind at position 0 checks that the answer starts with the 413 status line.
  EXPECT_EQ(tooLarge.rfind("HTTP/1.1 413", 0), 0u) << tooLarge;
  EXPECT_NE(tooLarge.find("A recording can be at most 240 MB."), std::string::npos) << tooLarge;

  // The partner's file has the extra LIST chunk and is still accepted.
  const std::string mine = wav(), theirs = wav(16000, 1, 16, 300, true);
  EXPECT_EQ(w.user->upload(target, "a.wav", mine, {{"offsetMs", "0"}}).status, 201);
  EXPECT_EQ(w.partner->upload(target, "b.wav", theirs, {{"offsetMs", "1500"}}).status, 201);
  // A second upload by the same member answers 200 and leaves the first file unchanged.
  auto repeat = w.user->upload(target, "a.wav", wav(16000, 1, 16, 400), {{"offsetMs", "9"}});
  EXPECT_EQ(repeat.status, 200) << repeat.body;
  EXPECT_EQ(readFile(folder / (w.userId + ".wav")), mine) << "a repeat keeps the first upload";
  EXPECT_EQ(readFile(folder / (w.partnerId + ".wav")), theirs);

  // Calls that take no uploads.
  json unrecorded = place(*w.user, "audio");
  // An audio call without consent and a video call both refuse uploads with 409. The partner is
  // not a member of the user's solo session, so they get 403.
  w.partner->post(path(unrecorded, "/answer"), json{{"recordConsent", false}});
  w.user->postEmpty(path(unrecorded, "/end"));
  json video = place(*w.user, "video");
  w.partner->post(path(video, "/answer"), json{{"recordConsent", true}});
  w.user->postEmpty(path(video, "/end"));
  json solo = place(*w.user, "video", true, true);
  const struct {
    const char* name;
    HttpClient* who;
    std::string target;
    int status;
  } refused[] = {
      {"audio call without consent", w.user.get(), path(unrecorded, "/recordings"), 409},
      {"video call", w.user.get(), path(video, "/recordings"), 409},
      {"not a member", w.partner.get(), path(solo, "/recordings"), 403},
      {"unknown call", w.user.get(), "/api/calls/nope/recordings", 404},
  };
  for (const auto& r : refused) {
    auto answer = r.who->upload(r.target, "a.wav", mine, {{"offsetMs", "0"}});
    EXPECT_EQ(answer.status, r.status) << r.name << ": " << answer.body;
  }

  // Stored before the answer: a crash right after loses nothing.
  w.restart(true);
  // The file survived the restart, and a repeat upload is still answered with 200.
  EXPECT_EQ(readFile(folder / (w.userId + ".wav")), mine);
  // The repeat is answered with 200 after the restart too.
  EXPECT_EQ(w.user->upload(target, "a.wav", wav(), {{"offsetMs", "0"}}).status, 200);
}
