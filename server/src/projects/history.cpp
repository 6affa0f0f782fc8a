// The history of every change to projects, notes and business notes, and undo.
#include "accounts/accounts.hpp"
#include "common/util.hpp"
#include "projects/projects.hpp"
#include "store/db.hpp"

namespace hm {

namespace {
// The column order here matches the indices entryFrom reads, 0 for seq through 13 for actor_id, so
// reordering one breaks the other. The trailing space lets the next literal begin directly with
// FROM.
#define HISTORY_COLUMNS                                                                                             \
  "seq, id, record_type, record_id, actor_name, created_at, reason, before, after, undone, undo_of, op_id, links, " \
  "actor_id "

constexpr const char* kNoEntry = "This change does not exist.";

// A NULL column or text that does not parse both give JSON null rather than an exception, so a
// damaged row still lists.
json parseOrNull(const Stmt& s, int col) {
  if (s.isNull(col)) return nullptr;
  json v = json::parse(s.text(col), nullptr, false);
  return v.is_discarded() ? json(nullptr) : v;
}

// Gives the project a snapshot belongs to: a project or links snapshot names itself by "id", and
// an item names its project by "project_id". Other types and non-objects give none, while a
// snapshot missing the key gives an empty string.
std::optional<std::string> projectOf(const std::string& type, const json& snapshot) {
  if (!snapshot.is_object()) return std::nullopt;
  if (type == "project" || type == "links") return snapshot.value("id", "");
  if (type == "item") return snapshot.value("project_id", "");
  return std::nullopt;
}
}  // namespace

// Reads a row selected with HISTORY_COLUMNS. A set undo_of marks an undo entry. Links that are
// absent or not an array become an empty array, so undoOne can always iterate them.
Projects::HistoryEntry Projects::entryFrom(Stmt& s) {
  HistoryEntry e;
  e.seq = s.integer(0);
  e.id = s.text(1);
  e.type = s.text(2);
  e.recordId = s.text(3);
  e.actorName = s.text(4);
  e.createdAt = s.integer(5);
  e.reason = s.text(6);
  e.before = parseOrNull(s, 7);
  e.after = parseOrNull(s, 8);
  e.undone = s.integer(9) == 1;
  e.isUndo = !s.isNull(10);
  if (!s.isNull(11)) e.opId = s.text(11);
  e.links = parseOrNull(s, 12);
  if (!e.links.is_array()) e.links = json::array();
  if (!s.isNull(13)) e.actorId = s.text(13);
  return e;
}

// Without an op id the entry stands alone. With one, the query returns every still-standing,
// non-undo entry of that operation, which includes the given entry only if it still stands.
std::vector<Projects::HistoryEntry> Projects::operationEntries(const HistoryEntry& entry) {
  // Every entry the same analysis operation wrote that still stands, newest first.
  if (!entry.opId) return {entry};
  std::vector<HistoryEntry> all;
  auto s = db_.prepare("SELECT " HISTORY_COLUMNS
                       "FROM project_history WHERE op_id = ?1 AND undone = 0 "
                       "AND undo_of IS NULL ORDER BY seq DESC");
  s.args(*entry.opId);
  while (s.step()) all.push_back(entryFrom(s));
  return all;
}

// project_id comes from the after snapshot, and other_project_id from before only when it differs.
// For example, a note moved from "A" to "B" stores "B" and "A", so it shows in both histories. A
// null before is stored as SQL NULL, which later marks a creation. Undo entries get no op id, so
// they never join an operation's group.
void Projects::writeHistory(const Actor& by, const std::string& type, const std::string& recordId, const json& before,
                            const json& after, const std::string& reason, const std::optional<std::string>& undoOf) {
  auto project = projectOf(type, after);
  auto earlier = projectOf(type, before);
  if (earlier == project) earlier.reset();
  db_.prepare(
         "INSERT INTO project_history(id, record_type, record_id, project_id, other_project_id, actor_id, actor_name, "
         "reason, before, after, undo_of, created_at, op_id) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
         "?13)")
      .args(randomId(), type, recordId, project, earlier, by.id, by.name, reason,
            before.is_null() ? std::optional<std::string>() : std::optional<std::string>(before.dump()), after.dump(),
            undoOf, nowMs(), undoOf ? std::optional<std::string>() : operation_)
      .run();
}

// With no op id, ?4 binds NULL, so "op_id IS NOT NULL" makes every later standing change block.
// With an op id, later entries of the same operation do not block, since they are undone together.
bool Projects::canUndoOne(const HistoryEntry& e) {
  if (e.undone || e.isUndo) return false;
  // Undo walks back from the newest change: a later change that still stands comes first.
  auto s = db_.prepare(
      "SELECT 1 FROM project_history WHERE record_type = ?1 AND record_id = ?2 AND seq > ?3 AND undone = 0 "
      "AND undo_of IS NULL AND (op_id IS NULL OR op_id IS NOT ?4) LIMIT 1");
  s.args(e.type, e.recordId, e.seq, e.opId);
  if (s.step()) return false;
  // Items and messages of the project are counted together; one of either refuses the undo.
  if (e.type == "project" && e.before.is_null()) {
    // Undoing a creation removes the project, which only an empty one can lose.
    auto n = db_.prepare(
        "SELECT (SELECT COUNT(*) FROM project_items WHERE project_id = ?1) + "
        "(SELECT COUNT(*) FROM messages WHERE project_id = ?1)");
    n.args(e.recordId);
    n.step();
    if (n.integer(0) > 0) return false;
  }
  // An item edit restores the project named in its before snapshot, and links belong to the
  // project that is the record itself; either must still exist.
  if ((e.type == "item" && e.before.is_object()) || e.type == "links") {
    auto p = db_.prepare("SELECT 1 FROM projects WHERE id = ?1");
    p.args(e.type == "links" ? e.recordId : e.before.value("project_id", ""));
    if (!p.step()) return false;
  }
  return true;
}

// An operation is undoable only when each of its standing entries passes canUndoOne.
bool Projects::canUndo(const HistoryEntry& entry) {
  if (entry.undone || entry.isUndo) return false;
  for (const auto& e : operationEntries(entry))
    if (!canUndoOne(e)) return false;
  return true;
}

// can_undo is computed for each row, which costs at least one query per entry shown.
json Projects::historyFrom(Stmt& s) {
  json list = json::array();
  while (s.step()) {
    const HistoryEntry e = entryFrom(s);
    json entry = {{"id", e.id},         {"actor_name", e.actorName}, {"created_at", e.createdAt}, {"reason", e.reason},
                  {"before", e.before}, {"after", e.after},          {"undone", e.undone ? 1 : 0}};
    // Who made a change is told by id: a name may be shared or changed since.
    entry["actor_id"] = e.actorId ? json(*e.actorId) : json(nullptr);
    entry["can_undo"] = canUndo(e);
    list.push_back(std::move(entry));
  }
  return list;
}

// UNION takes entries where the project is either the new or the earlier one. ORDER BY and LIMIT
// apply to the union as a whole.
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

// Must run inside the caller's transaction. Each undo writes its own entry pointing back through
// undo_of, and only then marks the original undone.
void Projects::undoOne(const HistoryEntry& e, const Actor& by) {
  const std::string undoReason = "Undid: " + e.reason;
  // The links the change made go with it.
  if (!e.links.empty()) {
    // For an item the links belong to the project in its after snapshot; for the other types the
    // record id is the project.
    const std::string projectId = e.type == "item" ? e.after.value("project_id", "") : e.recordId;
    for (const auto& m : e.links)
      if (m.is_string())
        db_.prepare("DELETE FROM project_links WHERE project_id = ?1 AND message_id = ?2")
            .args(projectId, m.get<std::string>())
            .run();
  }
  // The links were already deleted above; the entry only records message_ids going empty.
  if (e.type == "links") {
    json after = e.after;
    after["message_ids"] = json::array();
    writeHistory(by, e.type, e.recordId, e.after, after, undoReason, e.id);
  } else if (e.type == "project") {
    auto current = projectSnapshot(e.recordId);
    if (!current) throw HttpError(409, "This project does not exist any more.");
    // Undoing a creation deletes the project and its links; the entry's after keeps the last
    // state, flagged archived and removed.
    if (e.before.is_null()) {
      db_.prepare("DELETE FROM project_links WHERE project_id = ?1").args(e.recordId).run();
      db_.prepare("DELETE FROM projects WHERE id = ?1").args(e.recordId).run();
      json gone = *current;
      gone["archived"] = 1;
      gone["removed"] = true;
      writeHistory(by, e.type, e.recordId, *current, gone, undoReason, e.id);
    } else {
      json after = *current;
      // Only these four fields come back. The revision counts on from the current row, so clients
      // holding an older revision get a conflict.
      for (const char* key : {"name", "goal", "stage", "archived"}) after[key] = e.before[key];
      const std::int64_t now = nowMs();
      after["revision"] = (*current)["revision"].get<std::int64_t>() + 1;
      after["updated_at"] = now;
      saveProject(after);
      writeHistory(by, e.type, e.recordId, *current, after, undoReason, e.id);
    }
  } else {
    // Any type other than item here is a business note.
    auto current = e.type == "item" ? itemSnapshot(e.recordId) : businessSnapshot(e.recordId);
    if (!current) throw HttpError(409, "This note does not exist any more.");
    json after = *current;
    if (e.before.is_null()) {
      // What the change created leaves every view; the record stays for the history.
      after["status"] = "dismissed";
    } else {
      // Everything in before except identity and bookkeeping is restored, including project_id, so
      // a moved note returns to its old project.
      for (auto& [key, value] : e.before.items())
        if (key != "id" && key != "revision" && key != "updated_at" && key != "created_at") after[key] = value;
    }
    // The partner decided this state: the analysis leaves the note alone from now on.
    after["locked"] = 1;
    const std::int64_t now = nowMs();
    after["revision"] = (*current)["revision"].get<std::int64_t>() + 1;
    after["updated_at"] = now;
    if (e.type == "item") {
      saveItem(after);
      // Both the restored project and the one the note leaves are touched.
      touchProject(after["project_id"], now);
      touchProject((*current)["project_id"], now);
    } else {
      saveBusiness(after);
    }
    writeHistory(by, e.type, e.recordId, *current, after, undoReason, e.id);
  }
  db_.prepare("UPDATE project_history SET undone = 1 WHERE id = ?1").args(e.id).run();
}

// Checks run in order: a missing entry gives 404, then undone, undo-of-an-undo and blocked each
// give 409. The whole operation is undone in one transaction, and clients hear of it only after
// the commit.
Response Projects::undo(Request& req) {
  const User me = accounts_.authenticate(req);
  auto s = db_.prepare("SELECT " HISTORY_COLUMNS "FROM project_history WHERE id = ?1");
  s.args(req.params["id"]);
  if (!s.step()) throw HttpError(404, kNoEntry);
  const HistoryEntry entry = entryFrom(s);
  if (entry.undone) throw HttpError(409, "This change was undone already.");
  if (entry.isUndo) throw HttpError(409, "An undo cannot itself be undone. Make the change again instead.");
  if (!canUndo(entry)) throw HttpError(409, "A later change to this record comes first: undo that one before this.");

  // One analysis operation may have written several entries (a replaced note and its
  // replacement): undone together, newest first.
  const Actor by{me.id, me.name};
  Transaction tx(db_);
  for (const auto& e : operationEntries(entry)) undoOne(e, by);
  tx.commit();
  announce();
  return Response::json(json{{"ok", true}});
}

}  // namespace hm
