#pragma once
// Projects and ideas with their notes, history and undo, comment threads, business
// notes, the analysis settings with the stored API key, and the analysis engine.
#include "common/async.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "projects/sources.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace hm {

class Accounts;
class Chat;
class Db;
class Hub;
class Stmt;
struct User;

struct AnalysisOptions {
  std::optional<std::string> environmentKey;  // OPENAI_API_KEY; wins over the stored key
  std::string baseUrl = "https://api.openai.com/v1";
  std::int64_t quietMs = 60'000;     // how long the conversation stays quiet before an automatic run
  std::int64_t timeoutMs = 120'000;  // one request to the model
};

// Who makes a change: a partner, or the analysis (no id).
struct Actor {
  std::optional<std::string> id;
  std::string name;
};

class Projects {
 public:
  static constexpr const char* kAnalysisName = "Automatic analysis";
  static constexpr int kHistoryLimit = 200;
  static constexpr const char* kUnreadableKey = "The stored API key cannot be read; enter it again.";

  Projects(Db& db, Hub& hub, Accounts& accounts, Chat& chat, std::filesystem::path dataDir);
  ~Projects();
  void registerRoutes(Router& router);
  void configure(AnalysisOptions options);
  const AnalysisOptions& options() const { return options_; }
  // Starts the automatic analysis on the io thread, and finishes what a crash left half-done.
  void start(boost::asio::io_context& io);
  // At shutdown: no new runs, and a request to the model under way ends now. What it
  // would have applied is analysed again at the next start.
  void stop();
  void setTranscripts(TranscriptPassages* transcripts) { sources_.setTranscripts(transcripts); }

  // --- The analysis, in steps a benchmark can time without a model. ---
  struct Batch {
    json request;                // the Chat Completions body
    std::int64_t toSeq = 0;      // newest message covered
    std::int64_t toPassage = 0;  // newest transcript passage covered
    std::size_t messages = 0;
    std::size_t passages = 0;
    std::int64_t runId = 0;  // its row in analysis_runs, marked applied with the changes
    // What the request showed the model: the answer may cite only these sources, and
    // change only these projects and notes.
    std::set<std::string> sources, projects, items;
  };
  // The next batch of conversation not yet analysed; nullopt when there is none.
  // maxItems: at most this many messages and passages (0: the usual batch).
  std::optional<Batch> prepareBatch(std::size_t maxItems = 0);
  // Applies the model's answer (the JSON text of its message content) and moves the cursor
  // past the batch, in one transaction. Throws std::runtime_error on a malformed answer,
  // changing nothing. Returns the number of operations applied.
  int applyAnswer(const Batch& batch, const std::string& content);

 private:
  // projects.cpp: records and endpoints
  Response list(Request& req);
  Response detail(Request& req);
  Response create(Request& req);
  Response edit(Request& req);
  Response stage(Request& req);
  Response addItem(Request& req);
  Response editItem(Request& req);
  Response comments(Request& req);
  Response comment(Request& req);
  Response source(Request& req);

  // Records as snapshots: the stored fields, without computed ones.
  std::optional<json> projectSnapshot(const std::string& id);
  std::optional<json> itemSnapshot(const std::string& id);
  std::optional<json> businessSnapshot(const std::string& id);
  json itemFrom(Stmt& s);
  json businessFrom(Stmt& s);
  // Writes a snapshot back, as it is (the caller sets revision and updated_at).
  void saveProject(const json& p);
  void saveItem(const json& item);
  void saveBusiness(const json& note);
  json withSourceState(json record);
  json projectDetail(const std::string& id);
  std::string conversationChannel(const std::string& stage);

  // Changes shared by the endpoints, undo and the analysis. Each writes its history entry.
  std::string createProject(const Actor& by, const std::string& name, const std::string& goal,
                            const std::string& stage);
  std::string createItem(const Actor& by, const std::string& projectId, json fields, bool locked,
                         const std::optional<std::string>& clientId, const std::string& reason);
  std::string createBusiness(const Actor& by, json fields, const std::string& reason);
  void change(const Actor& by, const std::string& type, const json& before, json after, const std::string& reason);
  void touchProject(const std::string& id, std::int64_t now);

  // history.cpp
  void writeHistory(const Actor& by, const std::string& type, const std::string& recordId, const json& before,
                    const json& after, const std::string& reason, const std::optional<std::string>& undoOf = {});
  json historyOfProject(const std::string& projectId);
  json historyOfBusiness();
  json historyFrom(Stmt& s);
  struct HistoryEntry {
    std::int64_t seq = 0;
    std::string id, type, recordId, actorName, reason;
    std::int64_t createdAt = 0;
    json before, after, links;
    bool undone = false, isUndo = false;
    std::optional<std::string> opId, actorId;
  };
  HistoryEntry entryFrom(Stmt& s);
  // The entry with the others its analysis operation wrote that still stand, newest first.
  std::vector<HistoryEntry> operationEntries(const HistoryEntry& entry);
  bool canUndoOne(const HistoryEntry& entry);
  bool canUndo(const HistoryEntry& entry);
  void undoOne(const HistoryEntry& entry, const Actor& by);
  Response undo(Request& req);

  // settings.cpp
  struct Settings {
    std::int64_t revision = 1;
    bool enabled = true;
    std::string model = "gpt-4o-mini";
    int dailyLimit = 50;
    std::vector<std::string> excludedChannels;
    json context = json::object();
  };
  Settings settings();
  void saveSettings(const Settings& s);
  Response getSettings(Request& req);
  Response putSettings(Request& req);
  Response editBusiness(Request& req);
  json aiStatus();
  // The API key in use: the environment's, else the stored one decrypted; nullopt when none.
  std::optional<std::string> apiKey();
  struct KeyRead {
    std::optional<std::string> key;
    bool unreadable = false;  // a key is stored but cannot be decrypted
  };
  KeyRead readKey();
  void storeKey(const std::string& key);
  void forgetKey();
  // The key file's key; nullopt when it is missing or damaged (never made here).
  std::optional<std::string> secretBoxKey();
  std::string newSecretBoxKey();
  bool unreadableLogged_ = false;

  // engine.cpp
  Response sync(Request& req);
  void schedule(std::int64_t delayMs);
  // paused: the save switched automatic updates off, so a run under way stops before its next batch.
  void settingsChanged(bool paused);
  // automatic: started by the quiet conversation rather than by a partner's "sync".
  awaitable<void> runLoop(bool automatic);
  awaitable<bool> runOnce(std::uint64_t pauses, bool automatic);
  int usedToday();
  // Unusable answers so far for the batch at the cursors, and how many messages and
  // passages the last one was asked about: the next batch is made smaller.
  struct BatchFailures {
    int count = 0;
    std::size_t size = 0;
  };
  BatchFailures batchFailures();
  // Moves past a batch no answer could be used for, with a note the partners see.
  void skipBatch(const Batch& batch, const std::string& failure);
  std::int64_t pendingCount();
  void recoverRuns();
  // apply.cpp
  static constexpr std::size_t kMaxOperations = 60;  // per answer; a real one stays far below
  static constexpr long kMaxNewProjects = 5;         // per answer
  static constexpr int kMaxReplacements = 3;         // notes replaced outright per answer; more wait as pending
  static constexpr std::size_t kMaxCitations = 200;  // sources or message ids of one operation
  // References for the cited ids, each one shown in the request and in an analysed channel.
  std::optional<json> verifiedSources(const json& ids, const std::vector<std::string>& excluded,
                                      const std::set<std::string>& shown);
  // Keeps the message ids an operation linked on its history entry, so its undo unlinks them.
  void recordLinks(const std::optional<std::string>& projectId, const json& messageIds);
  // A history entry for links alone (messages tied to a project without a note).
  void linkHistory(const Actor& by, const std::string& projectId, const json& messageIds);
  // The analysis operation being applied: its history entries share this id.
  std::optional<std::string> operation_;

  void announce();

  Db& db_;
  Hub& hub_;
  Accounts& accounts_;
  Chat& chat_;
  std::filesystem::path dataDir_;
  Sources sources_;
  AnalysisOptions options_;

  struct Engine;
  std::unique_ptr<Engine> engine_;
};

// The host name of a model endpoint's address ("api.openai.com", "127.0.0.1"), in lower case.
std::string serviceHost(const std::string& baseUrl);
// Whether that host belongs to OpenAI itself, which then receives and bills the requests.
bool isOpenAIHost(const std::string& host);

// Validation helpers shared by the endpoint files.
namespace projects_detail {
inline constexpr const char* kCursorKey = "projects.cursor";
inline constexpr const char* kPassageCursorKey = "projects.passage_cursor";
inline constexpr const char* kErrorKey = "projects.error";
inline constexpr const char* kLastProcessedKey = "projects.last_processed";
inline constexpr const char* kStoredKey = "projects.api_key";
inline constexpr const char* kSkippedKey = "projects.skipped";               // the note about a skipped batch
inline constexpr const char* kBatchFailuresKey = "projects.batch_failures";  // unusable answers for the next batch
std::int64_t metaInt(Db& db, const char* key);
extern const char* const kKinds[8];
extern const char* const kStatuses[5];
bool known(const char* const* list, std::size_t n, const std::string& value);
bool visibleStatus(const std::string& status);
// Checks the body's "revision" against the record's; 400 when missing, 409 when stale.
void checkRevision(const json& body, const json& current);
// A trimmed text of at most max code points; nullopt for a missing, null or blank value
// when allowEmpty is false. Throws HttpError 400 with the sentence otherwise.
std::string boundedText(const json& body, const char* key, long max, const char* sentence, bool required);
}  // namespace projects_detail

}  // namespace hm
