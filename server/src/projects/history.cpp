// The history of every change to projects, notes and business notes, and undo.
#include "accounts/accounts.hpp"
#include "common/util.hpp"
#include "projects/projects.hpp"
#include "store/db.hpp"

namespace hm {

namespace {
#define HISTORY_COLUMNS \
  "seq, id, record_type, record_id, actor_name, created_at, reason, before, after, undone, undo_of "

constexpr const char* kNoEntry = "This change does not exist.";

json parseOrNull(const Stmt& s, int col) {
  if (s.isNull(col)) return nullptr;
  json v = json::parse(s.text(col), nullptr, false);
  return v.is_discarded() ? json(nullptr) : v;
}

std::optional<std::string> projectOf(const std::string& type, const json& snapshot) {
  if (!snapshot.is_object()) return std::nullopt;
  if (type == "project") return snapshot.value("id", "");
  if (type == "item") return snapshot.value("project_id", "");
  return std::nullopt;
}
}  // namespace

void Projects::writeHistory(const Actor& by, const std::string& type, const std::string& recordId, const json& before,
                            const json& after, const std::string& reason, const std::optional<std::string>& undoOf) {
  auto project = projectOf(type, after);
  auto earlier = projectOf(type, before);
  if (earlier == project) earlier.reset();
  db_.prepare(
         "INSERT INTO project_history(id, record_type, record_id, project_id, other_project_id, actor_id, actor_name, "
         "reason, before, after, undo_of, created_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)")
      .args(randomId(), type, recordId, project, earlier, by.id, by.name, reason,
            before.is_null() ? std::optional<std::string>() : std::optional<std::string>(before.dump()), after.dump(),
            undoOf, nowMs())
      .run();
}

bool Projects::canUndo(const std::string& type, const std::string& recordId, std::int64_t seq, bool undone, bool isUndo,
                       const json& before) {
  if (undone || isUndo) return false;
  // Undo walks back from the newest change: a later change that still stands comes first.
  auto s = db_.prepare(
      "SELECT 1 FROM project_history WHERE record_type = ?1 AND record_id = ?2 AND seq > ?3 AND undone = 0 "
      "AND undo_of IS NULL LIMIT 1");
  s.args(type, recordId, seq);
  if (s.step()) return false;
  if (type == "project" && before.is_null()) {
    // Undoing a creation removes the project, which only an empty one can lose.
    auto n = db_.prepare(
        "SELECT (SELECT COUNT(*) FROM project_items WHERE project_id = ?1) + "
        "(SELECT COUNT(*) FROM messages WHERE project_id = ?1)");
    n.args(recordId);
    n.step();
    if (n.integer(0) > 0) return false;
  }
  if (type == "item" && before.is_object()) {
    auto p = db_.prepare("SELECT 1 FROM projects WHERE id = ?1");
    p.args(before.value("project_id", ""));
    if (!p.step()) return false;
  }
  return true;
}

json Projects::historyFrom(Stmt& s) {
  json list = json::array();
  while (s.step()) {
    const std::int64_t seq = s.integer(0);
    const std::string type = s.text(2), recordId = s.text(3);
    json before = parseOrNull(s, 7);
    const bool undone = s.integer(9) == 1;
    const bool isUndo = !s.isNull(10);
    json entry = {{"id", s.text(1)},  {"actor_name", s.text(4)},    {"created_at", s.integer(5)}, {"reason", s.text(6)},
                  {"before", before}, {"after", parseOrNull(s, 8)}, {"undone", undone ? 1 : 0}};
    entry["can_undo"] = canUndo(type, recordId, seq, undone, isUndo, before);
    list.push_back(std::move(entry));
  }
  return list;
}

json Projects::historyOfProject(const std::string& projectId) {
  auto s = db_.prepare("SELECT " HISTORY_COLUMNS
                       "FROM project_history WHERE project_id = ?1 UNION "
                       "SELECT " HISTORY_COLUMNS
                       "FROM project_history WHERE other_project_id = ?1 ORDER BY seq DESC LIMIT 200");
  s.args(projectId);
  return historyFrom(s);
}

json Projects::historyOfBusiness() {
  auto s = db_.prepare("SELECT " HISTORY_COLUMNS
                       "FROM project_history WHERE record_type = 'business' ORDER BY seq DESC LIMIT 200");
  return historyFrom(s);
}

Response Projects::undo(Request& req) {
  const User me = accounts_.authenticate(req);
  auto s = db_.prepare("SELECT " HISTORY_COLUMNS "FROM project_history WHERE id = ?1");
  s.args(req.params["id"]);
  if (!s.step()) throw HttpError(404, kNoEntry);
  const std::int64_t seq = s.integer(0);
  const std::string entryId = s.text(1), type = s.text(2), recordId = s.text(3), reason = s.text(6);
  const json before = parseOrNull(s, 7);
  const bool undone = s.integer(9) == 1, isUndo = !s.isNull(10);
  if (undone) throw HttpError(409, "This change was undone already.");
  if (isUndo) throw HttpError(409, "An undo cannot itself be undone. Make the change again instead.");
  if (!canUndo(type, recordId, seq, undone, isUndo, before))
    throw HttpError(409, "A later change to this record comes first: undo that one before this.");

  const Actor by{me.id, me.name};
  const std::string undoReason = "Undid: " + reason;
  Transaction tx(db_);
  if (type == "project") {
    auto current = projectSnapshot(recordId);
    if (!current) throw HttpError(409, "This project does not exist any more.");
    if (before.is_null()) {
      db_.prepare("DELETE FROM project_links WHERE project_id = ?1").args(recordId).run();
      db_.prepare("DELETE FROM projects WHERE id = ?1").args(recordId).run();
      json gone = *current;
      gone["archived"] = 1;
      gone["removed"] = true;
      writeHistory(by, type, recordId, *current, gone, undoReason, entryId);
    } else {
      json after = *current;
      for (const char* key : {"name", "goal", "stage", "archived"}) after[key] = before[key];
      const std::int64_t now = nowMs();
      after["revision"] = (*current)["revision"].get<std::int64_t>() + 1;
      after["updated_at"] = now;
      saveProject(after);
      writeHistory(by, type, recordId, *current, after, undoReason, entryId);
    }
  } else {
    auto current = type == "item" ? itemSnapshot(recordId) : businessSnapshot(recordId);
    if (!current) throw HttpError(409, "This note does not exist any more.");
    json after = *current;
    if (before.is_null()) {
      // What the change created leaves every view; the record stays for the history.
      after["status"] = "dismissed";
    } else {
      for (auto& [key, value] : before.items())
        if (key != "id" && key != "revision" && key != "updated_at" && key != "created_at") after[key] = value;
    }
    // The partner decided this state: the analysis leaves the note alone from now on.
    after["locked"] = 1;
    const std::int64_t now = nowMs();
    after["revision"] = (*current)["revision"].get<std::int64_t>() + 1;
    after["updated_at"] = now;
    if (type == "item") {
      saveItem(after);
      touchProject(after["project_id"], now);
      touchProject((*current)["project_id"], now);
    } else {
      saveBusiness(after);
    }
    writeHistory(by, type, recordId, *current, after, undoReason, entryId);
  }
  db_.prepare("UPDATE project_history SET undone = 1 WHERE id = ?1").args(entryId).run();
  tx.commit();
  announce();
  return Response::json(json{{"ok", true}});
}

}  // namespace hm
