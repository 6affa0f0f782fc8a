// The analysis within its bounds: it stops when paused, waits for quiet only where it
// reads, keeps each request to a budget, takes a model's answer as outside input, and
// guards the API key it sends.
#include "support/analysed.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

using namespace hmtest;

namespace {
// A long message: a dozen of them fill the conversation part of one request.
std::string longText(int i) { return "Message " + std::to_string(i) + " " + std::string(1990, 'x'); }

// Each line counts at most once, however often the text occurs in it.
std::size_t countIn(const std::vector<std::string>& lines, const std::string& text) {
  std::size_t n = 0;
  for (const auto& line : lines) n += line.find(text) != std::string::npos;
  return n;
}
}  // namespace

TEST(AnalysisBounds, PausingStopsARunBeforeItsNextBatch) {
  Analysed a;
  // Thirty messages of about 2000 characters each are more than a dozen, so the work needs more
  // than one batch.
  for (int i = 0; i < 30; ++i) a.say(*a.w.user, "general", longText(i));
  // The fake model holds back its answers until release, so the pause below lands while the first
  // request is in flight.
  a.model.hold();
  ASSERT_EQ(a.w.user->postEmpty("/api/projects/sync").status, 200);
  ASSERT_TRUE(a.model.waitFor(1, std::chrono::seconds(60)));
  // Paused while the first request waits for its answer.
  a.configure({{"enabled", false}});
  a.model.release();
  json overview = a.idle();
  ASSERT_EQ(overview["ai"]["running"], false);
  // The answer to the held request came back, but the pause kept any further batch from being
  // sent.
  EXPECT_EQ(a.model.received().size(), 1u) << "no further batch left the server";
  EXPECT_GT(overview["ai"]["pending"].get<int>(), 0) << "the rest waits";

  // A partner's "Catch up now" while paused is an explicit request, and runs.
  a.sync(2);
  // At least a second request went out even though analysis is still disabled.
  EXPECT_GE(a.model.received().size(), 2u);
}

TEST(AnalysisBounds, QuietIsCountedOnlyWhereTheAnalysisReads) {
  Analysed a({{"OPENAI_API_KEY", kTestKey}}, "1");
  // The new channel is excluded at once, so its messages are never read by the analysis.
  const std::string hidden = a.w.user->post("/api/channels", json{{"name", "private"}}).json()["id"];
  a.configure({{"excludedChannels", {hidden}}});
  a.say(*a.w.user, "general", "Let's repaint the shop");
  // Talk goes on in the excluded channel; the automatic run does not wait for it.
  bool asked = false;
  // Up to 600 rounds of one message followed by a 100 ms wait, about a minute at most; the loop
  // stops as soon as the model is asked.
  for (int i = 0; i < 600 && !asked; ++i) {
    a.say(*a.w.partner, hidden, "private chatter " + std::to_string(i));
    asked = a.model.waitFor(1, std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(asked) << "an automatic run while the excluded channel stayed busy";
}

TEST(AnalysisBounds, AnswersOverTheCapsChangeNothingAndSaySo) {
  Analysed a;
  const std::string m1 = a.say(*a.w.user, "general", "So many plans today");
  json tooMany = json::array();
  // 61 operations, one more than the 60 allowed in one answer.
  for (int i = 0; i < 61; ++i)
    tooMany.push_back(modelOp("add_business_note",
                              {{"category", "Plans"}, {"text", "Plan " + std::to_string(i)}, {"sources", {m1}}}));
  json tooManyProjects = json::array();
  // Six new projects, one more than the five allowed in one answer.
  for (int i = 0; i < 6; ++i)
    tooManyProjects.push_back(modelOp("create_project", {{"name", "Plan " + std::to_string(i)}, {"sources", {m1}}}));
  const struct {
    const char* name;
    json operations;
    const char* sentence;
  } cases[] = {
      {"operations", tooMany, "61 operations, more than the 60 one answer may make"},
      {"new projects", tooManyProjects, "starts 6 projects, more than the 5 one answer may start"},
  };
  // asked is the total number of requests expected so far; it grows by one before each sync.
  std::size_t asked = 0;
  for (const auto& c : cases) {
    a.model.replyOperations(c.operations);
    json overview = a.sync(++asked);
    ASSERT_TRUE(overview["ai"]["error"].is_string()) << c.name;
    const std::string error = overview["ai"]["error"];
    EXPECT_NE(error.find(c.sentence), std::string::npos) << error;
    // A refused answer applies none of its operations: no project and no learned fact.
    EXPECT_TRUE(overview["projects"].empty()) << c.name;
    EXPECT_TRUE(a.settings()["learnedFacts"].empty()) << c.name;
    // After the first refusal the one message is still pending, so it is sent again in the next
    // run.
    if (asked == 1) {
      EXPECT_EQ(overview["ai"]["pending"], 1) << "asked again at the next run";
    }
  }

  // An answer too large to be a real one is not even parsed.
  a.say(*a.w.user, "general", "And one more plan");
  // Two MiB of spaces before "{}" make a reply far over 1 MiB, refused by size alone.
  a.model.reply(200, std::string(2 * 1024 * 1024, ' ') + "{}");
  json overview = a.sync(++asked);
  EXPECT_EQ(overview["ai"]["error"], "The analysis answer was larger than 1 MiB; nothing was changed.");
  EXPECT_TRUE(overview["projects"].empty());
}

// However well formed, an answer just past 1 MiB changes nothing; one just within it is read.
TEST(AnalysisBounds, AWellFormedAnswerPastOneMiBChangesNothing) {
  Analysed a;
  const std::string m1 = a.say(*a.w.user, "general", "Let us open a shop by the station");
  const json station = json::array({modelOp("create_project", {{"name", "Station shop"}, {"sources", {m1}}})});
  // A valid answer padded with white space to about the size wanted.
  const auto paddedTo = [&](std::size_t bytes) {
    const std::string content = json{{"operations", station}}.dump();
    return content + std::string(bytes - content.size() - 256, ' ');
  };
  a.model.replyContent(paddedTo(1024 * 1024 + 1024));
  json overview = a.sync(1);
  EXPECT_EQ(overview["ai"]["error"], "The analysis answer was larger than 1 MiB; nothing was changed.");
  EXPECT_TRUE(overview["projects"].empty()) << "a well-formed answer past the limit is not applied";

  a.model.replyContent(paddedTo(1024 * 1024 - 1024));
  overview = a.sync(2);
  EXPECT_TRUE(overview["ai"]["error"].is_null()) << overview["ai"].dump();
  EXPECT_TRUE(projectNamed(overview, "Station shop").is_object()) << "an answer within the limit is read";
}

TEST(AnalysisBounds, ACutAnswerIsSaidThenRetriedSmallerThenSkippedWithANote) {
  Analysed a;
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(a.say(*a.w.user, "general", "Step " + std::to_string(i)));
  const json ops = json::array({modelOp("create_project", {{"name", "Steps"}, {"sources", {ids[3]}}})});
  // JSON broken off in the middle of a string, which cannot be parsed.
  const std::string cut = R"({"operations": [{"op": "create_pro)";

  // The reply is marked "length", and nothing is applied; all four messages stay pending.
  a.model.replyContent(cut, "length");
  json overview = a.sync(1);
  ASSERT_TRUE(overview["ai"]["error"].is_string());
  EXPECT_EQ(overview["ai"]["error"], "The analysis answer was cut off at its length limit; nothing was changed.");
  EXPECT_EQ(overview["ai"]["pending"], 4);

  // Two replies are queued: a second cut answer for the smaller retry, then a valid one. Request 1
  // held 4 messages, request 2 half of them and was cut again, so that half is skipped; request 3
  // holds ids[2] and ids[3].
  a.model.replyContent(cut, "length");
  a.model.replyOperations(ops);
  overview = a.sync(3);
  const auto requests = a.model.received();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(Analysed::input(requests[0])["conversation"].size(), 4u);
  EXPECT_EQ(Analysed::input(requests[1])["conversation"].size(), 2u) << "asked again about half";
  const json rest = Analysed::input(requests[2])["conversation"];
  ASSERT_EQ(rest.size(), 2u) << "the skipped half is not asked about again";
  EXPECT_EQ(rest[0]["id"], ids[2]);
  EXPECT_EQ(overview["ai"]["pending"], 0);
  EXPECT_TRUE(projectNamed(overview, "Steps").is_object()) << "what came after the skipped part is analysed";
  ASSERT_TRUE(overview["ai"]["error"].is_string()) << "the skip is said";
  const std::string note = overview["ai"]["error"];
  EXPECT_NE(note.find("skipped 2 conversation updates"), std::string::npos) << note;

  // A partner asking again has seen it.
  a.say(*a.w.user, "general", "Next");
  // After a further run the skip note is gone.
  overview = a.sync(4);
  EXPECT_TRUE(overview["ai"]["error"].is_null());
}

TEST(AnalysisBounds, ARequestKeepsToOneBudgetMostRecentlyChangedFirst) {
  Analysed a;
  std::vector<std::string> projects;
  // Three hundred goals of 2000 characters come to about 600,000 bytes, far over the 100,000 bytes
  // allowed below, so projects must be left out.
  const std::string goal(2000, 'g');
  for (int i = 0; i < 300; ++i) {
    auto r = a.w.user->post("/api/projects", json{{"name", "Project " + std::to_string(i)}, {"goal", goal}});
    ASSERT_EQ(r.status, 201);
    projects.push_back(r.json()["id"]);
  }
  // The oldest project changes last, so it counts as the most recent.
  json first = a.w.user->get("/api/projects/" + projects[0]).json();
  // The update sends the current revision, and the rename makes the oldest project the most
  // recently changed.
  ASSERT_EQ(
      a.w.user
          ->patch("/api/projects/" + projects[0],
                  json{{"name", "Renamed first"}, {"goal", ""}, {"archived", false}, {"revision", first["revision"]}})
          .status,
      200);
  a.say(*a.w.user, "general", "hello");
  a.sync(1);
  const auto request = a.model.received().at(0);
  EXPECT_LT(request.body.size(), 100'000u) << "one short message with 300 projects";
  std::set<std::string> shown;
  const json input = Analysed::input(request);
  for (const auto& p : input["projects"]) shown.insert(p["name"].get<std::string>());
  EXPECT_TRUE(shown.count("Renamed first"));
  EXPECT_TRUE(shown.count("Project 299"));
  // Project 1 is among the least recently changed, so it is left out while the renamed first
  // project and the newest one are kept.
  EXPECT_FALSE(shown.count("Project 1")) << "the least recently changed left out";
  EXPECT_GT(shown.size(), 10u);
}

TEST(AnalysisBounds, KeysThatWouldBreakTheRequestAreRefused) {
  // No environment variables, so any key comes only from the settings.
  Analysed a(std::vector<std::pair<std::string, std::string>>{});
  // Each key has a character that would break an HTTP header: CR LF followed by a header line, a
  // space, a tab, or DEL (0x7f).
  for (const char* key : {"sk-abc\r\nX-Injected: yes", "sk-abc def", "sk-abc\tdef", "sk-abc\x7f"}) {
    auto r = a.trySettings({{"apiKey", key}});
    EXPECT_EQ(r.status, 400) << key;
    EXPECT_EQ(r.error(), "The API key cannot contain spaces, line breaks or other control characters.");
  }
  EXPECT_EQ(a.settings()["configured"], false) << "nothing was stored";
  // The surrounding spaces are trimmed before the key is stored, as the Authorization header below
  // shows.
  a.configure({{"apiKey", "  sk-fine-key-123  "}});
  a.say(*a.w.user, "general", "hello");
  a.sync(1);
  EXPECT_EQ(a.model.received().at(0).headers.at("authorization"), "Bearer sk-fine-key-123");
  // The injected header name never reached the model.
  EXPECT_EQ(a.model.received().at(0).headers.count("x-injected"), 0u);
}

TEST(AnalysisBounds, AStoredKeyThatCannotBeReadIsReportedAndKeptUntilReplaced) {
  Analysed a(std::vector<std::pair<std::string, std::string>>{});
  a.configure({{"apiKey", "sk-stored-key-77"}});
  a.say(*a.w.user, "general", "hello");
  const auto keyFile = a.w.dir.path() / "secret.key";
  const auto saved = a.w.dir.path() / "secret.key.saved";
  ASSERT_TRUE(std::filesystem::exists(keyFile));
  // Moving secret.key aside leaves a stored key value that cannot be read.
  std::filesystem::rename(keyFile, saved);

  const std::string sentence = "The stored API key cannot be read; enter it again.";
  // Every read of the overview reports the same sentence, while the key still counts as
  // configured.
  for (int i = 0; i < 3; ++i) {
    const json ai = a.w.user->get("/api/projects").json()["ai"];
    EXPECT_EQ(ai["error"], sentence);
    EXPECT_EQ(ai["configured"], true) << "a value is stored: it can be replaced or removed";
  }
  auto refused = a.w.user->postEmpty("/api/projects/sync");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.error(), sentence);
  // The refused sync wrote no new key file over the missing one.
  EXPECT_FALSE(std::filesystem::exists(keyFile)) << "no new key file over the lost one";
  // The log reaches the test through a pipe: wait for the line before counting.
  for (int i = 0; i < 600 && countIn(a.w.server->log(), "The stored API key cannot be read") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Repeated reads and a refused sync still produce a single log line.
  EXPECT_EQ(countIn(a.w.server->log(), "The stored API key cannot be read"), 1u) << "logged once";
  EXPECT_TRUE(a.model.received().empty());

  // The value was kept: with the key file back, the key works again.
  std::filesystem::rename(saved, keyFile);
  // With the file back, the stored value reads again and the error clears.
  EXPECT_TRUE(a.w.user->get("/api/projects").json()["ai"]["error"].is_null());
  a.sync(1);
  EXPECT_EQ(a.model.received().at(0).headers.at("authorization"), "Bearer sk-stored-key-77");

  // Lost again, then replaced: the new key is stored and used.
  std::filesystem::remove(keyFile);
  // A new key saved while the file is missing replaces the lost value and works.
  a.configure({{"apiKey", "sk-new-key-88"}});
  EXPECT_TRUE(a.w.user->get("/api/projects").json()["ai"]["error"].is_null());
  a.say(*a.w.user, "general", "again");
  a.sync(2);
  EXPECT_EQ(a.model.received().at(1).headers.at("authorization"), "Bearer sk-new-key-88");
}

TEST(AnalysisBounds, SettingsNameTheServiceInUse) {
  Analysed a;
  const json s = a.settings();
  EXPECT_EQ(s["serviceHost"], "127.0.0.1");
  EXPECT_EQ(s["serviceIsOpenAI"], false);
  auto saved = a.trySettings({{"model", "local"}});
  ASSERT_EQ(saved.status, 200);
  EXPECT_EQ(saved.json()["serviceHost"], "127.0.0.1");
  EXPECT_EQ(saved.json()["serviceIsOpenAI"], false);
}
