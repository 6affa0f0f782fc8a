// Applying the model's operations: only what cites real sources and touches records
// the analysis may change. Everything in one transaction with the cursor's move.
#include "common/util.hpp"
#include "projects/projects.hpp"
#include "store/db.hpp"

#include <algorithm>
#include <map>
#include <stdexcept>

namespace hm {

using namespace projects_detail;

namespace {
std::string textOf(const json& op, const char* key, long max) {
  auto it = op.find(key);
  if (it == op.end() || !it->is_string()) return {};
  const std::string value = trim(it->get<std::string>());
  if (utf8Length(value) < 0) return {};
  return clip(value, max);
}

json optionalText(const json& op, const char* key, long max) {
  const std::string v = textOf(op, key, max);
  return v.empty() ? json(nullptr) : json(v);
}
}  // namespace

std::optional<json> Projects::verifiedSources(const json& ids, const std::vector<std::string>& excluded) {
  if (!ids.is_array() || ids.empty()) return std::nullopt;
  json refs = json::array();
  for (const auto& id : ids) {
    if (!id.is_string()) return std::nullopt;
    const std::string sourceId = id;
    if (!Sources::isTranscript(sourceId)) {
      auto s = db_.prepare("SELECT channel_id FROM messages WHERE id = ?1 AND kind IS NULL");
      s.args(sourceId);
      if (!s.step()) return std::nullopt;
      if (std::find(excluded.begin(), excluded.end(), s.text(0)) != excluded.end()) return std::nullopt;
    }
    auto ref = sources_.reference(sourceId);
    if (!ref) return std::nullopt;
    if (std::none_of(refs.begin(), refs.end(), [&](const json& r) { return r["id"] == sourceId; }))
      refs.push_back(std::move(*ref));
  }
  return refs;
}

int Projects::applyAnswer(const Batch& batch, const std::string& content) {
  const json answer = json::parse(content, nullptr, false);
  if (!answer.is_object() || !answer.contains("operations") || !answer["operations"].is_array())
    throw std::runtime_error("it is not the JSON the request asked for");
  const Settings settingsNow = settings();
  const Actor by{std::nullopt, kAnalysisName};
  std::map<std::string, std::string> refs;  // "ref" of a project created in this answer -> its id
  int applied = 0;

  auto projectFor = [&](const json& op) -> std::optional<std::string> {
    const std::string p = textOf(op, "project", 200);
    if (p.empty()) return std::nullopt;
    if (auto it = refs.find(p); it != refs.end()) return it->second;
    if (projectSnapshot(p)) return p;
    return std::nullopt;
  };
  // A note the analysis may change: it exists, is visible and no partner has corrected it.
  auto changeable = [&](const std::optional<json>& record) {
    return record && (*record)["locked"] != 1 && visibleStatus((*record)["status"]);
  };
  auto link = [&](const std::string& projectId, const json& sources) {
    for (const auto& ref : sources)
      if (!Sources::isTranscript(ref["id"]))
        db_.prepare("INSERT OR IGNORE INTO project_links(project_id, message_id) VALUES(?1, ?2)")
            .args(projectId, ref["id"].get<std::string>())
            .run();
  };

  Transaction tx(db_);
  for (const auto& op : answer["operations"]) {
    if (!op.is_object()) continue;
    const std::string kind = textOf(op, "op", 40);
    auto sources = verifiedSources(op.value("sources", json()), settingsNow.excludedChannels);
    if (!sources) continue;  // the model cites nothing real: it may have invented the record

    if (kind == "create_project") {
      const std::string name = textOf(op, "name", 120);
      if (name.empty()) continue;
      const std::string stage = textOf(op, "stage", 10) == "idea" ? "idea" : "project";
      std::string id;
      {
        auto s = db_.prepare("SELECT id FROM projects WHERE lower(name) = lower(?1)");
        s.args(name);
        if (s.step()) id = s.text(0);
      }
      if (id.empty()) id = createProject(by, name, textOf(op, "goal", 2000), stage);
      const std::string ref = textOf(op, "ref", 200);
      if (!ref.empty()) refs[ref] = id;
      link(id, *sources);
    } else if (kind == "add_note") {
      auto project = projectFor(op);
      const std::string noteKind = textOf(op, "kind", 20);
      const std::string text = textOf(op, "text", 2000);
      if (!project || !known(kKinds, 8, noteKind) || text.empty()) continue;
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
    } else if (kind == "supersede_note" || kind == "complete_note") {
      auto before = itemSnapshot(textOf(op, "item", 200));
      if (!changeable(before)) continue;
      if (kind == "complete_note" && (*before)["kind"] != "commitment") continue;
      json after = *before;
      after["status"] = kind == "complete_note" ? "completed" : "superseded";
      if (kind == "complete_note")
        for (const auto& ref : *sources) after["sources"].push_back(ref);
      change(by, "item", *before, after,
             kind == "complete_note" ? "Reported complete in the conversation" : "Replaced by a newer note");
      const std::string text = textOf(op, "text", 2000);
      if (kind == "supersede_note" && !text.empty()) {
        json f = {{"kind", (*before)["kind"]},
                  {"text", text},
                  {"owner", optionalText(op, "owner", 120)},
                  {"due", optionalText(op, "due", 120)},
                  {"status", "active"},
                  {"question", ""},
                  {"sources", *sources}};
        createItem(by, (*before)["project_id"], f, false, std::nullopt, "Added from the conversation");
      }
      link((*before)["project_id"], *sources);
    } else if (kind == "link_messages") {
      auto project = projectFor(op);
      if (!project) continue;
      auto messages = verifiedSources(op.value("message_ids", json()), settingsNow.excludedChannels);
      if (!messages) continue;
      link(*project, *messages);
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
      after["sources"] = *sources;
      change(by, "business", *before, after, "Updated from the conversation");
    } else {
      continue;
    }
    ++applied;
  }
  db_.setMeta(kCursorKey, std::to_string(batch.toSeq));
  db_.setMeta(kPassageCursorKey, std::to_string(batch.toPassage));
  db_.deleteMeta(kErrorKey);
  if (batch.runId)
    db_.prepare("UPDATE analysis_runs SET state = 'applied', finished_at = ?2 WHERE id = ?1")
        .args(batch.runId, nowMs())
        .run();
  if (pendingCount() == 0) db_.setMeta(kLastProcessedKey, std::to_string(nowMs()));
  tx.commit();
  return applied;
}

}  // namespace hm
