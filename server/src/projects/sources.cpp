/*
 * Resolves a source id to its text, hash and display detail. Ids starting with "transcript:" go to
 * the attached TranscriptPassages, and every other id is looked up as a chat message. present
 * supplies the text and hash that reference quotes from, while detail builds the source endpoint's
 * answer by its own lookups. Both hash with contentHash, so a reference's hash can be compared
 * with a later present or detail of the same source.
 */
#include "projects/sources.hpp"

#include "chat/chat.hpp"
#include "common/util.hpp"
#include "store/db.hpp"

namespace hm {

std::string contentHash(std::string_view text) { return secretHash(text).substr(0, 32); }

// Counts code points by skipping UTF-8 continuation bytes and cuts at the byte where code point
// number maxChars+1 starts. For "héllo" with maxChars 2 it returns "hé", three bytes long. Text no
// longer than maxChars comes back whole.
std::string clip(std::string_view text, long maxChars) {
  long count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
    if (count++ == maxChars) return std::string(text.substr(0, i));
  }
  return std::string(text);
}

std::optional<Sources::Present> Sources::present(const std::string& id) {
  if (isTranscript(id)) {
    // Without an attached transcript source, transcript ids count as unknown and are not looked up
    // as messages.
    if (!transcripts_) return std::nullopt;
    auto p = transcripts_->passage(id);
    if (!p) return std::nullopt;
    return Present{p->text, contentHash(p->text)};
  }
  auto s = db_.prepare("SELECT body FROM messages WHERE id = ?1");
  s.args(id);
  if (!s.step()) return std::nullopt;
  std::string body = s.text(0);
  std::string hash = contentHash(body);
  return Present{std::move(body), std::move(hash)};
}

std::optional<json> Sources::reference(const std::string& id) {
  auto p = present(id);
  if (!p) return std::nullopt;
  return json{{"id", id}, {"quote", clip(p->text, kQuoteChars)}, {"hash", p->hash}};
}

std::optional<json> Sources::detail(const std::string& id) {
  if (isTranscript(id)) {
    if (!transcripts_) return std::nullopt;
    auto p = transcripts_->passage(id);
    if (!p) return std::nullopt;
    // Falls back to the channel id as the name when the channels table has no row for it; the
    // message branch below does the same.
    std::string channelName = p->channelId;
    auto s = db_.prepare("SELECT name FROM channels WHERE id = ?1");
    s.args(p->channelId);
    if (s.step()) channelName = s.text(0);
    return json{{"kind", "transcript"},
                {"speaker", p->speaker},
                {"channel", channelName},
                {"channel_id", p->channelId},
                {"at", p->at},
                {"hash", contentHash(p->text)},
                {"message", nullptr},
                {"text", p->text},
                {"call_id", p->callId},
                {"call", transcripts_->callRecord(p->callId)},
                {"start_ms", p->startMs}};
  }
  auto message = chat_.messageById(id);
  if (!message) return std::nullopt;
  const std::string channelId = (*message)["channel_id"];
  std::string channelName = channelId;
  auto s = db_.prepare("SELECT name FROM channels WHERE id = ?1");
  s.args(channelId);
  if (s.step()) channelName = s.text(0);
  const std::string body = (*message)["body"];
  return json{{"kind", "message"},
              {"speaker", (*message)["user_name"]},
              {"channel", channelName},
              {"channel_id", channelId},
              {"at", (*message)["created_at"]},
              {"hash", contentHash(body)},
              {"message", *message},
              {"text", body}};
}

}  // namespace hm
