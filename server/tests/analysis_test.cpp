// The analysis engine against a scripted OpenAI-compatible endpoint on loopback.
#include "support/analysed.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace hmtest;

namespace {
// Local name for the shared test key, checked later in headers and in error text.
constexpr const char* kKey = kTestKey;
}  // namespace

TEST(Analysis, AsksTheModelAndAppliesOnlyVerifiedOperations) {
  Analysed a;
  const std::string hidden = a.w.user->post("/api/channels", json{{"name", "private"}}).json()["id"];
  // The excluded channel, model name and business context all show up, or must not, in the request
  // checked below.
  a.configure(
      {{"model", "local-model"}, {"excludedChannels", {hidden}}, {"context", {{"business", "We repair bicycles."}}}});
  auto shop = a.w.user->post("/api/projects", json{{"name", "Workshop"}, {"goal", ""}}).json();
  // An existing note with shareToChat set. The prompt checks below expect it among the existing
  // notes, while server-made text such as "Added a note" stays out.
  a.w.user->post("/api/projects/" + shop["id"].get<std::string>() + "/items", json{{"kind", "status"},
                                                                                   {"text", "Benches ordered"},
                                                                                   {"status", "active"},
                                                                                   {"question", ""},
                                                                                   {"shareToChat", true},
                                                                                   {"clientId", newUuid()}});
  const std::string m1 = a.say(*a.w.user, "general", "Let's open a second shop by the station");
  const std::string m2 = a.say(*a.w.partner, "general", "Agreed, I will call the landlord on Monday");
  // Said in the excluded channel; it must neither be sent nor counted as pending.
  a.say(*a.w.user, hidden, "The safe code is 4321");
  // Pending counts m1 and m2 only.
  EXPECT_EQ(a.w.user->get("/api/projects").json()["ai"]["pending"], 2);

  // Eight operations. Only the decision and commitment notes are valid. The others are an invented
  // source, a missing source, an unknown project, a link and a business note.
  a.model.replyOperations(json::array({
      modelOp("create_project", {{"ref", "p1"}, {"name", "Station shop"}, {"stage", "project"}, {"sources", {m1}}}),
      modelOp("add_note",
              {{"project", "p1"}, {"kind", "decision"}, {"text", "Open a shop by the station"}, {"sources", {m1}}}),
      modelOp("add_note", {{"project", "p1"},
                           {"kind", "commitment"},
                           {"text", "Call the landlord"},
                           {"owner", "Partner"},
                           {"due", "Monday"},
                           {"sources", {m2}}}),
      modelOp("add_note", {{"project", "p1"}, {"kind", "idea"}, {"text", "Invented"}, {"sources", {"made-up-id"}}}),
      modelOp("add_note", {{"project", "p1"}, {"kind", "idea"}, {"text", "Uncited"}}),
      modelOp("add_note", {{"project", "no-such-project"}, {"kind", "idea"}, {"text", "Lost"}, {"sources", {m1}}}),
      modelOp("link_messages", {{"project", "p1"}, {"message_ids", {m2}}, {"sources", {m2}}}),
      modelOp("add_business_note", {{"category", "Premises"},
                                    {"text", "They rent their shops"},
                                    {"status", "pending"},
                                    {"question", "Do you own any shop?"},
                                    {"sources", {m2}}}),
  }));
  // The first run; the argument 1 matches the one request expected so far.
  json overview = a.sync(1);

  const auto request = a.model.received().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v1/chat/completions");
  // The key goes only in the bearer header.
  EXPECT_EQ(request.headers.at("authorization"), std::string("Bearer ") + kKey);
  const json body = request.json();
  EXPECT_EQ(body["model"], "local-model");
  EXPECT_EQ(body["response_format"]["type"], "json_schema");
  // Strict schema output with additionalProperties false, both at the top and for each operation.
  EXPECT_EQ(body["response_format"]["json_schema"]["strict"], true);
  const json schema = body["response_format"]["json_schema"]["schema"];
  EXPECT_EQ(schema["additionalProperties"], false);
  EXPECT_EQ(schema["properties"]["operations"]["items"]["additionalProperties"], false);
  const std::string prompt = body["messages"].dump();
  EXPECT_NE(prompt.find("second shop by the station"), std::string::npos);
  EXPECT_NE(prompt.find(m2), std::string::npos) << "messages are given with their ids";
  // The excluded channel's text must not appear anywhere in the messages.
  EXPECT_EQ(prompt.find("4321"), std::string::npos) << "an excluded channel is never sent";
  EXPECT_NE(prompt.find("We repair bicycles."), std::string::npos) << "the partners' business notes";
  EXPECT_NE(prompt.find("Benches ordered"), std::string::npos) << "existing notes, so the model updates them";
  EXPECT_EQ(prompt.find("Added a note"), std::string::npos) << "server-made messages are not conversation";

  const json station = projectNamed(overview, "Station shop");
  ASSERT_TRUE(station.is_object()) << overview.dump();
  // Two projects: the Workshop created above and the Station shop.
  EXPECT_EQ(overview["projects"].size(), 2u);
  // Of the four add_note operations, only the two with a valid project and a shown source remain.
  EXPECT_EQ(station["item_count"], 2) << "invented, uncited and misplaced notes are dropped";
  json ids = station["message_ids"];
  EXPECT_NE(std::find(ids.begin(), ids.end(), m1), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), m2), ids.end());
  const json d = a.w.user->get("/api/projects/" + station["id"].get<std::string>()).json();
  // Items are read by position: the decision first, then the commitment, in the order they were
  // added.
  const json& decision = d["items"][0];
  EXPECT_EQ(decision["kind"], "decision");
  // A note the analysis made is not locked.
  EXPECT_EQ(decision["locked"], 0);
  ASSERT_EQ(decision["sources"].size(), 1u);
  EXPECT_EQ(decision["sources"][0]["id"], m1);
  EXPECT_EQ(decision["sources"][0]["quote"], "Let's open a second shop by the station");
  // The hash is stored with the reference and compared later to notice edits.
  EXPECT_FALSE(decision["sources"][0]["hash"].get<std::string>().empty());
  EXPECT_EQ(d["items"][1]["owner"], "Partner");
  EXPECT_EQ(d["items"][1]["due"], "Monday");
  EXPECT_EQ(d["history"][0]["actor_name"], "Automatic analysis");
  // The entry has no actor id, because the analysis is not a partner.
  EXPECT_TRUE(d["history"][0]["actor_id"].is_null()) << "the analysis is no partner";
  EXPECT_TRUE(d["history"][0]["before"].is_null());

  EXPECT_EQ(overview["ai"]["pending"], 0);
  EXPECT_TRUE(overview["ai"]["error"].is_null());
  EXPECT_TRUE(overview["ai"]["lastProcessed"].is_number_integer());
  // The pending business note with a question counts as one business question.
  EXPECT_EQ(overview["ai"]["businessQuestions"], 1);
  auto facts = a.settings()["learnedFacts"];
  ASSERT_EQ(facts.size(), 1u);
  EXPECT_EQ(facts[0]["question"], "Do you own any shop?");

  // Caught up: another sync finds nothing to send.
  a.w.user->postEmpty("/api/projects/sync");
  // After 300 ms a caught-up sync has still asked nothing, so one request is all.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(a.model.received().size(), 1u);
}

TEST(Analysis, LeavesCorrectionsAloneAndNoticesEditedSources) {
  Analysed a;
  const std::string m1 = a.say(*a.w.user, "projects", "The oven is booked for Friday");
  const std::string m2 = a.say(*a.w.partner, "projects", "I will bring the dough");
  a.model.replyOperations(json::array({
      modelOp("create_project", {{"ref", "p"}, {"name", "Bake sale"}, {"sources", {m1}}}),
      modelOp("add_note",
              {{"project", "p"}, {"kind", "status"}, {"text", "Oven booked for Friday"}, {"sources", {m1}}}),
      modelOp("add_note", {{"project", "p"}, {"kind", "commitment"}, {"text", "Bring the dough"}, {"sources", {m2}}}),
  }));
  json overview = a.sync(1);
  const std::string projectId = projectNamed(overview, "Bake sale")["id"];
  json d = a.w.user->get("/api/projects/" + projectId).json();
  ASSERT_EQ(d["items"].size(), 2u);
  // Read by position: the status note first, then the commitment.
  json status = d["items"][0], commitment = d["items"][1];
  EXPECT_EQ(status["source_changed"], false);

  // The partner corrects the status note; the analysis then tries to replace both notes.
  json correction = {{"kind", "status"},
                     {"text", "Oven booked for Saturday"},
                     {"owner", nullptr},
                     {"due", nullptr},
                     {"status", "active"},
                     {"question", ""},
                     {"revision", status["revision"]}};
  // The correction sends the revision from the snapshot. It is the note's only change so far, so
  // the patch applies.
  ASSERT_EQ(a.w.user->patch("/api/project-items/" + status["id"].get<std::string>(), correction).status, 200);
  const std::string m3 = a.say(*a.w.partner, "projects", "Dough is done, the oven moved to Sunday");
  // One operation targets the corrected note and one targets the untouched commitment; only the
  // second may apply.
  a.model.replyOperations(json::array({
      modelOp("supersede_note", {{"item", status["id"]}, {"text", "Oven on Sunday"}, {"sources", {m3}}}),
      modelOp("complete_note", {{"item", commitment["id"]}, {"sources", {m3}}}),
  }));
  a.sync(2);
  d = a.w.user->get("/api/projects/" + projectId).json();
  EXPECT_EQ(d["items"][0]["text"], "Oven booked for Saturday") << "a locked note is never changed";
  EXPECT_EQ(d["items"][0]["status"], "active");
  EXPECT_EQ(d["items"][1]["status"], "completed");
  EXPECT_EQ(d["items"].size(), 2u) << "no replacement for the locked note";

  // Undoing the analysis's change brings the note back and protects it.
  json completion = d["history"][0];
  ASSERT_EQ(completion["actor_name"], "Automatic analysis");
  ASSERT_EQ(a.w.user->postEmpty("/api/project-history/" + completion["id"].get<std::string>() + "/undo").status, 200);
  d = a.w.user->get("/api/projects/" + projectId).json();
  EXPECT_EQ(d["items"][1]["status"], "active");
  // The undo brings back active and locks the note against later operations.
  EXPECT_EQ(d["items"][1]["locked"], 1);

  // An edited message changes the source's hash, and the notes citing it need rechecking.
  ASSERT_EQ(a.w.partner->patch("/api/messages/" + m2, json{{"body", "I will bring the dough and the jam"}}).status,
            200);
  d = a.w.user->get("/api/projects/" + projectId).json();
  // Only the commitment cites m2, so only it is flagged.
  EXPECT_EQ(d["items"][1]["source_changed"], true);
  EXPECT_EQ(d["items"][0]["source_changed"], false);
  // A message id has no colons, so unlike a transcript id it goes into the path unencoded.
  auto source = a.w.user->get("/api/projects/sources/" + m2);
  ASSERT_EQ(source.status, 200) << source.body;
  const json detail = source.json();
  // The stored reference hash differs from the current hash of the edited message.
  EXPECT_NE(detail["hash"], d["items"][1]["sources"][0]["hash"]);
  EXPECT_EQ(detail["text"], "I will bring the dough and the jam");
  EXPECT_EQ(detail["channel"], "projects");
  EXPECT_EQ(detail["channel_id"], "projects");
  EXPECT_EQ(detail["speaker"], "Test partner");
  EXPECT_EQ(detail["message"]["id"], m2);
  EXPECT_TRUE(detail["at"].is_number_integer());
}

TEST(Analysis, FailuresChangeNothingAndSayWhy) {
  struct Case {
    int status;
    // When body is empty, the reply is a 200 whose content is the content string.
    std::string body;  // empty: a 200 answer whose content is `content`
    std::string content;
  };
  const Case cases[] = {
      {401,
       R"({"error":{"message":"Incorrect API key provided: )" + std::string(kKey) +
           R"(","type":"invalid_request_error"}})",
       ""},
      {429, R"({"error":{"message":"Rate limit reached"}})", ""},
      {500, "<html>oops</html>", ""},
      {200, "", "this is not JSON"},
      {200, "", R"({"thoughts": "no operations here"})"},
      {200, R"({"choices": []})", ""},
  };
  for (const auto& c : cases) {
    // Each in a workspace of its own: a second unusable answer for the same batch skips it.
    Analysed a;
    const std::string m1 = a.say(*a.w.user, "general", "We should sell coffee too");
    // Either the content is wrapped in a 200 answer, or the raw status and body are sent.
    if (c.body.empty()) a.model.replyContent(c.content);
    else a.model.reply(c.status, c.body);
    json overview = a.sync(1);
    const json ai = overview["ai"];
    ASSERT_TRUE(ai["error"].is_string()) << c.status << " " << ai.dump();
    const std::string error = ai["error"];
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(error.find(kKey), std::string::npos) << error;
    // The error must not contain "sk-" at all.
    EXPECT_EQ(error.find("sk-"), std::string::npos) << error;
    // The failure left m1 unprocessed, so it is still pending.
    EXPECT_EQ(ai["pending"], 1) << "the conversation waits to be analysed again: " << error;
    EXPECT_TRUE(overview["projects"].empty()) << error;
    for (const auto& line : a.w.server->log()) EXPECT_EQ(line.find(kKey), std::string::npos) << line;

    // This project has no ref, and the valid answer clears the error and the pending count.
    a.model.replyOperations(json::array({modelOp("create_project", {{"name", "Coffee"}, {"sources", {m1}}})}));
    overview = a.sync(2);
    EXPECT_TRUE(overview["ai"]["error"].is_null()) << error;
    EXPECT_EQ(overview["ai"]["pending"], 0) << error;
    EXPECT_TRUE(projectNamed(overview, "Coffee").is_object()) << error;
  }
}

TEST(Analysis, RunsOnItsOwnWithinTheDailyLimit) {
  // A quiet wait of one second lets an automatic run start soon.
  Analysed a({{"OPENAI_API_KEY", kKey}}, "1");
  a.configure({{"dailyLimit", 1}});
  const std::string m1 = a.say(*a.w.user, "general", "New idea: a repair cafe");
  a.model.replyOperations(
      json::array({modelOp("create_project", {{"name", "Repair cafe"}, {"stage", "idea"}, {"sources", {m1}}})}));
  // No sync is posted, so only the automatic run can ask.
  ASSERT_TRUE(a.model.waitFor(1)) << "an automatic run after the conversation went quiet";
  json overview = a.idle();
  // Polls up to 50 times, 100 ms apart, about 5 s, until the project appears.
  for (int i = 0; i < 50 && !projectNamed(overview, "Repair cafe").is_object(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    overview = a.idle();
  }
  EXPECT_EQ(projectNamed(overview, "Repair cafe")["stage"], "idea");
  EXPECT_EQ(overview["ai"]["limitReached"], true);

  a.say(*a.w.partner, "general", "And tools for rent");
  // 2.5 s is well past the 1 s quiet, so a second automatic run would have come by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(a.model.received().size(), 1u) << "the daily limit holds";
  auto refused = a.w.user->postEmpty("/api/projects/sync");
  // A manual sync is refused too, with 429 and this exact text.
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.error(), "Daily analysis limit reached. Updates resume tomorrow (UTC).");
  // The unsent message stays pending.
  EXPECT_EQ(a.w.user->get("/api/projects").json()["ai"]["pending"], 1);
}

TEST(Analysis, ARestartMidRunLosesNothingAndAppliesOnce) {
  Analysed a;
  const std::string m1 = a.say(*a.w.user, "general", "Let's build a website");
  const json ops = json::array({modelOp("create_project", {{"name", "Website"}, {"sources", {m1}}})});
  // The 1.5 s delay keeps the run open while the server is killed.
  a.model.reply(200, "{}", std::chrono::milliseconds(1500));  // never seen: the server is gone by then
  ASSERT_EQ(a.w.user->postEmpty("/api/projects/sync").status, 200);
  // The request has reached the model, so the run is in flight.
  ASSERT_TRUE(a.model.waitFor(1));
  a.w.restart(/*kill=*/true);
  json overview = a.w.user->get("/api/projects").json();
  // After the kill the message is pending again and no run is marked running.
  EXPECT_EQ(overview["ai"]["pending"], 1);
  EXPECT_EQ(overview["ai"]["running"], false);
  EXPECT_TRUE(overview["projects"].empty());

  a.model.replyOperations(ops);
  // The second request gets the real answer and creates the project.
  overview = a.sync(2);
  EXPECT_EQ(overview["projects"].size(), 1u);
  a.w.restart();
  // A normal restart, then sync. With nothing pending, no third request comes within 300 ms.
  a.w.user->postEmpty("/api/projects/sync");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(a.model.received().size(), 2u) << "nothing is analysed twice";
  EXPECT_EQ(a.w.user->get("/api/projects").json()["projects"].size(), 1u);
}

TEST(Analysis, SyncNeedsAKey) {
  // An empty list of environment pairs, so no key is set.
  Analysed a(std::vector<std::pair<std::string, std::string>>{});
  auto r = a.w.user->postEmpty("/api/projects/sync");
  // Without a key, sync answers 409.
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(a.w.user->get("/api/projects").json()["ai"]["configured"], false);
  // A stored key works like the environment's, and is sent as the bearer token.
  a.configure({{"apiKey", "sk-stored-key-77"}});
  a.say(*a.w.user, "general", "hello");
  a.sync(1);
  EXPECT_EQ(a.model.received().at(0).headers.at("authorization"), "Bearer sk-stored-key-77");
}

TEST(Analysis, BusinessNotesAreCorrectedProtectedAndUndone) {
  Analysed a;
  const std::string m1 = a.say(*a.w.user, "general", "We deliver within ten kilometres");
  // A pending business note with a question, created by the analysis.
  a.model.replyOperations(json::array({modelOp("add_business_note", {{"category", "Delivery"},
                                                                     {"text", "Deliveries reach 10 km"},
                                                                     {"status", "pending"},
                                                                     {"question", "Is that by bike?"},
                                                                     {"sources", {m1}}})}));
  a.sync(1);
  json fact = a.settings()["learnedFacts"][0];
  const std::string path = "/api/project-business/" + fact["id"].get<std::string>();
  json body = {{"revision", fact["revision"]},
               {"category", "Delivery"},
               {"text", "Deliveries by bike reach 10 km"},
               {"status", "active"},
               {"question", ""}};
  // Sends the fact's current revision, so the correction applies.
  ASSERT_EQ(a.w.user->patch(path, body).status, 200);
  // Resending the same body reuses the old revision, so it is refused.
  EXPECT_EQ(a.w.user->patch(path, body).status, 409) << "the same revision twice is stale";
  json unknownState = body;
  unknownState["status"] = "forgotten";
  // An unknown status is refused with 400.
  EXPECT_EQ(a.w.user->patch(path, unknownState).status, 400);

  const std::string m2 = a.say(*a.w.user, "general", "Actually we now deliver 20 km");
  // The update targets the corrected fact and must change nothing.
  a.model.replyOperations(json::array({modelOp(
      "update_business_note", {{"fact", fact["id"]}, {"text", "Deliveries reach 20 km"}, {"sources", {m2}}})}));
  a.sync(2);
  json s = a.settings();
  EXPECT_EQ(s["learnedFacts"][0]["text"], "Deliveries by bike reach 10 km") << "a corrected note is the partners'";
  // The correction cleared the question, so no business questions remain.
  EXPECT_EQ(s["learnedFacts"][0]["question"], "");
  EXPECT_EQ(a.w.user->get("/api/projects").json()["ai"]["businessQuestions"], 0);

  // The newest entry is the user's correction, whose before holds the analysis's text.
  json correction = s["history"][0];
  EXPECT_EQ(correction["actor_name"], "Test user");
  EXPECT_EQ(correction["before"]["text"], "Deliveries reach 10 km");
  ASSERT_EQ(a.w.user->postEmpty("/api/project-history/" + correction["id"].get<std::string>() + "/undo").status, 200);
  s = a.settings();
  EXPECT_EQ(s["learnedFacts"][0]["text"], "Deliveries reach 10 km");
  // The undo brings back the analysis's text and its pending status.
  EXPECT_EQ(s["learnedFacts"][0]["status"], "pending");
  EXPECT_EQ(s["history"][1]["undone"], 1);
}
