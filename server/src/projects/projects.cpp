/*
 * Serves the HTTP endpoints for projects, their notes (items), comments, stage moves and sources.
 * Rows are read into JSON snapshots whose keys mirror the columns, and those snapshots are both
 * what clients receive and the before/after of history entries. A writing endpoint authenticates,
 * loads the current snapshot, validates the body, and for edits compares the client's revision. It
 * then writes through createProject, createItem or change inside one transaction, records history
 * via writeHistory, commits, and broadcasts projects.updated. Each change sets the revision to the
 * earlier one plus one.
 */
#include "projects/projects.hpp"

#include "accounts/accounts.hpp"
#include "chat/chat.hpp"
#include "common/util.hpp"
#include "realtime/hub.hpp"
#include "store/db.hpp"

#include <unordered_map>

namespace hm {

namespace projects_detail {
// The counts 8 and 5 passed to known must match these arrays, as must the wording of the error
// sentences that list them.
const char* const kKinds[8] = {"status",  "decision", "commitment", "progress",
                               "blocker", "question", "idea",       "suggestion"};
const char* const kStatuses[5] = {"active", "completed", "superseded", "pending", "dismissed"};

bool known(const char* const* list, std::size_t n, const std::string& value) {
  for (std::size_t i = 0; i < n; ++i)
    if (value == list[i]) return true;
  return false;
}

// A missing key gives 0; std::stoll throws on text that is not a number.
std::int64_t metaInt(Db& db, const char* key) {
  auto v = db.meta(key);
  return v ? std::stoll(*v) : 0;
}

// Dismissed and superseded notes drop out of counts and the position; list's SQL uses the same
// pair in NOT IN.
bool visibleStatus(const std::string& status) { return status != "dismissed" && status != "superseded"; }

// The comparison is between JSON values, so a revision sent as the string "3" does not equal the
// stored number 3 and gives 409.
void checkRevision(const json& body, const json& current) {
  auto it = body.find("revision");
  if (it == body.end()) throw HttpError(400, "Send the \"revision\" you last loaded with every change.");
  if (*it != current) throw HttpError(409, "This changed meanwhile. Reload and try again.");
}

// Absent or null is an error only when required, and otherwise gives an empty string. The text is
// trimmed before it is measured in characters, so "  hi  " becomes "hi" with length 2, and a
// required field of only spaces is refused. A negative length from utf8Length is refused too.
std::string boundedText(const json& body, const char* key, long max, const char* sentence, bool required) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) {
    if (required) throw HttpError(400, sentence);
    return {};
  }
  if (!it->is_string()) throw HttpError(400, sentence);
  std::string value = trim(it->get<std::string>());
  const long length = utf8Length(value);
  if (length < 0 || length > max || (required && length == 0)) throw HttpError(400, sentence);
  return value;
}
}  // namespace projects_detail

using namespace projects_detail;

namespace {
constexpr const char* kNoProject = "This project does not exist.";
constexpr const char* kNoItem = "This note does not exist.";
constexpr const char* kNameRule = "Give the project a name of 1 to 120 characters.";
constexpr const char* kGoalRule = "Keep the goal under 2,000 characters.";
constexpr const char* kStageRule = "The stage is \"project\" or \"idea\".";

// These orders match the indices projectFrom (0 to 7) and itemFrom (0 to 12) read.
#define PROJECT_COLUMNS "id, name, goal, stage, archived, created_at, updated_at, revision "
#define ITEM_COLUMNS \
  "id, project_id, kind, text, status, owner, due, question, sources, locked, created_at, updated_at, revision "

json projectFrom(Stmt& s) {
  return json{{"id", s.text(0)},
              {"name", s.text(1)},
              {"goal", s.text(2)},
              {"stage", s.text(3)},
              {"archived", s.integer(4)},
              {"created_at", s.integer(5)},
              {"updated_at", s.integer(6)},
              {"revision", s.integer(7)}};
}

// A missing stage defaults to "project", so edit and stage check for the key themselves before
// calling this.
std::string stageOf(const json& body) {
  const std::string stage = optionalString(body, "stage").value_or("project");
  if (stage != "project" && stage != "idea") throw HttpError(400, kStageRule);
  return stage;
}

// The fields of a note body, checked: kind, text, owner, due, status, question.
json noteFields(const json& body) {
  // kind has no default and so is required, while status defaults to "active". An empty owner or
  // due becomes null. The question is kept only for pending, so status "active" with question
  // "When?" stores "".
  json f;
  const std::string kind = optionalString(body, "kind").value_or("");
  if (!known(kKinds, 8, kind))
    throw HttpError(400,
                    "The note type must be status, decision, commitment, progress, blocker, question, idea or "
                    "suggestion.");
  const std::string status = optionalString(body, "status").value_or("active");
  if (!known(kStatuses, 5, status))
    throw HttpError(400, "The state must be active, completed, superseded, pending or dismissed.");
  f["kind"] = kind;
  f["text"] = boundedText(body, "text", 2000, "Write the note in 1 to 2,000 characters.", true);
  for (const char* key : {"owner", "due"}) {
    const std::string v = boundedText(body, key, 120, "Keep the owner and the due text under 120 characters.", false);
    f[key] = v.empty() ? json(nullptr) : json(v);
  }
  f["status"] = status;
  const std::string question =
      boundedText(body, "question", 600, "Keep the clarification question under 600 characters.", false);
  f["question"] = status == "pending" ? question : std::string();
  return f;
}
}  // namespace

void Projects::registerRoutes(Router& r) {
  // Fixed paths first: the router takes the first pattern that fits.
  r.add("GET", "/api/projects/settings", [this](Request& q) { return getSettings(q); });
  r.add("PUT", "/api/projects/settings", [this](Request& q) { return putSettings(q); });
  r.add("POST", "/api/projects/sync", [this](Request& q) { return sync(q); });
  r.add("GET", "/api/projects/sources/{id}", [this](Request& q) { return source(q); });
  r.add("GET", "/api/projects", [this](Request& q) { return list(q); });
  r.add("POST", "/api/projects", [this](Request& q) { return create(q); });
  r.add("GET", "/api/projects/{id}", [this](Request& q) { return detail(q); });
  r.add("PATCH", "/api/projects/{id}", [this](Request& q) { return edit(q); });
  r.add("POST", "/api/projects/{id}/stage", [this](Request& q) { return stage(q); });
  r.add("POST", "/api/projects/{id}/items", [this](Request& q) { return addItem(q); });
  r.add("GET", "/api/projects/{id}/comments", [this](Request& q) { return comments(q); });
  r.add("POST", "/api/projects/{id}/comments", [this](Request& q) { return comment(q); });
  r.add("PATCH", "/api/project-items/{id}", [this](Request& q) { return editItem(q); });
  r.add("POST", "/api/project-history/{id}/undo", [this](Request& q) { return undo(q); });
  r.add("PATCH", "/api/project-business/{id}", [this](Request& q) { return editBusiness(q); });
}

// The broadcast carries no data; clients reload what they show.
void Projects::announce() { hub_.broadcast(json{{"type", "projects.updated"}}); }

// --- snapshots ---

std::optional<json> Projects::projectSnapshot(const std::string& id) {
  // nullopt when no row has this id.
  auto s = db_.prepare("SELECT " PROJECT_COLUMNS "FROM projects WHERE id = ?1");
  s.args(id);
  if (!s.step()) return std::nullopt;
  return projectFrom(s);
}

// Sources are stored as JSON text; text that is unreadable or not an array becomes an empty array.
json Projects::itemFrom(Stmt& s) {
  json sources = json::parse(s.text(8), nullptr, false);
  if (!sources.is_array()) sources = json::array();
  return json{{"id", s.text(0)},
              {"project_id", s.text(1)},
              {"kind", s.text(2)},
              {"text", s.text(3)},
              {"status", s.text(4)},
              {"owner", s.isNull(5) ? json(nullptr) : json(s.text(5))},
              {"due", s.isNull(6) ? json(nullptr) : json(s.text(6))},
              {"question", s.text(7)},
              {"sources", std::move(sources)},
              {"locked", s.integer(9)},
              {"created_at", s.integer(10)},
              {"updated_at", s.integer(11)},
              {"revision", s.integer(12)}};
}

std::optional<json> Projects::itemSnapshot(const std::string& id) {
  auto s = db_.prepare("SELECT " ITEM_COLUMNS "FROM project_items WHERE id = ?1");
  s.args(id);
  if (!s.step()) return std::nullopt;
  return itemFrom(s);
}

// Writes every mutable column from the snapshot; get<> throws if a key is missing or of another
// type.
void Projects::saveProject(const json& p) {
  db_.prepare(
         "UPDATE projects SET name = ?2, goal = ?3, stage = ?4, archived = ?5, updated_at = ?6, revision = ?7 "
         "WHERE id = ?1")
      .args(p["id"].get<std::string>(), p["name"].get<std::string>(), p["goal"].get<std::string>(),
            p["stage"].get<std::string>(), p["archived"].get<std::int64_t>(), p["updated_at"].get<std::int64_t>(),
            p["revision"].get<std::int64_t>())
      .run();
}

// A non-string owner or due is written as NULL, and sources are stored as JSON text.
void Projects::saveItem(const json& i) {
  auto opt = [](const json& v) {
    return v.is_string() ? std::optional<std::string>(v.get<std::string>()) : std::nullopt;
  };
  db_.prepare(
         "UPDATE project_items SET project_id = ?2, kind = ?3, text = ?4, status = ?5, owner = ?6, due = ?7, "
         "question = ?8, sources = ?9, locked = ?10, updated_at = ?11, revision = ?12 WHERE id = ?1")
      .args(i["id"].get<std::string>(), i["project_id"].get<std::string>(), i["kind"].get<std::string>(),
            i["text"].get<std::string>(), i["status"].get<std::string>(), opt(i["owner"]), opt(i["due"]),
            i["question"].get<std::string>(), i["sources"].dump(), i["locked"].get<std::int64_t>(),
            i["updated_at"].get<std::int64_t>(), i["revision"].get<std::int64_t>())
      .run();
}

// Any reference whose source is gone or whose hash differs sets source_changed; a note with no
// sources gets false.
json Projects::withSourceState(json record) {
  bool changed = false;
  for (const auto& ref : record["sources"]) {
    auto now = sources_.present(ref.value("id", ""));
    // A source that is gone has changed as surely as an edited one.
    if (!now || now->hash != ref.value("hash", "")) changed = true;
  }
  record["source_changed"] = changed;
  return record;
}

void Projects::touchProject(const std::string& id, std::int64_t now) {
  // MAX keeps updated_at from moving back when a later timestamp is already stored; an unknown id
  // updates nothing.
  db_.prepare("UPDATE projects SET updated_at = MAX(updated_at, ?2) WHERE id = ?1").args(id, now).run();
}

// Idea-stage projects talk in the "ideas" channel, and all others in "projects".
std::string Projects::conversationChannel(const std::string& stage) {
  const std::string name = stage == "idea" ? "ideas" : "projects";
  auto s = db_.prepare("SELECT id FROM channels WHERE name = ?1");
  s.args(name);
  if (s.step()) return s.text(0);
  chat_.createWorkspaceChannels();
  return name;
}

// --- changes shared by every writer ---

std::string Projects::createProject(const Actor& by, const std::string& name, const std::string& goal,
                                    const std::string& stage) {
  const std::string id = randomId();
  const std::int64_t now = nowMs();
  // The INSERT sets no revision, so the stored default applies; the snapshot is read back for the
  // history. Its null before marks a creation, which undo turns into a deletion.
  db_.prepare("INSERT INTO projects(id, name, goal, stage, created_at, updated_at) VALUES(?1, ?2, ?3, ?4, ?5, ?5)")
      .args(id, name, goal, stage, now)
      .run();
  writeHistory(by, "project", id, nullptr, *projectSnapshot(id),
               stage == "idea" ? "Created the idea" : "Created the project");
  return id;
}

std::string Projects::createItem(const Actor& by, const std::string& projectId, json f, bool locked,
                                 const std::optional<std::string>& clientId, const std::string& reason) {
  const std::string id = randomId();
  const std::int64_t now = nowMs();
  auto opt = [](const json& v) {
    return v.is_string() ? std::optional<std::string>(v.get<std::string>()) : std::nullopt;
  };
  // created_by and client_id together let addItem recognise a repeated request.
  db_.prepare(
         "INSERT INTO project_items(id, project_id, kind, text, status, owner, due, question, sources, locked, "
         "created_by, client_id, created_at, updated_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
         "?13, ?13)")
      .args(id, projectId, f["kind"].get<std::string>(), f["text"].get<std::string>(), f["status"].get<std::string>(),
            opt(f["owner"]), opt(f["due"]), f.value("question", ""), f.value("sources", json::array()).dump(),
            locked ? 1 : 0, by.id, clientId, now)
      .run();
  touchProject(projectId, now);
  writeHistory(by, "item", id, nullptr, *itemSnapshot(id), reason);
  return id;
}

void Projects::change(const Actor& by, const std::string& type, const json& before, json after,
                      const std::string& reason) {
  const std::int64_t now = nowMs();
  // The revision is derived from before, so the history's after holds the new value; for example,
  // revision 4 is saved as 5.
  after["revision"] = before["revision"].get<std::int64_t>() + 1;
  after["updated_at"] = now;
  if (type == "project") {
    saveProject(after);
  } else if (type == "item") {
    saveItem(after);
    touchProject(after["project_id"], now);
    // A note moved between projects touches both, so each moves up the list.
    if (before["project_id"] != after["project_id"]) touchProject(before["project_id"], now);
  } else {
    saveBusiness(after);
  }
  writeHistory(by, type, after["id"], before, after, reason);
}

// --- endpoints ---

Response Projects::list(Request& req) {
  // Projects are read in updated_at order and indexed by id. Separate aggregate queries then fill
  // counts, position and links through at(), and rows naming a project not in the list are
  // skipped.
  accounts_.authenticate(req);
  json projects = json::array();
  std::unordered_map<std::string, std::size_t> index;
  {
    auto s = db_.prepare("SELECT " PROJECT_COLUMNS "FROM projects ORDER BY updated_at DESC, rowid DESC");
    while (s.step()) {
      json p = projectFrom(s);
      p["position"] = nullptr;
      p["item_count"] = 0;
      p["pending_count"] = 0;
      p["comment_count"] = 0;
      p["message_ids"] = json::array();
      index.emplace(p["id"].get<std::string>(), projects.size());
      projects.push_back(std::move(p));
    }
  }
  auto at = [&](const std::string& id) -> json* {
    auto it = index.find(id);
    return it == index.end() ? nullptr : &projects[it->second];
  };
  {
    // SUM of the comparison counts pending notes among the visible ones.
    auto s = db_.prepare(
        "SELECT project_id, COUNT(*), SUM(status = 'pending') FROM project_items "
        "WHERE status NOT IN ('dismissed', 'superseded') GROUP BY project_id");
    while (s.step())
      if (json* p = at(s.text(0))) {
        (*p)["item_count"] = s.integer(1);
        (*p)["pending_count"] = s.integer(2);
      }
  }
  {
    // The newest visible status note of each project.
    auto s = db_.prepare(
        "SELECT i.project_id, i.text FROM project_items i JOIN (SELECT MAX(seq) AS seq FROM project_items "
        "WHERE kind = 'status' AND status NOT IN ('dismissed', 'superseded') GROUP BY project_id) n ON i.seq = n.seq");
    while (s.step())
      if (json* p = at(s.text(0))) (*p)["position"] = s.text(1);
  }
  {
    auto s = db_.prepare("SELECT project_id, COUNT(*) FROM messages WHERE project_id IS NOT NULL GROUP BY project_id");
    while (s.step())
      if (json* p = at(s.text(0))) (*p)["comment_count"] = s.integer(1);
  }
  {
    auto s = db_.prepare("SELECT project_id, message_id FROM project_links");
    while (s.step())
      if (json* p = at(s.text(0))) (*p)["message_ids"].push_back(s.text(1));
  }
  return Response::json(json{{"projects", std::move(projects)}, {"ai", aiStatus()}});
}

json Projects::projectDetail(const std::string& id) {
  auto project = projectSnapshot(id);
  if (!project) throw HttpError(404, kNoProject);
  json p = std::move(*project);
  json items = json::array();
  std::int64_t count = 0, pending = 0;
  p["position"] = nullptr;
  {
    // Every note is returned, hidden ones included, but only visible ones count. The last visible
    // status note by seq becomes the position, as in list.
    auto s = db_.prepare("SELECT " ITEM_COLUMNS "FROM project_items WHERE project_id = ?1 ORDER BY seq");
    s.args(id);
    while (s.step()) {
      json item = withSourceState(itemFrom(s));
      const std::string status = item["status"];
      if (visibleStatus(status)) {
        ++count;
        if (status == "pending") ++pending;
        if (item["kind"] == "status") p["position"] = item["text"];
      }
      items.push_back(std::move(item));
    }
  }
  p["item_count"] = count;
  p["pending_count"] = pending;
  {
    auto s = db_.prepare("SELECT COUNT(*) FROM messages WHERE project_id = ?1");
    s.args(id);
    s.step();
    p["comment_count"] = s.integer(0);
  }
  json links = json::array();
  {
    auto s = db_.prepare("SELECT message_id FROM project_links WHERE project_id = ?1");
    s.args(id);
    while (s.step()) links.push_back(s.text(0));
  }
  p["message_ids"] = std::move(links);
  p["items"] = std::move(items);
  p["history"] = historyOfProject(id);
  return p;
}

Response Projects::detail(Request& req) {
  accounts_.authenticate(req);
  return Response::json(projectDetail(req.params["id"]));
}

Response Projects::create(Request& req) {
  const User me = accounts_.authenticate(req);
  const json body = req.jsonBody();
  // Everything is validated before the transaction opens, so a bad body writes nothing.
  const std::string name = boundedText(body, "name", 120, kNameRule, true);
  const std::string goal = boundedText(body, "goal", 2000, kGoalRule, false);
  const std::string stage = stageOf(body);
  Transaction tx(db_);
  const std::string id = createProject(Actor{me.id, me.name}, name, goal, stage);
  tx.commit();
  announce();
  return Response::json(projectDetail(id), 201);
}

Response Projects::edit(Request& req) {
  const User me = accounts_.authenticate(req);
  auto before = projectSnapshot(req.params["id"]);
  if (!before) throw HttpError(404, kNoProject);
  const json body = req.jsonBody();
  json after = *before;
  // Name is required on every edit, even one that only archives, and an omitted goal becomes
  // empty.
  after["name"] = boundedText(body, "name", 120, kNameRule, true);
  after["goal"] = boundedText(body, "goal", 2000, kGoalRule, false);
  if (auto it = body.find("archived"); it != body.end() && !it->is_null()) {
    if (it->is_boolean()) after["archived"] = it->get<bool>() ? 1 : 0;
    else if (it->is_number_integer() && (*it == 0 || *it == 1)) after["archived"] = it->get<int>();
    else throw HttpError(400, "\"archived\" must be true or false.");
  }
  if (body.contains("stage")) after["stage"] = stageOf(body);
  // The revision is checked after validation, so a malformed body reports its own error before any
  // conflict.
  checkRevision(body, (*before)["revision"]);
  // An edit that changes nothing writes no history and returns the current detail. An archive
  // change picks the reason first; a name, goal or stage change gets "Edited the name or goal".
  if (after["name"] != (*before)["name"] || after["goal"] != (*before)["goal"] ||
      after["archived"] != (*before)["archived"] || after["stage"] != (*before)["stage"]) {
    const char* reason = after["archived"] != (*before)["archived"]
                             ? (after["archived"] == 1 ? "Archived" : "Restored from the archive")
                             : "Edited the name or goal";
    Transaction tx(db_);
    change(Actor{me.id, me.name}, "project", *before, after, reason);
    tx.commit();
    announce();
  }
  return Response::json(projectDetail(req.params["id"]));
}

Response Projects::stage(Request& req) {
  const User me = accounts_.authenticate(req);
  auto before = projectSnapshot(req.params["id"]);
  if (!before) throw HttpError(404, kNoProject);
  const json body = req.jsonBody();
  if (!body.contains("stage")) throw HttpError(400, kStageRule);
  const std::string stage = stageOf(body);
  checkRevision(body, (*before)["revision"]);
  // Sending the stage it already has writes nothing.
  if (stage != (*before)["stage"]) {
    json after = *before;
    after["stage"] = stage;
    Transaction tx(db_);
    change(Actor{me.id, me.name}, "project", *before, after, stage == "idea" ? "Moved to Ideas" : "Moved to Projects");
    tx.commit();
    announce();
  }
  return Response::json(projectDetail(req.params["id"]));
}

Response Projects::addItem(Request& req) {
  const User me = accounts_.authenticate(req);
  const std::string projectId = req.params["id"];
  auto project = projectSnapshot(projectId);
  if (!project) throw HttpError(404, kNoProject);
  const json body = req.jsonBody();
  const std::string clientId = requireUuid(body, "clientId");
  {
    // A repeat from the same user with the same clientId returns the existing note with 200, not
    // 201.
    auto s = db_.prepare("SELECT id, project_id FROM project_items WHERE created_by = ?1 AND client_id = ?2");
    s.args(me.id, clientId);
    if (s.step()) {
      // A repeat of the same request; the same id for another project is a different note.
      if (s.text(1) != projectId)
        throw HttpError(409,
                        "This client id was already used for a note in another project. Send the note with a new one.");
      return Response::json(withSourceState(*itemSnapshot(s.text(0))));
    }
  }
  json fields = noteFields(body);
  bool share = false;
  if (auto it = body.find("shareToChat"); it != body.end() && !it->is_null()) {
    if (!it->is_boolean()) throw HttpError(400, "\"shareToChat\" must be true or false.");
    share = it->get<bool>();
  }

  Transaction tx(db_);
  // A partner's own note is theirs: the analysis leaves it as written.
  const std::string id = createItem(Actor{me.id, me.name}, projectId, fields, true, clientId, "Added a note");
  std::optional<std::string> messageId;
  // The chat message is stored in the same transaction as the note, and is announced only after
  // the commit.
  if (share) {
    Chat::NewMessage m;
    m.channel = conversationChannel((*project)["stage"]);
    m.body = "Added a note: " + fields["text"].get<std::string>();
    m.projectId = projectId;
    m.kind = "project";  // made by the server: the analysis does not read it as conversation
    messageId = chat_.storeMessage(me.id, m);
  }
  tx.commit();
  if (messageId) chat_.announceMessage(*messageId);
  announce();
  return Response::json(withSourceState(*itemSnapshot(id)), 201);
}

Response Projects::editItem(Request& req) {
  const User me = accounts_.authenticate(req);
  auto before = itemSnapshot(req.params["id"]);
  if (!before) throw HttpError(404, kNoItem);
  const json body = req.jsonBody();
  json after = *before;
  std::string reason;
  // With text or kind, the full note fields are replaced, so both are required, and the note may
  // move projects. Without either, only the state changes.
  if (body.contains("text") || body.contains("kind")) {
    json f = noteFields(body);
    for (auto& [k, v] : f.items()) after[k] = v;
    if (auto target = optionalString(body, "projectId")) {
      if (!projectSnapshot(*target)) throw HttpError(400, "The project you chose does not exist.");
      after["project_id"] = *target;
    }
    after["locked"] = 1;
    reason =
        after["project_id"] != (*before)["project_id"] ? "Moved the note to another project" : "Corrected the note";
  } else {
    const std::string status = optionalString(body, "status").value_or("");
    if (!known(kStatuses, 5, status))
      throw HttpError(400, "The state must be active, completed, superseded, pending or dismissed.");
    after["status"] = status;
    after["question"] =
        status == "pending"
            ? boundedText(body, "question", 600, "Keep the clarification question under 600 characters.", false)
            : std::string();
    // Confirming, completing or dismissing is the partners' decision as much as a correction.
    after["locked"] = 1;
    // For example, status "active" on a note that was pending gives "Confirmed the note"; "active"
    // from any other state gives "Changed the state to active".
    reason = status == "dismissed"                                    ? "Dismissed the note"
             : status == "completed"                                  ? "Reported complete"
             : status == "active" && (*before)["status"] == "pending" ? "Confirmed the note"
                                                                      : "Changed the state to " + status;
  }
  checkRevision(body, (*before)["revision"]);
  Transaction tx(db_);
  change(Actor{me.id, me.name}, "item", *before, after, reason);
  tx.commit();
  announce();
  return Response::json(withSourceState(*itemSnapshot(req.params["id"])));
}

Response Projects::comments(Request& req) {
  accounts_.authenticate(req);
  const std::string id = req.params["id"];
  // Unknown projects give 404 before any comments are read.
  if (!projectSnapshot(id)) throw HttpError(404, kNoProject);
  return Response::json(chat_.projectComments(id, Chat::beforeParam(req)));
}

Response Projects::comment(Request& req) {
  const User me = accounts_.authenticate(req);
  const std::string id = req.params["id"];
  auto project = projectSnapshot(id);
  if (!project) throw HttpError(404, kNoProject);
  const json body = req.jsonBody();
  const std::string clientId = requireUuid(body, "clientId");
  // A clientId already sent by this user returns the stored message instead of a second one.
  if (auto sent = chat_.sentBefore(me.id, clientId)) return Response::json(*chat_.messageById(*sent));
  Chat::NewMessage m;
  m.channel = conversationChannel((*project)["stage"]);
  m.body = optionalString(body, "body").value_or("");
  m.clientId = clientId;
  m.fileId = optionalString(body, "fileId");
  m.replyTo = optionalString(body, "replyTo");
  m.projectId = id;
  // The message is checked before the transaction, and the project is touched inside it so it
  // rises in the list.
  chat_.checkMessage(m);
  Transaction tx(db_);
  const std::string messageId = chat_.storeMessage(me.id, m);
  touchProject(id, nowMs());
  tx.commit();
  chat_.announceMessage(messageId);
  announce();
  return Response::json(*chat_.messageById(messageId), 201);
}

Response Projects::source(Request& req) {
  accounts_.authenticate(req);
  // The id arrives percent-encoded in the path and is decoded before lookup.
  const std::string id = percentDecode(req.params["id"], false);
  auto d = sources_.detail(id);
  if (!d) throw HttpError(404, "This source does not exist any more.");
  return Response::json(*d);
}

}  // namespace hm
