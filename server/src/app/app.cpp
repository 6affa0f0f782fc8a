/*
 * Builds every module over one database file in the data folder, in member order. It then links
 * the modules through callbacks, so accounts, the hub, chat and calls can ask each other without
 * holding direct references. Before routes are registered it clears incoming chat files and
 * recovers calls.
 */
#include "app/app.hpp"

#include <system_error>

namespace hm {

// Runs inside the member initializers, so the data folder and its files subfolder exist before the
// database opens; failure throws with the system's message.
std::filesystem::path App::prepare(const std::filesystem::path& dataDir) {
  std::error_code ec;
  std::filesystem::create_directories(dataDir / "files", ec);
  if (ec) throw std::runtime_error("cannot create the data folder " + dataDir.string() + ": " + ec.message());
  return dataDir;
}

App::App(const std::filesystem::path& dataDir, bool testMode, CallsConfig calls)
    : dataDir_(prepare(dataDir)),
      db_((dataDir_ / "hollowmere.db").string()),
      checkpointer_((dataDir_ / "hollowmere.db").string()),
      accounts_(db_, hub_, testMode),
      chat_(db_, hub_, accounts_, dataDir_ / "files"),
      projects_(db_, hub_, accounts_, chat_, dataDir_),
      calls_(db_, hub_, accounts_, chat_, std::move(calls), dataDir_ / "calls"),
      passages_(db_) {
  chat_.cleanIncoming();
  // The first registration calls this inside its transaction, so the channels are created together
  // with the first account.
  accounts_.onWorkspaceCreated = [this] { chat_.createWorkspaceChannels(); };
  hub_.channelExists = [this](const std::string& id) { return chat_.channelExists(id); };
  hub_.signalAllowed = [this](const std::string& user, const std::string& call) {
    return calls_.signalAllowed(user, call);
  };
  // Finished call transcripts reach the analysis and the sources of its notes.
  passages_.recordOf = [this](const std::string& callId) { return calls_.record(callId); };
  projects_.setTranscripts(&passages_);
  chat_.searchCalls = [this](const std::string& match, int limit) { return calls_.searchTranscripts(match, limit); };
  accounts_.describeServer = [this](json& me) {
    me["callRecordingEnabled"] = calls_.abilities().recording;
    me["transcriptionEnabled"] = calls_.abilities().transcription;
  };
  // Recovery runs before any route exists, so no request sees unrecovered calls.
  calls_.recover();
  accounts_.registerRoutes(router_);
  chat_.registerRoutes(router_);
  projects_.registerRoutes(router_);
  calls_.registerRoutes(router_);
}

}  // namespace hm
