// Finished call transcripts reach the analysis: a decision said in a recorded call
// becomes a note whose source opens that call at the moment it was said.
#include "media_support.hpp"
#include "support/analysed.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using namespace hmtest;
using namespace std::chrono_literals;

namespace {

// An audio call in the channel, answered and ended, with the caller's recording uploaded
// and transcribed (the partner's never comes, so the transcript stays partial).
json recordedCall(Analysed& a, const std::string& channel, const std::string& name, const std::string& said) {
  // Places a recorded audio call as the user. The id in the 201 body is what every later path in
  // this helper is built from.
  auto placed = a.w.user->post("/api/calls", json{{"channelId", channel}, {"record", true}, {"mediaType", "audio"}});
  EXPECT_EQ(placed.status, 201) << placed.body;
  const json call = placed.json();
  const std::string path = "/api/calls/" + call["id"].get<std::string>();
  // The partner answers with recording consent before the call is ended. The second test adds
  // segment start times to the answered_at that this call gets.
  EXPECT_EQ(a.w.partner->post(path + "/answer", json{{"recordConsent", true}}).status, 200);
  a.w.user->postEmpty(path + "/end");
  // Only the caller's speech is uploaded, with offsetMs 0. The file is synthesized from the given
  // words into the workspace's directory, under the given name.
  EXPECT_EQ(
      a.w.user->upload(path + "/recordings", name + ".wav", speech(a.w.dir.path(), name, said), {{"offsetMs", "0"}})
          .status,
      201);
  // Polls for up to 120 s, every 100 ms. Both partial and failed end the wait, so a failed
  // transcription shows up in the check below rather than as a two-minute timeout.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  json now;
  while (std::chrono::steady_clock::now() < deadline) {
    now = a.w.user->get(path).json();
    if (now["transcript_status"] == "partial" || now["transcript_status"] == "failed") break;
    std::this_thread::sleep_for(100ms);
  }
  // If the deadline passes first, now holds the last polled state, and this check fails with its
  // dump.
  EXPECT_EQ(now["transcript_status"], "partial") << now.dump();
  // The returned call carries the segments, answered_at and id that the tests read.
  return now;
}

}  // namespace

TEST(AnalysisCalls, ADecisionSaidInACallBecomesANoteThatOpensTheCallWhereItWasSaid) {
  // The second argument is the quiet wait in seconds, as the second test derives it from kQuietMs.
  // An hour here keeps an automatic run from starting during this test.
  Analysed a({{"OPENAI_API_KEY", kTestKey}, {"HOLLOWMERE_MEDIA_WORKER", HOLLOWMERE_MEDIA_WORKER_BINARY}}, "3600",
             {"--ice-address", "127.0.0.1"});
  // Without transcription no call would ever reach partial, so nothing below could hold.
  ASSERT_EQ(a.w.user->get("/api/me").json()["transcriptionEnabled"], true);
  const std::string hidden = a.w.user->post("/api/channels", json{{"name", "private"}}).json()["id"];
  // Paused, so that only the partner's "Catch up now" below asks the model.
  a.configure({{"excludedChannels", {hidden}}, {"enabled", false}});

  const json call = recordedCall(a, "general", "decision", "We decided to plan the garden this weekend.");
  const json secret = recordedCall(a, hidden, "secret", "Please buy some fresh bread and coffee.");
  ASSERT_FALSE(call["segments"].empty());
  // The expected pending count is one per segment of the general call. If the excluded call's
  // segments were counted as well, pending would be larger.
  EXPECT_EQ(a.w.user->get("/api/projects").json()["ai"]["pending"], call["segments"].size())
      << "what an excluded channel said is not waiting to be analysed";

  // Holding the model keeps its reply back, so the request can be read and the answer scripted
  // from the passage ids it actually carried.
  a.model.hold();
  ASSERT_EQ(a.w.user->postEmpty("/api/projects/sync").status, 200);
  ASSERT_TRUE(a.model.waitFor(1, 60s));
  // The first request's analysis input; its transcripts list holds the passages that were sent.
  const json passages = Analysed::input(a.model.received().at(0))["transcripts"];
  ASSERT_FALSE(passages.empty()) << "finished transcripts are analysed";
  for (const auto& p : passages) {
    EXPECT_EQ(p["call"], call["id"]) << "nothing of a call in an excluded channel is sent: " << p.dump();
    // rfind with position 0 returns 0 only when the id starts with "transcript:".
    EXPECT_EQ(p["id"].get<std::string>().rfind("transcript:", 0), 0u);
  }
  // The first passage is cited both by the project and by the decision note.
  const json passage = passages[0];
  const std::string cited = passage["id"];
  json ops = json::array({
      modelOp("create_project", {{"ref", "g"}, {"name", "Garden"}, {"sources", {cited}}}),
      modelOp("add_note",
              {{"project", "g"}, {"kind", "decision"}, {"text", "Plan the garden this weekend"}, {"sources", {cited}}}),
  });
  // Citations of the excluded call's passages, whatever their numbers, are refused.
  const std::string secretId = secret["id"];
  // Twenty forged ids run from "transcript:<secret id>:1" to ":20". The later check that the
  // project holds exactly one item shows that every one of them was refused.
  for (int n = 1; n <= 20; ++n)
    ops.push_back(modelOp("add_note", {{"project", "g"},
                                       {"kind", "idea"},
                                       {"text", "Leaked " + std::to_string(n)},
                                       {"sources", {"transcript:" + secretId + ":" + std::to_string(n)}}}));
  a.model.replyOperations(ops);
  a.model.release();
  // idle's result is the overview searched below.
  const json overview = a.idle();

  const json garden = projectNamed(overview, "Garden");
  ASSERT_TRUE(garden.is_object()) << overview.dump();
  const json detail = a.w.user->get("/api/projects/" + garden["id"].get<std::string>()).json();
  // One item, the decision note. Any accepted "Leaked" note would raise the count.
  ASSERT_EQ(detail["items"].size(), 1u) << detail["items"].dump();
  const json reference = detail["items"][0]["sources"][0];
  EXPECT_EQ(reference["id"], passage["id"]);
  EXPECT_EQ(reference["quote"], passage["text"]);

  std::string encoded = reference["id"];
  // Each find starts at the front and each colon is replaced, so the loop ends. For example,
  // "transcript:x:1" becomes "transcript%3Ax%3A1", one path segment.
  for (std::size_t at; (at = encoded.find(':')) != std::string::npos;) encoded.replace(at, 1, "%3A");
  // Fetched by the partner, who was not the speaker.
  auto source = a.w.partner->get("/api/projects/sources/" + encoded);
  ASSERT_EQ(source.status, 200) << source.body;
  const json d = source.json();
  EXPECT_EQ(d["kind"], "transcript");
  EXPECT_EQ(d["call_id"], call["id"]);
  EXPECT_EQ(d["call"]["id"], call["id"]);
  EXPECT_EQ(d["call"]["media_type"], "audio");
  EXPECT_EQ(d["channel"], "general");
  EXPECT_EQ(d["channel_id"], "general");
  // The speaker is the user, whose recording was the only one uploaded.
  EXPECT_EQ(d["speaker"], a.w.user->get("/api/me").json()["user"]["name"]);
  EXPECT_EQ(d["text"], passage["text"]);
  EXPECT_EQ(d["hash"], reference["hash"]);
  EXPECT_TRUE(d["message"].is_null());
  // said stays -1 if no segment's text equals the passage text, which fails the check. If several
  // segments match, the last one wins.
  std::int64_t said = -1;
  for (const auto& s : call["segments"])
    if (s["text"] == passage["text"]) said = s["start_ms"];
  EXPECT_EQ(d["start_ms"], said) << "the moment in the call it was said";
  // at is answered_at plus start_ms. For example, answered at 1,000,000 ms and said 2,500 ms in
  // gives 1,002,500.
  EXPECT_EQ(d["at"], call["answered_at"].get<std::int64_t>() + said);
}

// With no chat message waiting, a finished call is still talk: the automatic run waits
// until the call's last words are as old as the analysis waits for quiet.
TEST(AnalysisCalls, AnAutomaticRunWaitsForQuietAfterTheLastWordsOfACall) {
  constexpr std::int64_t kQuietMs = 30'000;
  Analysed a({{"OPENAI_API_KEY", kTestKey}, {"HOLLOWMERE_MEDIA_WORKER", HOLLOWMERE_MEDIA_WORKER_BINARY}},
             std::to_string(kQuietMs / 1000), {"--ice-address", "127.0.0.1"});
  const json call = recordedCall(a, "general", "quiet", "We decided to plan the garden this weekend.");
  ASSERT_FALSE(call["segments"].empty());
  std::int64_t lastSaid = 0;
  for (const auto& s : call["segments"])
    lastSaid = std::max(lastSaid, call["answered_at"].get<std::int64_t>() + s["start_ms"].get<std::int64_t>());
  // No sync is posted, so only an automatic run can ask the model.
  ASSERT_TRUE(a.model.waitFor(1, 120s)) << "the automatic run comes once the call is quiet";
  const auto asked = a.model.received().at(0);
  // With lastSaid at 1,000,000 ms, the request may come no earlier than 1,030,000.
  EXPECT_GE(asked.atMs, lastSaid + kQuietMs) << "asked " << asked.atMs - lastSaid << " ms after the last words";
  EXPECT_FALSE(Analysed::input(asked)["transcripts"].empty());
}
