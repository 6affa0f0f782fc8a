// Channels, messages, paging, idempotent sends, edits, pins, read marks, search, library.
#include "support/workspace.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace hmtest;

// Each case sends one request that must fail, and the loop checks the status and that the body is
// a JSON object with a non-empty "error" text and an integer "serverTime". The cases cover an
// unknown route, a known route with the wrong method, JSON that is malformed or has the wrong
// shape, a body one byte over 1 MiB, unknown ids, and an unknown library filter.
TEST(Errors, EveryFailureIsAJsonSentence) {
  Workspace w;
  HttpClient& u = *w.user;
  struct Case {
    std::string method, target;
    std::optional<std::string> body;
    int status;
  };
  const Case cases[] = {
      {"GET", "/api/nothing-here", {}, 404},
      {"DELETE", "/api/channels", {}, 405},
      {"POST", "/api/channels", std::string("{not json"), 400},
      {"POST", "/api/channels", std::string("[1,2]"), 400},
      {"POST", "/api/channels", std::string(R"({"name": 7})"), 400},
      {"POST", "/api/channels/general/read", std::string(R"({"readAt": "soon"})"), 400},
      {"POST", "/api/channels/general/messages", std::string(std::size_t(1024 * 1024 + 1), ' '), 413},
      {"GET", "/api/channels/no-such-channel/messages", {}, 404},
      {"PATCH", "/api/messages/no-such-message", std::string(R"({"body": "x"})"), 404},
      {"POST", "/api/messages/no-such-message/pin", std::string(R"({"pinned": true})"), 404},
      {"GET", "/api/library?filter=everything", {}, 400},
      {"GET", "/api/files/no-such-file", {}, 404},
  };
  for (const auto& c : cases) {
    auto r = u.request(c.method, c.target, c.body);
    // The method, target and echoed body are streamed so that a failing case in the table can be
    // identified.
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " -> " << r.body;
    auto j = r.json();
    // ASSERT_TRUE leaves the whole test, not just this case, so the checks below never index a
    // body that is not an object.
    ASSERT_TRUE(j.is_object()) << c.target;
    EXPECT_TRUE(j["error"].is_string() && !j["error"].get<std::string>().empty()) << c.target;
    EXPECT_TRUE(j["serverTime"].is_number_integer()) << c.target;
  }
  // A JSON body of exactly 1 MiB is still read (and judged on its content).
  const std::string prefix = R"({"name":"x","description":")", suffix = "\"}";
  // The prefix is 27 characters and the suffix 2, so 1,048,576 - 29 = 1,048,547 'd's pad the
  // description and the body lands on exactly 1 MiB of valid JSON.
  const std::string big = prefix + std::string(1024 * 1024 - prefix.size() - suffix.size(), 'd') + suffix;
  ASSERT_EQ(big.size(), 1024u * 1024u);
  // The 400 comes from judging the content, not from the size limit; the case of 1 MiB + 1 spaces
  // above got 413.
  EXPECT_EQ(u.request("POST", "/api/channels", big).status, 400);
}

TEST(Chat, SendValidation) {
  Workspace w;
  HttpClient& u = *w.user;
  const std::string path = "/api/channels/general/messages";
  struct Case {
    json body;
    std::string error;
  };
  // Each invalid send must get 400 with exactly this error text. The 20,001-character body is one
  // over the limit, and the 20,000-character send below is accepted, which pins the boundary.
  const Case cases[] = {
      {{{"body", "hi"}}, "\"clientId\" must be a text."},
      {{{"body", "hi"}, {"clientId", "not-a-uuid"}}, "\"clientId\" must be a UUID."},
      {{{"body", "  \n "}, {"clientId", newUuid()}}, "Write a message or attach a file."},
      {{{"body", std::string(20'001, 'a')}, {"clientId", newUuid()}},
       "Messages can be at most 20,000 characters long."},
      {{{"body", "x"}, {"clientId", newUuid()}, {"fileId", "nope"}}, "The attached file does not exist."},
      {{{"body", "x"}, {"clientId", newUuid()}, {"replyTo", "nope"}}, "The message you replied to does not exist."},
  };
  for (const auto& c : cases) {
    auto r = u.post(path, c.body);
    // The dump is cut to 80 characters because one case carries a 20,001-character body.
    EXPECT_EQ(r.status, 400) << c.body.dump().substr(0, 80);
    EXPECT_EQ(r.error(), c.error);
  }
  auto longest = w.send(u, "general", std::string(20'000, 'a'));
  EXPECT_EQ(longest.status, 201);
  auto first = w.send(u, "ideas", "first");
  // The reply is posted to general but points at a message in ideas, so a reply may refer to a
  // message in another channel.
  auto reply = u.post(path, json{{"body", "re"}, {"clientId", newUuid()}, {"replyTo", first.json()["id"]}});
  ASSERT_EQ(reply.status, 201);
  EXPECT_EQ(reply.json()["reply_to"], first.json()["id"]);
  // general lists messages from every channel, so it holds 3: the long message, "first" from
  // ideas, and the reply. None of the rejected sends added anything.
  EXPECT_EQ(u.get("/api/channels/general/messages").json().size(), 3u);
}

TEST(Chat, SendIsIdempotentByClientIdAcrossRestarts) {
  Workspace w;
  const std::string clientId = newUuid();
  auto a = w.send(*w.user, "general", "once", clientId);
  ASSERT_EQ(a.status, 201);
  auto b = w.send(*w.user, "general", "once", clientId);
  // Repeating a clientId gives 200 instead of 201 and returns the stored message, with the same id
  // and created_at, rather than creating a second one.
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.json()["id"], a.json()["id"]);
  EXPECT_EQ(b.json()["created_at"], a.json()["created_at"]);

  // The partner may use the same client id for a message of their own.
  auto other = w.send(*w.partner, "general", "mine", clientId);
  // A clientId is only deduplicated per sender, so the partner's reuse of it creates a new
  // message.
  EXPECT_EQ(other.status, 201);
  EXPECT_NE(other.json()["id"], a.json()["id"]);

  w.restart();
  auto c = w.send(*w.user, "general", "once", clientId);
  // Deduplication relies on stored state, so it still holds after a restart.
  EXPECT_EQ(c.json()["id"], a.json()["id"]);
  // Two messages remain: the user's single "once" and the partner's "mine".
  EXPECT_EQ(w.user->get("/api/channels/general/messages").json().size(), 2u);
}

// Once a send has been answered with 201, the message must already be stored, because it is still
// listed after the server is killed instead of being stopped.
TEST(Chat, AcknowledgedMessageSurvivesKill9) {
  Workspace w;
  auto sent = w.send(*w.user, "general", "keep me");
  ASSERT_EQ(sent.status, 201);
  w.restart(/*kill=*/true);
  auto page = w.user->get("/api/channels/general/messages").json();
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0]["id"], sent.json()["id"]);
  EXPECT_EQ(page[0]["body"], "keep me");
}

TEST(Chat, PagesOfExactlyOneHundredNeverSkipOrRepeat) {
  Workspace w;
  // 201 messages sent as fast as possible: many share a millisecond of the clock.
  for (int i = 0; i < 201; ++i) ASSERT_EQ(w.send(*w.user, i % 2 ? "ideas" : "projects", std::to_string(i)).status, 201);

  // The first page holds the newest 100 messages, oldest first, so its bodies run from "101" to
  // "200".
  auto newest = w.user->get("/api/channels/general/messages").json();
  ASSERT_EQ(newest.size(), 100u);
  EXPECT_EQ(newest.front()["body"], "101");
  EXPECT_EQ(newest.back()["body"], "200") << "oldest first";
  // The cursor is the created_at of the page's oldest message, and dump() writes the integer as
  // plain digits. Each page is strictly older, so 201 messages split into pages of 100, 100 and 1.
  auto middle = w.user->get("/api/channels/general/messages?before=" + newest.front()["created_at"].dump()).json();
  ASSERT_EQ(middle.size(), 100u);
  auto last = w.user->get("/api/channels/general/messages?before=" + middle.front()["created_at"].dump()).json();
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0]["body"], "0");
  // Paging before the very oldest message gives an empty array, not an error.
  auto none = w.user->get("/api/channels/general/messages?before=" + last.front()["created_at"].dump()).json();
  EXPECT_TRUE(none.is_array() && none.empty());

  // Pages are cut at created_at, so two messages sharing a stamp at a page edge could be skipped
  // or shown twice. 201 distinct values across the three pages rule that out.
  std::set<long long> stamps;
  for (const auto& page : {newest, middle, last})
    for (const auto& m : page) stamps.insert(m["created_at"].get<long long>());
  EXPECT_EQ(stamps.size(), 201u) << "created_at is unique";

  // A channel's own route holds only its messages.
  auto ideas = w.user->get("/api/channels/ideas/messages").json();
  // ideas received the odd i from 1 to 199, which is exactly 100 messages, so its first page holds
  // all of them and the page before its oldest is empty.
  ASSERT_EQ(ideas.size(), 100u);
  for (const auto& m : ideas) EXPECT_EQ(m["channel_id"], "ideas");
  EXPECT_EQ(w.user->get("/api/channels/ideas/messages?before=" + ideas.front()["created_at"].dump()).json().size(), 0u);
  // A before value that is not a number is refused with 400.
  EXPECT_EQ(w.user->get("/api/channels/general/messages?before=soon").status, 400);
}

TEST(Chat, EditsAndPinsByTheRightPeople) {
  Workspace w;
  auto sent = w.send(*w.user, "general", "draft").json();
  const std::string path = "/api/messages/" + sent["id"].get<std::string>();

  // Only the author may edit: the partner gets 403, and a body of only whitespace gets 400.
  auto theirs = w.partner->patch(path, json{{"body", "hijack"}});
  EXPECT_EQ(theirs.status, 403);
  EXPECT_EQ(w.user->patch(path, json{{"body", " "}}).status, 400);
  auto edited = w.user->patch(path, json{{"body", "final"}});
  ASSERT_EQ(edited.status, 200);
  EXPECT_EQ(edited.json()["body"], "final");
  EXPECT_TRUE(edited.json()["edited_at"].is_number_integer());

  auto pinned = w.partner->post(path + "/pin", json{{"pinned", true}});
  ASSERT_EQ(pinned.status, 200);
  // The pinned flag comes back as the integer 1, not as true.
  EXPECT_EQ(pinned.json()["pinned"], 1);
  EXPECT_EQ(w.user->get("/api/library?filter=pinned").json().size(), 1u);
  // pinned must be a boolean, so "yes" is refused.
  EXPECT_EQ(w.user->post(path + "/pin", json{{"pinned", "yes"}}).status, 400);
  // The user unpins a message the partner pinned, so either person may change the pin.
  w.user->post(path + "/pin", json{{"pinned", false}});
  EXPECT_EQ(w.user->get("/api/library?filter=pinned").json().size(), 0u);
  EXPECT_EQ(w.user->get("/api/library?filter=calls").json().size(), 0u);
}

TEST(Chat, UnreadCountsAndReadMarksPerPerson) {
  Workspace w;
  w.send(*w.partner, "ideas", "one");
  w.send(*w.partner, "general", "two");
  // The partner sends one message to each of the three channels and the user sends one to ideas.
  // last is the newest of the partner's messages.
  auto last = w.send(*w.partner, "projects", "three").json();
  w.send(*w.user, "ideas", "mine");

  auto unread = [&](HttpClient& who) {
    std::map<std::string, long> out;
    // The lambda maps each channel id to its "unread" count from the channel list.
    for (const auto& c : who.get("/api/channels").json()) out[c["id"]] = c["unread"];
    return out;
  };
  auto before = unread(*w.user);
  // ideas counts 1 because the user's own "mine" is not unread for them.
  EXPECT_EQ(before["ideas"], 1);
  EXPECT_EQ(before["projects"], 1);
  EXPECT_EQ(before["general"], 3) << "general counts the partner's messages of every channel once";
  // For the partner, general counts only the user's "mine".
  EXPECT_EQ(unread(*w.partner)["general"], 1);

  const long long t = last["created_at"];
  ASSERT_EQ(w.user->post("/api/channels/ideas/read", json{{"readAt", t}}).status, 200);
  // Marking ideas read clears only ideas, and general still counts 3.
  EXPECT_EQ(unread(*w.user)["ideas"], 0);
  EXPECT_EQ(unread(*w.user)["general"], 3);

  // Reading general reads everything; marks never move back.
  w.user->post("/api/channels/general/read", json{{"readAt", t}});
  for (auto& [id, n] : unread(*w.user)) EXPECT_EQ(n, 0) << id;
  // readAt 1 is earlier than t, so the stored mark stays at t, as checked in /api/reads below.
  w.user->post("/api/channels/ideas/read", json{{"readAt", 1}});
  bool found = false;
  for (const auto& r : w.user->get("/api/reads").json()) {
    if (r["user_id"] == w.userId && r["channel_id"] == "ideas") {
      EXPECT_EQ(r["read_at"], t);
      found = true;
    }
  }
  EXPECT_TRUE(found);
  // Marking an unknown channel read gives 404.
  EXPECT_EQ(w.user->post("/api/channels/nope/read", json{{"readAt", t}}).status, 404);
}

TEST(Chat, ChannelCreation) {
  Workspace w;
  struct Case {
    std::string name;
    int status;
  };
  const Case cases[] = {
      {"trips-2027", 201},         {"trips-2027", 409},        {"", 400}, {"Trips", 400}, {"a b", 400},
      {std::string(41, 'a'), 400}, {std::string(40, 'a'), 201}};
  for (const auto& c : cases) {
    auto r = w.user->post("/api/channels", json{{"name", c.name}, {"description", "Where we go"}});
    EXPECT_EQ(r.status, c.status) << c.name << " " << r.body;
  }
  auto list = w.partner->get("/api/channels").json();
  // Five channels: the three existing ones plus the two created. The first created channel sits at
  // index 3, so the list is not sorted by name, since the 40-'a' name would sort first.
  ASSERT_EQ(list.size(), 5u) << list.dump();
  EXPECT_EQ(list[3]["name"], "trips-2027");
  EXPECT_EQ(list[3]["description"], "Where we go");
  // The channel's id from the list, not its name, is what a send addresses.
  EXPECT_EQ(w.send(*w.partner, list[3]["id"], "packed").status, 201);
}

TEST(Search, WordsPrefixesFileNamesAndHostileQueries) {
  Workspace w;
  w.send(*w.user, "general", "The picnic is on Saturday");
  w.send(*w.partner, "ideas", "Another picnic idea: the lake");
  w.send(*w.user, "projects", "Café opening plans");
  auto file = w.user->upload("/api/files", "lake-map.pdf", "%PDF-1.4").json();
  // This message has a file and no body.
  w.user->post("/api/channels/general/messages", json{{"clientId", newUuid()}, {"fileId", file["id"]}});

  auto search = [&](const std::string& encoded) { return w.user->get("/api/search?q=" + encoded).json(); };
  auto picnic = search("picnic");
  ASSERT_EQ(picnic.size(), 2u);
  // The partner's message in ideas was sent after the one in general, so it comes first.
  EXPECT_EQ(picnic[0]["body"], "Another picnic idea: the lake") << "newest first";
  EXPECT_EQ(search("pic").size(), 2u) << "the last word matches as a prefix";
  // '+' decodes to a space, and both words must match, so only the Saturday message is found.
  EXPECT_EQ(search("picnic+saturday").size(), 1u);
  EXPECT_EQ(search("cafe").size(), 1u) << "accents do not matter";
  // One match is the body "the lake", the other is the file message through "lake-map.pdf".
  EXPECT_EQ(search("lake").size(), 2u) << "file names are searched too";
  EXPECT_EQ(search("").size(), 0u);
  // %00 decodes to NUL, which splits the query into "picnic" and "saturday" and gives the same
  // result as the two-word search.
  EXPECT_EQ(search("picnic%00saturday").size(), 1u) << "a control character separates words";
  // Quotes, a wildcard, operator syntax, an SQL-like fragment, a curly quote and control bytes
  // must each come back as 200 with an array, whatever they match.
  for (const char* hostile : {"%22", "picnic%22+OR+%22", "*", "NEAR(a+b)", "a%27%3B+DROP+TABLE+messages%3B",
                              "%E2%80%9C", "a%00b", "%00", "%01%7F%1B"}) {
    auto r = w.user->get(std::string("/api/search?q=") + hostile);
    EXPECT_EQ(r.status, 200) << hostile << " " << r.body;
    EXPECT_TRUE(r.json().is_array()) << hostile;
  }
  EXPECT_EQ(search("picnic").size(), 2u);

  // An edit is searchable under its new words only.
  w.user->patch("/api/messages/" + picnic[1]["id"].get<std::string>(), json{{"body", "Barbecue on Saturday"}});
  EXPECT_EQ(search("picnic").size(), 1u);
  EXPECT_EQ(search("barbecue").size(), 1u);
}
