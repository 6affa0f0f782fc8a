// Projects and ideas: records, revisions, validation, notes, history and undo,
// comment threads, settings and the stored API key, against the real server.
#include "support/workspace.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>

using namespace hmtest;

namespace {
// Builds an item body that passes validation: no owner or due date, "active" status, and an empty
// question. Tests change single fields from here.
json note(const std::string& text, const std::string& kind = "progress") {
  return json{{"kind", kind},   {"text", text},       {"owner", nullptr},
              {"due", nullptr}, {"status", "active"}, {"question", ""}};
}

// Adds what creating an item needs. A fresh clientId makes each call a new note, since a repeated
// clientId returns the note already stored. shareToChat also posts the note to the conversation.
json newNote(const std::string& text, const std::string& kind = "progress") {
  json n = note(text, kind);
  n["shareToChat"] = true;
  n["clientId"] = newUuid();
  return n;
}

// The stage field is left out when empty, and the server then uses "project". EXPECT rather than
// ASSERT lets the test go on, so the caller gets whatever body came back.
json makeProject(HttpClient& who, const std::string& name, const std::string& stage = "") {
  json body = {{"name", name}, {"goal", ""}};
  if (!stage.empty()) body["stage"] = stage;
  auto r = who.post("/api/projects", body);
  EXPECT_EQ(r.status, 201) << r.body;
  return r.json();
}

// Shallow merge: each top-level key of patch replaces the one in base, nested objects included.
// base is taken by value, so the caller's json is left unchanged.
json with(json base, const json& patch) {
  for (auto& [k, v] : patch.items()) base[k] = v;
  return base;
}

json detail(HttpClient& who, const std::string& id) { return who.get("/api/projects/" + id).json(); }

// Returns a null json when no entry has the id, so a caller can tell a missing project from a
// found one.
json findIn(const json& list, const std::string& id) {
  for (const auto& p : list)
    if (p["id"] == id) return p;
  return nullptr;
}

// The history comes with the project detail, newest entry first.
json history(HttpClient& who, const std::string& projectId) { return detail(who, projectId)["history"]; }
}  // namespace

TEST(Projects, CreateEditAndBothRecordForms) {
  Workspace w;
  HttpClient& u = *w.user;
  // Surrounding spaces in the name are trimmed on create.
  auto created = makeProject(u, "  Bakery website  ");
  const std::string id = created["id"];
  EXPECT_EQ(created["name"], "Bakery website") << "trimmed";
  EXPECT_EQ(created["stage"], "project") << "the projects view sends no stage";
  EXPECT_EQ(created["archived"], 0);
  EXPECT_TRUE(created["items"].is_array() && created["items"].empty());
  EXPECT_TRUE(created.contains("revision"));
  auto idea = makeProject(u, "Pop-up stall", "idea");
  EXPECT_EQ(idea["stage"], "idea");

  auto overview = u.get("/api/projects").json();
  ASSERT_EQ(overview["projects"].size(), 2u) << "both stages";
  auto listed = findIn(overview["projects"], id);
  // The list form carries these counters and metadata but not the items themselves.
  for (const char* key : {"id", "name", "goal", "stage", "archived", "position", "item_count", "pending_count",
                          "comment_count", "updated_at", "message_ids", "revision"})
    EXPECT_TRUE(listed.contains(key)) << key;
  EXPECT_FALSE(listed.contains("items")) << "the list form has no items";
  // The position is the newest visible status note. This project has no notes, so the position is
  // null.
  EXPECT_TRUE(listed["position"].is_null());
  EXPECT_EQ(listed["pending_count"], 0);
  EXPECT_TRUE(listed["updated_at"].is_number_integer());
  EXPECT_TRUE(overview["ai"].is_object());
  EXPECT_EQ(overview["ai"]["configured"], false);

  // Archiving answers with the integer flag and a new revision; the old revision is refused after.
  const json revision = created["revision"];
  // Each change must carry the revision it was based on. The reply carries the next revision, and
  // archived comes back as the integer 1, not true.
  auto archived =
      u.patch("/api/projects/" + id,
              json{{"name", "Bakery site"}, {"goal", "Orders online"}, {"revision", revision}, {"archived", true}});
  ASSERT_EQ(archived.status, 200) << archived.body;
  EXPECT_EQ(archived.json()["archived"], 1);
  EXPECT_EQ(archived.json()["goal"], "Orders online");
  EXPECT_NE(archived.json()["revision"], revision);
  // Sending the first revision again is refused with 409 and the exact message shown. The name set
  // by the earlier change stays.
  auto stale =
      u.patch("/api/projects/" + id, json{{"name", "Lost"}, {"goal", ""}, {"revision", revision}, {"archived", false}});
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.error(), "This changed meanwhile. Reload and try again.");
  auto now = detail(u, id);
  EXPECT_EQ(now["name"], "Bakery site") << "a refused change changes nothing";
  EXPECT_EQ(now["archived"], 1) << "archived projects are still served";
  EXPECT_EQ(findIn(u.get("/api/projects").json()["projects"], id)["archived"], 1);

  // Moving an idea to Projects and back.
  auto moved = u.post("/api/projects/" + idea["id"].get<std::string>() + "/stage",
                      json{{"stage", "project"}, {"revision", idea["revision"]}});
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(detail(u, idea["id"])["stage"], "project");
  // Moving the idea back with its original revision fails with 409, because the move above
  // produced a newer one.
  EXPECT_EQ(u.post("/api/projects/" + idea["id"].get<std::string>() + "/stage",
                   json{{"stage", "idea"}, {"revision", idea["revision"]}})
                .status,
            409);
}

// Each bad request gets its own status and an error message, and none of them is stored. A client
// without a session gets 401 on every project route.
TEST(Projects, RefusesBadInputUnknownIdsAndStrangers) {
  Workspace w;
  HttpClient& u = *w.user;
  auto p = makeProject(u, "Van");
  const std::string id = p["id"];
  const json rev = p["revision"];
  auto item = u.post("/api/projects/" + id + "/items", newNote("Bought tyres")).json();
  const std::string itemPath = "/api/project-items/" + item["id"].get<std::string>();
  // Starts from a valid new note (with a fresh clientId) and overrides the given fields, so that
  // each case breaks exactly one rule.
  auto withNote = [&](json patch) {
    json n = newNote("x");
    for (auto& [k, v] : patch.items()) n[k] = v;
    return n;
  };
  struct Case {
    std::string method, path;
    json body;
    int status;
  };
  // Names of 121 characters, texts of 2001, owners and due dates of 121, and questions of 601 are
  // all refused with 400. So are unknown kinds, statuses and stages, blank text, and a clientId
  // that is not a UUID. A stale item revision such as 999 gets 409, and an unknown id gets 404.
  const Case cases[] = {
      {"POST", "/api/projects", {{"name", "  "}, {"goal", ""}}, 400},
      {"POST", "/api/projects", {{"name", std::string(121, 'n')}, {"goal", ""}}, 400},
      {"POST", "/api/projects", {{"name", "ok"}, {"stage", "someday"}}, 400},
      {"PATCH", "/api/projects/" + id, {{"name", "ok"}, {"goal", ""}}, 400},  // no revision
      {"PATCH", "/api/projects/" + id, {{"name", "ok"}, {"revision", rev}, {"archived", "yes"}}, 400},
      {"POST", "/api/projects/" + id + "/stage", {{"stage", "later"}, {"revision", rev}}, 400},
      {"POST", "/api/projects/" + id + "/items", withNote({{"kind", "note"}}), 400},
      {"POST", "/api/projects/" + id + "/items", withNote({{"status", "maybe"}}), 400},
      {"POST", "/api/projects/" + id + "/items", withNote({{"text", " "}}), 400},
      {"POST", "/api/projects/" + id + "/items", withNote({{"text", std::string(2001, 't')}}), 400},
      {"POST", "/api/projects/" + id + "/items", withNote({{"owner", std::string(121, 'o')}}), 400},
      {"POST", "/api/projects/" + id + "/items", withNote({{"due", std::string(121, 'd')}}), 400},
      {"POST", "/api/projects/" + id + "/items", withNote({{"status", "pending"}, {"question", std::string(601, 'q')}}),
       400},
      {"POST", "/api/projects/" + id + "/items", withNote({{"clientId", "twelve"}}), 400},
      {"PATCH", itemPath, {{"status", "done"}, {"revision", item["revision"]}, {"question", ""}}, 400},
      {"PATCH", itemPath, with(note("moved"), {{"revision", item["revision"]}, {"projectId", "nope"}}), 400},
      {"PATCH", itemPath, {{"status", "dismissed"}, {"revision", 999}, {"question", ""}}, 409},
      {"GET", "/api/projects/nope", nullptr, 404},
      {"PATCH", "/api/projects/nope", {{"name", "x"}, {"revision", 1}}, 404},
      {"POST", "/api/projects/nope/items", newNote("x"), 404},
      {"POST", "/api/projects/nope/stage", {{"stage", "idea"}, {"revision", 1}}, 404},
      {"GET", "/api/projects/nope/comments", nullptr, 404},
      {"POST", "/api/projects/nope/comments", {{"body", "hi"}, {"clientId", newUuid()}}, 404},
      {"PATCH", "/api/project-items/nope", {{"status", "active"}, {"revision", 1}}, 404},
      {"PATCH", "/api/project-business/nope", {{"status", "active"}, {"revision", 1}}, 404},
      {"POST", "/api/project-history/nope/undo", nullptr, 404},
      {"GET", "/api/projects/sources/nope", nullptr, 404},
      {"GET", "/api/projects/sources/transcript%3Anope", nullptr, 404},
  };
  for (const auto& c : cases) {
    // A null body means the request is sent with no body at all; otherwise the JSON is sent as
    // text.
    auto r = u.request(c.method, c.path, c.body.is_null() ? std::optional<std::string>() : c.body.dump());
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body.dump().substr(0, 100) << " -> "
                                  << r.body;
    // Every refusal, whatever its status, carries a non-empty error message.
    EXPECT_FALSE(r.error().empty()) << c.path;
  }
  // Only the one note made before the cases exists, and it is still "active".
  EXPECT_EQ(detail(u, id)["items"].size(), 1u) << "nothing refused was stored";
  EXPECT_EQ(detail(u, id)["items"][0]["status"], "active");

  // A new client on the same port has no session. Each route, even a GET, is sent the body "{}"
  // and must answer 401.
  HttpClient stranger(w.server->port());
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/api/projects"},
                                                        {"POST", "/api/projects"},
                                                        {"GET", "/api/projects/" + id},
                                                        {"PATCH", "/api/projects/" + id},
                                                        {"POST", "/api/projects/" + id + "/items"},
                                                        {"PATCH", itemPath},
                                                        {"GET", "/api/projects/" + id + "/comments"},
                                                        {"GET", "/api/projects/settings"},
                                                        {"PUT", "/api/projects/settings"},
                                                        {"POST", "/api/projects/sync"},
                                                        {"GET", "/api/projects/sources/x"},
                                                        {"POST", "/api/project-history/x/undo"}})
    EXPECT_EQ(stranger.request(method, path, std::string("{}")).status, 401) << method << " " << path;
}

// Sending the same note body twice, before and after a restart, returns the one stored note and
// shares it to chat once. The partner using the same clientId makes a separate note.
TEST(Projects, NotesAreIdempotentAndSharedOnceInTheStagesConversation) {
  Workspace w;
  // The partner's socket is opened before the note is made, so its message.created event is not
  // missed.
  auto ws = w.connect(*w.partner);
  auto idea = makeProject(*w.user, "Cargo bike", "idea");
  const std::string id = idea["id"];
  json body = newNote("Ask the shop about a test ride", "idea");
  auto first = w.user->post("/api/projects/" + id + "/items", body);
  ASSERT_EQ(first.status, 201) << first.body;
  auto created = ws->nextOfType("message.created");
  ASSERT_TRUE(created) << "the partner sees the shared note";
  EXPECT_EQ((*created)["message"]["project_id"], id);
  // The repeated clientId gets 200 rather than 201, and the id of the note already stored.
  auto again = w.user->post("/api/projects/" + id + "/items", body);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.json()["id"], first.json()["id"]);
  // The same clientId still finds the first note after a restart, so the check does not rely on
  // memory alone.
  w.restart();
  auto afterRestart = w.user->post("/api/projects/" + id + "/items", body);
  EXPECT_EQ(afterRestart.json()["id"], first.json()["id"]);
  // The partner's own note with the same client id is a note of its own.
  EXPECT_EQ(w.partner->post("/api/projects/" + id + "/items", body).status, 201);

  // Idea-stage notes go to the "ideas" channel. The user's first note and the partner's note make
  // two messages, and the repeats make none.
  auto ideas = w.user->get("/api/channels/ideas/messages").json();
  ASSERT_EQ(ideas.size(), 2u) << "one message per new note, none for the repeats";
  EXPECT_EQ(ideas[0]["project_id"], id);
  EXPECT_EQ(ideas[0]["project_name"], "Cargo bike");
  EXPECT_EQ(ideas[0]["project_stage"], "idea");
  EXPECT_NE(ideas[0]["body"].get<std::string>().find("Ask the shop about a test ride"), std::string::npos);
  EXPECT_EQ(w.user->get("/api/channels/projects/messages").json().size(), 0u);

  auto item = detail(*w.user, id)["items"][0];
  // The first item is the user's own shared note, which comes back locked, with no sources, an
  // empty question and no owner.
  EXPECT_EQ(item["locked"], 1) << "a partner's own note is protected";
  EXPECT_EQ(item["source_changed"], false);
  EXPECT_TRUE(item["sources"].is_array() && item["sources"].empty());
  EXPECT_EQ(item["question"], "");
  EXPECT_TRUE(item["owner"].is_null());
}

// Status notes set the project's position. Dismissing hides a note from the position and the
// counts. A correction with projectId moves a note, locks it, and records the move in both
// histories.
TEST(Projects, CorrectionsLockMoveAndShowThePosition) {
  Workspace w;
  HttpClient& u = *w.user;
  const std::string a = makeProject(u, "Shop")["id"], b = makeProject(u, "Stall")["id"];
  // The notes are not shared to chat, and each gets a fresh clientId so none is taken for a
  // repeat.
  auto add = [&](const std::string& project, json n) {
    n["shareToChat"] = false;
    n["clientId"] = newUuid();
    auto r = u.post("/api/projects/" + project + "/items", n);
    EXPECT_EQ(r.status, 201) << r.body;
    return r.json();
  };
  add(a, note("Planning the layout", "status"));
  auto newest = add(a, note("Shelves are up", "status"));
  auto pending =
      add(a, with(note("Paint colour?", "question"), {{"status", "pending"}, {"question", "Which colour?"}}));
  auto listed = findIn(u.get("/api/projects").json()["projects"], a);
  // The two status notes are newest last, so "Shelves are up" is the position. The pending
  // question counts in item_count and in pending_count.
  EXPECT_EQ(listed["position"], "Shelves are up") << "the newest visible status note";
  EXPECT_EQ(listed["item_count"], 3);
  EXPECT_EQ(listed["pending_count"], 1);

  // Dismissing the newest status note brings the older one back as the position.
  auto dismissed = u.patch("/api/project-items/" + newest["id"].get<std::string>(),
                           json{{"revision", newest["revision"]}, {"status", "dismissed"}, {"question", ""}});
  ASSERT_EQ(dismissed.status, 200) << dismissed.body;
  listed = findIn(u.get("/api/projects").json()["projects"], a);
  EXPECT_EQ(listed["position"], "Planning the layout");
  // Dismissing does not delete the note, but it drops out of item_count (3 to 2) and the older
  // status note becomes the position.
  EXPECT_EQ(listed["item_count"], 2) << "dismissed notes are not counted";

  // Confirming clears the question; a correction with "projectId" moves the note.
  auto confirmed = u.patch("/api/project-items/" + pending["id"].get<std::string>(),
                           json{{"revision", pending["revision"]}, {"status", "active"}, {"question", ""}});
  // Setting the status back to "active" with an empty question confirms the pending note, and its
  // question comes back cleared.
  ASSERT_EQ(confirmed.status, 200);
  EXPECT_EQ(confirmed.json()["question"], "");
  json correction = note("Paint it green", "decision");
  // The correction must carry the revision from the confirmation, because the confirmation bumped
  // it.
  correction["revision"] = confirmed.json()["revision"];
  correction["projectId"] = b;
  auto corrected = u.patch("/api/project-items/" + pending["id"].get<std::string>(), correction);
  ASSERT_EQ(corrected.status, 200) << corrected.body;
  // The moved note comes back locked, in project b, with its kind now "decision". Project a then
  // has no pending notes left.
  EXPECT_EQ(corrected.json()["locked"], 1);
  EXPECT_EQ(corrected.json()["project_id"], b);
  EXPECT_EQ(corrected.json()["kind"], "decision");
  EXPECT_EQ(detail(u, b)["items"].size(), 1u);
  EXPECT_EQ(findIn(u.get("/api/projects").json()["projects"], a)["pending_count"], 0);
  // The move shows in both projects' history.
  EXPECT_EQ(history(u, a)[0]["reason"], history(u, b)[0]["reason"]);
}

// Only the newest change to a note can be undone. Undoing records a change of its own, after which
// the next older change becomes undoable. Undoing a note's creation dismisses it. A project's
// creation can be undone only while it has no notes.
TEST(Projects, UndoRestoresInOrderAndRefusesOutOfOrder) {
  Workspace w;
  HttpClient& u = *w.user;
  const std::string id = makeProject(u, "Garden")["id"];
  auto item = u.post("/api/projects/" + id + "/items", newNote("Plant beans")).json();
  const std::string path = "/api/project-items/" + item["id"].get<std::string>();
  json first = note("Plant peas");
  first["revision"] = item["revision"];
  auto v2 = u.patch(path, first).json();
  json second = note("Plant peas and beans");
  second["revision"] = v2["revision"];
  // After two edits the history holds, newest first: the second edit, the first edit, the note's
  // creation and the project's creation, which is why there are at least four entries.
  u.patch(path, second);

  auto h = history(u, id);  // newest first
  ASSERT_GE(h.size(), 4u);
  EXPECT_EQ(h[0]["before"]["text"], "Plant peas");
  EXPECT_EQ(h[0]["after"]["text"], "Plant peas and beans");
  EXPECT_EQ(h[0]["can_undo"], true);
  // The first edit has a later change on top of it, so it cannot be undone yet.
  EXPECT_EQ(h[1]["can_undo"], false) << "a later change stands";
  EXPECT_EQ(h[0]["actor_name"], "Test user");
  EXPECT_EQ(h[0]["actor_id"], u.get("/api/me").json()["user"]["id"]) << "the actor is told by id, not only by name";
  auto refused = u.postEmpty("/api/project-history/" + h[1]["id"].get<std::string>() + "/undo");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(detail(u, id)["items"][0]["text"], "Plant peas and beans") << "a refused undo changes nothing";

  ASSERT_EQ(u.postEmpty("/api/project-history/" + h[0]["id"].get<std::string>() + "/undo").status, 200);
  EXPECT_EQ(detail(u, id)["items"][0]["text"], "Plant peas");
  // An entry that has been undone cannot be undone again.
  EXPECT_EQ(u.postEmpty("/api/project-history/" + h[0]["id"].get<std::string>() + "/undo").status, 409) << "twice";
  h = history(u, id);
  // rfind with position 0 tests only for a prefix, so the reason must start with "Undid".
  EXPECT_EQ(h[0]["reason"].get<std::string>().rfind("Undid", 0), 0u) << "undo is a change of its own";
  EXPECT_EQ(h[0]["can_undo"], false);
  // After the undo, index 0 is the undo itself and cannot be undone, index 1 is the undone edit,
  // and index 2 is the first edit, which can now be undone.
  EXPECT_EQ(h[1]["undone"], 1);
  EXPECT_EQ(h[2]["can_undo"], true) << "the earlier change is next in line";
  ASSERT_EQ(u.postEmpty("/api/project-history/" + h[2]["id"].get<std::string>() + "/undo").status, 200);
  EXPECT_EQ(detail(u, id)["items"][0]["text"], "Plant beans");

  // Undoing the creation removes the note from every view.
  h = history(u, id);
  // An item's creation has no "before", and its "after" holds a kind. The history is newest first,
  // so the last match is the oldest such entry.
  json creation;
  for (const auto& e : h)
    if (e["before"].is_null() && e["after"].contains("kind")) creation = e;
  ASSERT_EQ(creation["can_undo"], true);
  ASSERT_EQ(u.postEmpty("/api/project-history/" + creation["id"].get<std::string>() + "/undo").status, 200);
  // Undoing the creation dismisses the note rather than deleting it, so it is still listed but no
  // longer counted.
  EXPECT_EQ(detail(u, id)["items"][0]["status"], "dismissed");
  EXPECT_EQ(detail(u, id)["item_count"], 0);

  // A project with notes cannot lose its creation; an empty one can.
  json projectCreation = history(u, id).back();
  EXPECT_EQ(projectCreation["can_undo"], false);
  const std::string empty = makeProject(u, "Nothing yet")["id"];
  // A new empty project has one history entry, its creation. Undoing it removes the project, and
  // the next GET gets 404.
  ASSERT_EQ(u.postEmpty("/api/project-history/" + history(u, empty)[0]["id"].get<std::string>() + "/undo").status, 200);
  EXPECT_EQ(u.get("/api/projects/" + empty).status, 404);
}

// The same clientId gives back the same comment across a restart. A thread of 101 comments pages
// 100 at a time, oldest first within a page. The project's comment count and the general
// conversation include them.
TEST(Projects, CommentThreadsPageAndCount) {
  Workspace w;
  auto project = makeProject(*w.user, "Roof");
  const std::string id = project["id"];
  const std::string path = "/api/projects/" + id + "/comments";
  const std::string clientId = newUuid();
  auto first = w.user->post(path, json{{"body", "comment 0"}, {"clientId", clientId}});
  ASSERT_EQ(first.status, 201) << first.body;
  EXPECT_EQ(first.json()["project_id"], id);
  EXPECT_EQ(first.json()["channel_id"], "projects");
  EXPECT_EQ(first.json()["project_name"], "Roof");
  // The comment is posted again with the same clientId after a restart, and the first comment's id
  // must come back.
  w.restart();
  EXPECT_EQ(w.user->post(path, json{{"body", "comment 0"}, {"clientId", clientId}}).json()["id"], first.json()["id"]);
  // Comments 1 to 100 are added by the partner, so with comment 0 there are 101.
  for (int i = 1; i < 101; ++i)
    ASSERT_EQ(w.partner->post(path, json{{"body", "comment " + std::to_string(i)}, {"clientId", newUuid()}}).status,
              201);
  EXPECT_EQ(w.user->post(path, json{{"body", " "}, {"clientId", newUuid()}}).status, 400);

  // The first page is the 100 newest, 1 to 100, in oldest-first order, so comment 0 falls outside
  // it.
  auto newest = w.user->get(path).json();
  ASSERT_EQ(newest.size(), 100u);
  EXPECT_EQ(newest.front()["body"], "comment 1");
  EXPECT_EQ(newest.back()["body"], "comment 100") << "oldest first";
  // created_at of the oldest comment on the page, sent as "before", gives the single older
  // comment.
  auto older = w.user->get(path + "?before=" + newest.front()["created_at"].dump()).json();
  ASSERT_EQ(older.size(), 1u);
  EXPECT_EQ(older[0]["body"], "comment 0");
  EXPECT_EQ(findIn(w.user->get("/api/projects").json()["projects"], id)["comment_count"], 101);
  EXPECT_EQ(w.user->get("/api/channels/general/messages").json().back()["body"], "comment 100")
      << "comments are part of the whole conversation";
}

TEST(Projects, ChangesReachBothPartnersAsProjectsUpdated) {
  Workspace w;
  auto mine = w.connect(*w.user);
  auto theirs = w.connect(*w.partner);
  auto project = makeProject(*w.user, "Boat");
  // Creating the project, adding a note and undoing the note's creation must each send
  // "projects.updated" to both partners' sockets.
  for (auto* socket : {mine.get(), theirs.get()}) EXPECT_TRUE(socket->nextOfType("projects.updated"));
  w.partner->post("/api/projects/" + project["id"].get<std::string>() + "/items", newNote("Sanded the hull"));
  for (auto* socket : {mine.get(), theirs.get()}) EXPECT_TRUE(socket->nextOfType("projects.updated"));
  auto h = history(*w.user, project["id"]);
  w.user->postEmpty("/api/project-history/" + h[0]["id"].get<std::string>() + "/undo");
  for (auto* socket : {mine.get(), theirs.get()}) EXPECT_TRUE(socket->nextOfType("projects.updated"));
}

// Each invalid field is refused and nothing is saved. A valid key is trimmed and stored, and it
// never appears in responses, in any file in the workspace folder or in the log. Only a separate
// key file with mode 0600 is kept for it. The key survives a restart, and forgetKey removes it.
TEST(Settings, ValidatesAndKeepsTheKeySecret) {
  Workspace w;
  HttpClient& u = *w.user;
  auto s = u.get("/api/projects/settings").json();
  EXPECT_EQ(s["enabled"], true);
  EXPECT_TRUE(s["model"].is_string() && !s["model"].get<std::string>().empty());
  EXPECT_EQ(s["configured"], false);
  EXPECT_EQ(s["keyFromEnvironment"], false);
  for (const char* key : {"business", "equipment", "inventory", "capabilities", "responsibilities"})
    EXPECT_EQ(s["context"][key], "") << key;
  EXPECT_TRUE(s["learnedFacts"].is_array());
  EXPECT_TRUE(s["history"].is_array());

  // Builds a valid settings body from the current revision, and the patch replaces top-level keys.
  // A patched "context" therefore replaces the whole context object.
  auto body = [&](json patch) {
    json b = {{"revision", s["revision"]},
              {"enabled", true},
              {"model", "local-model"},
              {"dailyLimit", 20},
              {"excludedChannels", json::array({"ideas"})},
              {"context",
               {{"business", "We bake bread."},
                {"equipment", ""},
                {"inventory", ""},
                {"capabilities", ""},
                {"responsibilities", ""}}},
              {"forgetKey", false}};
    for (auto& [k, v] : patch.items()) b[k] = v;
    return b;
  };
  struct Case {
    json patch;
    int status;
  };
  // The refused values include a model of 101 characters, daily limits of 0 and 501 or given as
  // text, an unknown channel, a business context of 4001 characters, an unknown context key, an
  // enabled flag given as text, and a key of 513 characters. A wrong revision gets 409 rather than
  // 400.
  const Case cases[] = {
      {{{"model", " "}}, 400},
      {{{"model", std::string(101, 'm')}}, 400},
      {{{"dailyLimit", 0}}, 400},
      {{{"dailyLimit", 501}}, 400},
      {{{"dailyLimit", "ten"}}, 400},
      {{{"excludedChannels", {"no-such-channel"}}}, 400},
      {{{"context", {{"business", std::string(4001, 'b')}}}}, 400},
      {{{"context", {{"hobbies", "sailing"}}}}, 400},
      {{{"enabled", "yes"}}, 400},
      {{{"apiKey", std::string(513, 'k')}}, 400},
      {{{"revision", 12345}}, 409},
  };
  for (const auto& c : cases) {
    auto r = u.put("/api/projects/settings", body(c.patch));
    EXPECT_EQ(r.status, c.status) << c.patch.dump().substr(0, 80) << " -> " << r.body;
  }
  EXPECT_EQ(u.get("/api/projects/settings").json()["revision"], s["revision"]) << "nothing refused was saved";

  const std::string key = "sk-test-" + newUuid();
  // The key is sent with spaces around it, and a daily limit of 500 is accepted where 501 was
  // refused.
  auto saved = u.put("/api/projects/settings", body({{"apiKey", "  " + key + "  "}, {"dailyLimit", 500}}));
  ASSERT_EQ(saved.status, 200) << saved.body;
  auto now = u.get("/api/projects/settings");
  EXPECT_EQ(now.json()["configured"], true);
  EXPECT_EQ(now.json()["model"], "local-model");
  EXPECT_EQ(now.json()["dailyLimit"], 500);
  EXPECT_EQ(now.json()["excludedChannels"], json::array({"ideas"}));
  EXPECT_EQ(now.json()["context"]["business"], "We bake bread.");
  EXPECT_EQ(u.get("/api/projects").json()["ai"]["configured"], true);
  // configured turns true, but neither the settings body nor the projects overview contains the
  // key.
  EXPECT_EQ(now.body.find(key), std::string::npos);
  EXPECT_EQ(u.get("/api/projects").body.find(key), std::string::npos);

  // A copy of the database alone does not reveal the key; its own key file is the owner's only.
  w.server->stop();
  for (const auto& entry : std::filesystem::directory_iterator(w.dir.path())) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content.find(key), std::string::npos) << entry.path();
  }
  struct stat st {};
  ASSERT_EQ(stat((w.dir.path() / "secret.key").c_str(), &st), 0);
  // Only the owner's read and write bits may be set on the key file (0600).
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& line : w.server->log()) EXPECT_EQ(line.find(key), std::string::npos) << line;
  w.restart();

  auto again = u.get("/api/projects/settings").json();
  EXPECT_EQ(again["configured"], true) << "the stored key survives a restart";
  // forgetKey with the current revision clears the stored key, and configured goes back to false.
  ASSERT_EQ(u.put("/api/projects/settings", body({{"revision", again["revision"]}, {"forgetKey", true}})).status, 200);
  EXPECT_EQ(u.get("/api/projects/settings").json()["configured"], false);
}

// A key set in OPENAI_API_KEY makes the settings report configured and keyFromEnvironment. The key
// must not appear in the settings body or in the server's log.
TEST(Settings, TheEnvironmentKeyWins) {
  Workspace w({}, {{"OPENAI_API_KEY", "sk-from-environment-1234"}});
  auto s = w.user->get("/api/projects/settings");
  EXPECT_EQ(s.json()["configured"], true);
  EXPECT_EQ(s.json()["keyFromEnvironment"], true);
  EXPECT_EQ(s.body.find("sk-from-environment"), std::string::npos);
  for (const auto& line : w.server->log()) EXPECT_EQ(line.find("sk-from-environment"), std::string::npos) << line;
}
