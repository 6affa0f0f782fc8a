#pragma once
// Where the conversation behind a note comes from: chat messages, and passages of
// call transcripts through a small interface the calls module can implement.
#include "http/message.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hm {

class Db;
class Chat;

// One passage of a call transcript. Its id begins with "transcript:".
struct TranscriptPassage {
  std::string id;
  std::int64_t seq = 0;  // increasing as passages are finished; the analysis cursor
  std::string callId;
  std::string speaker;
  std::string channelId;
  std::int64_t at = 0;       // when it was said (ms)
  std::int64_t startMs = 0;  // offset from the start of the call
  std::string text;
};

class TranscriptPassages {
 public:
  virtual ~TranscriptPassages() = default;
  virtual std::optional<TranscriptPassage> passage(const std::string& id) = 0;
  // Finished passages with seq above the cursor, oldest first.
  virtual std::vector<TranscriptPassage> after(std::int64_t seq, std::size_t limit) = 0;
  // Both leave out the calls of the excluded channels (a JSON list).
  virtual std::int64_t countAfter(std::int64_t seq, const std::string& excludedChannels) = 0;
  // When the latest of the finished passages above the cursor was said (ms since the epoch);
  // 0 when there is none.
  virtual std::int64_t newestSaidAfter(std::int64_t seq, const std::string& excludedChannels) = 0;
  // The call record, or null.
  virtual json callRecord(const std::string& callId) = 0;
};

// Fingerprint of a source's content; a changed message or re-made transcript changes it.
std::string contentHash(std::string_view text);
// At most maxChars code points of the text, cut on a character boundary.
std::string clip(std::string_view text, long maxChars);

class Sources {
 public:
  static constexpr long kQuoteChars = 280;
  static bool isTranscript(const std::string& id) { return id.rfind("transcript:", 0) == 0; }

  Sources(Db& db, Chat& chat) : db_(db), chat_(chat) {}
  void setTranscripts(TranscriptPassages* transcripts) { transcripts_ = transcripts; }
  TranscriptPassages* transcripts() const { return transcripts_; }

  struct Present {
    std::string text;
    std::string hash;
  };
  // The source's present text and hash; nullopt when it does not exist.
  std::optional<Present> present(const std::string& id);
  // A source reference {"id", "quote", "hash"} from the server's own copy.
  std::optional<json> reference(const std::string& id);
  // The answer of the source endpoint; nullopt when unknown.
  std::optional<json> detail(const std::string& id);

 private:
  Db& db_;
  Chat& chat_;
  TranscriptPassages* transcripts_ = nullptr;
};

}  // namespace hm
