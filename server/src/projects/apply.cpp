// Applying the model's operations: only what cites real sources and touches records
// the analysis may change. Everything in one transaction with the cursor's move.
#include "common/util.hpp"
#include "projects/projects.hpp"
#include "store/db.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

namespace hm {

using namespace projects_detail;

namespace {
// Returns the trimmed value clipped to `max`. It returns empty when the key is missing or not a
// string, or when utf8Length reports a negative length. Every caller treats empty as absent, so an
// all-whitespace value counts as not given.
std::string textOf(const json& op, const char* key, long max) {
  auto it = op.find(key);
  if (it == op.end() || !it->is_string()) return {};
  const std::string value = trim(it->get<std::string>());
  if (utf8Length(value) < 0) return {};
  return clip(value, max);
}

// Null instead of an empty string, so an owner or due date that was not given is stored as null.
json optionalText(const json& op, const char* key, long max) {
  const std::string v = textOf(op, key, max);
  return v.empty() ? json(nullptr) : json(v);
}
}  // namespace

// Returns each distinct cited reference, or nullopt as soon as any one id fails a check: one bad
// citation drops the whole list, not just that id.
std::optional<json> Projects::verifiedSources(const json& ids, const std::vector<std::string>& excluded,
                                              const std::set<std::string>& shown) {
  // No more than a batch holds: a longer list is not a real citation.
  if (!ids.is_array() || ids.empty() || ids.size() > kMaxCitations) return std::nullopt;
  json refs = json::array();
  for (const auto& id : ids) {
    if (!id.is_string()) return std::nullopt;
    const std::string sourceId = id;
    // Only what this request showed: an answer cannot reach into the rest of the history.
    if (!shown.count(sourceId)) return std::nullopt;
    std::string channel;
    // When sources_.transcripts() is null, no transcript id can be verified, so any list citing
    // one is rejected.
    if (Sources::isTranscript(sourceId)) {
      auto* t = sources_.transcripts();
      auto passage = t ? t->passage(sourceId) : std::nullopt;
      if (!passage) return std::nullopt;
      channel = passage->channelId;
    } else {
      // Only `messages` rows whose kind is null count as citable.
      auto s = db_.prepare("SELECT channel_id FROM messages WHERE id = ?1 AND kind IS NULL");
      s.args(sourceId);
      if (!s.step()) return std::nullopt;
      channel = s.text(0);
    }
    // A citation from an excluded channel rejects the whole list.
    if (std::find(excluded.begin(), excluded.end(), channel) != excluded.end()) return std::nullopt;
    auto ref = sources_.reference(sourceId);
    if (!ref) return std::nullopt;
    // Deduplicated by id, so citing "a" twice yields one reference.
    if (std::none_of(refs.begin(), refs.end(), [&](const json& r) { return r["id"] == sourceId; }))
      refs.push_back(std::move(*ref));
  }
  return refs;
}

// Returns the number of operations applied. Operations that fail a check are skipped without
// error; only a malformed or oversized answer throws, and it does so before anything is written.
int Projects::applyAnswer(const Batch& batch, const std::string& content) {
  const json answer = json::parse(content, nullptr, false);
  if (!answer.is_object() || !answer.contains("operations") || !answer["operations"].is_array())
    throw std::runtime_error("it is not the JSON the request asked for");
  const json& operations = answer["operations"];
  // An answer is outside input: a bounded one is applied in one short transaction.
  if (operations.size() > kMaxOperations)
    throw std::runtime_error("it holds " + std::to_string(operations.size()) + " operations, more than the " +
                             std::to_string(kMaxOperations) + " one answer may make");
  // Counts every create_project the answer asks for, including ones later skipped, so the limit
  // applies to what is requested.
  const auto creations = std::count_if(operations.begin(), operations.end(), [](const json& op) {
    return op.is_object() && op.value("op", json()) == "create_project";
  });
  if (creations > kMaxNewProjects)
    throw std::runtime_error("it starts " + std::to_string(creations) + " projects, more than the " +
                             std::to_string(kMaxNewProjects) + " one answer may start");
  const Settings settingsNow = settings();
  const Actor by{std::nullopt, kAnalysisName};
  std::map<std::string, std::string> refs;  // "ref" of a project created in this answer -> its id
  int applied = 0, replaced = 0;

  // A ref from an earlier create_project in this answer resolves first, so an operation can target
  // a new project only if it comes after that project's creation.
  auto projectFor = [&](const json& op) -> std::optional<std::string> {
    const std::string p = textOf(op, "project", 200);
    if (p.empty()) return std::nullopt;
    if (auto it = refs.find(p); it != refs.end()) return it->second;
    // Only projects the request showed: the rest was not part of what the model read.
    if (batch.projects.count(p) && projectSnapshot(p)) return p;
    return std::nullopt;
  };
  // A note the analysis may change: shown in the request, visible, and no partner has
  // decided anything about it (a correction, confirmation, completion or undo locks it).
  auto changeable = [&](const std::optional<json>& record) {
    return record && (*record)["locked"] != 1 && visibleStatus((*record)["status"]);
  };
  // Links the operation made, so that its undo takes them back.
  json linked = json::array();
  // Transcript references are never linked. INSERT OR IGNORE leaves an existing link alone with
  // changes() at 0, so `linked` holds only new links and an undo takes back only those.
  auto link = [&](const std::string& projectId, const json& sources) {
    for (const auto& ref : sources) {
      if (Sources::isTranscript(ref["id"])) continue;
      db_.prepare("INSERT OR IGNORE INTO project_links(project_id, message_id) VALUES(?1, ?2)")
          .args(projectId, ref["id"].get<std::string>())
          .run();
      if (db_.changes() > 0) linked.push_back(ref["id"]);
    }
  };

  Transaction tx(db_);
  for (const auto& op : operations) {
    if (!op.is_object()) continue;
    const std::string kind = textOf(op, "op", 40);
    auto sources = verifiedSources(op.value("sources", json()), settingsNow.excludedChannels, batch.sources);
    if (!sources) continue;  // the model cites nothing real: it may have invented the record
    // Reset for each operation, and a fresh operation id tags this operation's history entries so
    // that recordLinks can find them.
    linked = json::array();
    operation_ = randomId();
    std::optional<std::string> linkedTo;  // the project whose links the history entry keeps

    if (kind == "create_project") {
      const std::string name = textOf(op, "name", 120);
      if (name.empty()) continue;
      // Any stage other than "idea", including a missing one, becomes "project".
      const std::string stage = textOf(op, "stage", 10) == "idea" ? "idea" : "project";
      std::string id;
      {
        // A project of the same name, compared case-insensitively through SQLite's lower(), is
        // reused instead of being created twice.
        auto s = db_.prepare("SELECT id FROM projects WHERE lower(name) = lower(?1)");
        s.args(name);
        if (s.step()) id = s.text(0);
      }
      const bool existed = !id.empty();
      if (!existed) id = createProject(by, name, textOf(op, "goal", 2000), stage);
      const std::string ref = textOf(op, "ref", 200);
      // The ref maps to the reused project too, so later operations can target it.
      if (!ref.empty()) refs[ref] = id;
      link(id, *sources);
      // A reused project gets a separate links entry, and only when something new was linked.
      // Otherwise the operation is skipped and not counted. A new project's links go onto its
      // creation entry at the shared tail.
      if (existed) {
        if (linked.empty()) continue;
        linkHistory(by, id, linked);
      } else {
        linkedTo = id;
      }
    } else if (kind == "add_note") {
      auto project = projectFor(op);
      const std::string noteKind = textOf(op, "kind", 20);
      const std::string text = textOf(op, "text", 2000);
      if (!project || !known(kKinds, 8, noteKind) || text.empty()) continue;
      // Only an exact "pending" makes the note pending; the question is kept only then.
      const bool pending = textOf(op, "status", 20) == "pending";
      json f = {{"kind", noteKind},
                {"text", text},
                {"owner", optionalText(op, "owner", 120)},
                {"due", optionalText(op, "due", 120)},
                {"status", pending ? "pending" : "active"},
                {"question", pending ? textOf(op, "question", 600) : std::string()},
                {"sources", *sources}};
      createItem(by, *project, f, false, std::nullopt, "Added from the conversation");
      link(*project, *sources);
      linkedTo = *project;
    } else if (kind == "supersede_note" || kind == "complete_note") {
      const std::string itemId = textOf(op, "item", 200);
      // Only items the request showed can be changed.
      if (!batch.items.count(itemId)) continue;
      auto before = itemSnapshot(itemId);
      if (!changeable(before)) continue;
      if (kind == "complete_note" && (*before)["kind"] != "commitment") continue;
      const std::string text = textOf(op, "text", 2000);
      const std::string projectId = (*before)["project_id"];
      if (kind == "supersede_note" && replaced >= kMaxReplacements) {
        // Past a few replacements in one answer the partners decide: the new text waits
        // beside the note it would replace.
        if (text.empty()) continue;
        json f = {
            {"kind", (*before)["kind"]},
            {"text", text},
            {"owner", optionalText(op, "owner", 120)},
            {"due", optionalText(op, "due", 120)},
            {"status", "pending"},
            {"question", clip("Does this replace “" + clip((*before)["text"].get<std::string>(), 400) + "”?", 600)},
            {"sources", *sources}};
        createItem(by, projectId, f, false, std::nullopt, "Proposed as a replacement from the conversation");
        link(projectId, *sources);
        linkedTo = projectId;
        // Done here because the continue skips the shared tail that records links and counts the
        // operation.
        recordLinks(linkedTo, linked);
        ++applied;
        continue;
      }
      json after = *before;
      after["status"] = kind == "complete_note" ? "completed" : "superseded";
      // Completing adds the new citations to the note's own; superseding keeps the old note's
      // sources unchanged.
      if (kind == "complete_note")
        for (const auto& ref : *sources) after["sources"].push_back(ref);
      change(by, "item", *before, after,
             kind == "complete_note" ? "Reported complete in the conversation" : "Replaced by a newer note");
      if (kind == "supersede_note") {
        ++replaced;
        // A supersede without text only marks the old note superseded.
        if (!text.empty()) {
          json f = {{"kind", (*before)["kind"]},
                    {"text", text},
                    {"owner", optionalText(op, "owner", 120)},
                    {"due", optionalText(op, "due", 120)},
                    {"status", "active"},
                    {"question", ""},
                    {"sources", *sources}};
          createItem(by, projectId, f, false, std::nullopt, "Added from the conversation");
        }
      }
      link(projectId, *sources);
      linkedTo = projectId;
    } else if (kind == "link_messages") {
      auto project = projectFor(op);
      if (!project) continue;
      // The linked messages must pass the same checks as the sources, and the operation needs
      // both.
      auto messages = verifiedSources(op.value("message_ids", json()), settingsNow.excludedChannels, batch.sources);
      if (!messages) continue;
      link(*project, *messages);
      // Nothing new was linked, so no history is written and the operation is not counted.
      if (linked.empty()) continue;
      linkHistory(by, *project, linked);
    } else if (kind == "add_business_note") {
      const std::string category = textOf(op, "category", 120);
      const std::string text = textOf(op, "text", 2000);
      if (category.empty() || text.empty()) continue;
      const bool pending = textOf(op, "status", 20) == "pending";
      createBusiness(by,
                     json{{"category", category},
                          {"text", text},
                          {"status", pending ? "pending" : "active"},
                          {"question", pending ? textOf(op, "question", 600) : std::string()},
                          {"sources", *sources}},
                     "Learned from the conversation");
    } else if (kind == "update_business_note") {
      auto before = businessSnapshot(textOf(op, "fact", 200));
      const std::string text = textOf(op, "text", 2000);
      if (!changeable(before) || text.empty()) continue;
      json after = *before;
      const bool pending = textOf(op, "status", 20) == "pending";
      after["text"] = text;
      after["status"] = pending ? "pending" : "active";
      after["question"] = pending ? textOf(op, "question", 600) : std::string();
      // Replaces the sources entirely, unlike complete_note, which appends.
      after["sources"] = *sources;
      change(by, "business", *before, after, "Updated from the conversation");
    } else {
      // Unknown kinds are skipped and not counted.
      continue;
    }
    recordLinks(linkedTo, linked);
    ++applied;
  }
  // Cleared so that later writes are not tagged with this answer's last operation, and so
  // recordLinks does nothing outside it.
  operation_.reset();
  // The cursors move even when nothing was applied, so the same batch is not sent again, and the
  // stored error is cleared in the same transaction.
  db_.setMeta(kCursorKey, std::to_string(batch.toSeq));
  db_.setMeta(kPassageCursorKey, std::to_string(batch.toPassage));
  db_.deleteMeta(kErrorKey);
  if (batch.runId)
    db_.prepare("UPDATE analysis_runs SET state = 'applied', finished_at = ?2 WHERE id = ?1")
        .args(batch.runId, nowMs())
        .run();
  // The last-processed time is set only when pendingCount() reports nothing left.
  if (pendingCount() == 0) db_.setMeta(kLastProcessedKey, std::to_string(nowMs()));
  tx.commit();
  return applied;
}

// Does nothing without a project, without links, or outside an operation. If the operation wrote
// no entry for the project, the subquery yields NULL and no row changes.
void Projects::recordLinks(const std::optional<std::string>& projectId, const json& messageIds) {
  if (!projectId || messageIds.empty() || !operation_) return;
  // Kept on the operation's newest entry that concerns the project.
  db_.prepare(
         "UPDATE project_history SET links = ?3 WHERE seq = (SELECT MAX(seq) FROM project_history "
         "WHERE op_id = ?1 AND project_id = ?2)")
      .args(*operation_, *projectId, messageIds.dump())
      .run();
}

// Writes a "links" entry going from no message ids to the new ones, then attaches them with
// recordLinks so that an undo removes them. For example, n = 3 gives "Linked 3 messages from the
// conversation".
void Projects::linkHistory(const Actor& by, const std::string& projectId, const json& messageIds) {
  auto project = projectSnapshot(projectId);
  if (!project) return;
  const json before = {{"id", projectId}, {"name", (*project)["name"]}, {"message_ids", json::array()}};
  json after = before;
  after["message_ids"] = messageIds;
  const std::size_t n = messageIds.size();
  writeHistory(by, "links", projectId, before, after,
               n == 1 ? "Linked a message from the conversation"
                      : "Linked " + std::to_string(n) + " messages from the conversation");
  recordLinks(projectId, messageIds);
}

}  // namespace hm
