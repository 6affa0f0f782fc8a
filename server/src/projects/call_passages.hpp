#pragma once
// The passages of finished call transcripts, read from the calls' stored segments, as
// the analysis and the source endpoint see them.
#include "projects/sources.hpp"

#include <functional>

namespace hm {

class Db;

class CallPassages : public TranscriptPassages {
 public:
  explicit CallPassages(Db& db) : db_(db) {}
  // Set by the application: the call record for the source detail.
  std::function<json(const std::string& callId)> recordOf;

  // "transcript:" + call id + ":" + segment number
  static std::string idOf(const std::string& callId, std::int64_t segment);

  std::optional<TranscriptPassage> passage(const std::string& id) override;
  std::vector<TranscriptPassage> after(std::int64_t seq, std::size_t limit) override;
  std::int64_t countAfter(std::int64_t seq, const std::string& excludedChannels) override;
  std::int64_t newestSaidAfter(std::int64_t seq, const std::string& excludedChannels) override;
  json callRecord(const std::string& callId) override;

 private:
  Db& db_;
};

}  // namespace hm
