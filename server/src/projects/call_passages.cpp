/*
 * Reads finished call transcripts out of the database as passages. Each stored segment whose
 * speaker's transcript is in state 'done' becomes one TranscriptPassage, numbered by the segment's
 * row id, so the analysis can read passages in id order past a cursor. idOf builds passage ids,
 * and passage parses them back and looks up a single segment by both its number and its call. The
 * counting and newest-time queries repeat the same done-transcript join and also drop calls in the
 * excluded channels, which are given as a JSON array.
 */
#include "projects/call_passages.hpp"

#include "store/db.hpp"

namespace hm {

namespace {
// Cap for countAfter: the inner query stops at this many rows, so a large backlog costs no more
// than that to count.
constexpr std::int64_t kCountBound = 10'000;

// A segment is a passage once its speaker's transcript is done: a transcript still being
// made, or made again, is not read half-way.
#define PASSAGE_QUERY                                                                                          \
  "SELECT s.id, s.call_id, u.name, c.channel_id, COALESCE(c.answered_at, c.created_at) + s.start_ms, "         \
  "s.start_ms, s.text FROM call_segments s JOIN calls c ON c.id = s.call_id JOIN users u ON u.id = s.user_id " \
  "JOIN call_transcripts t ON t.call_id = s.call_id AND t.user_id = s.user_id AND t.state = 'done' "

TranscriptPassage passageFrom(Stmt& s) {
  TranscriptPassage p;
  p.seq = s.integer(0);
  p.callId = s.text(1);
  p.id = CallPassages::idOf(p.callId, p.seq);
  p.speaker = s.text(2);
  p.channelId = s.text(3);
  // Time the words were said: the call's answer time, or its creation time if it was never
  // answered, plus the segment's offset. For example, 1,000,000 + 4,500 gives 1,004,500 ms.
  p.at = s.integer(4);
  p.startMs = s.integer(5);
  p.text = s.text(6);
  return p;
}
}  // namespace

std::string CallPassages::idOf(const std::string& callId, std::int64_t segment) {
  return "transcript:" + callId + ":" + std::to_string(segment);
}

std::optional<TranscriptPassage> CallPassages::passage(const std::string& id) {
  const std::string prefix = "transcript:";
  if (id.rfind(prefix, 0) != 0) return std::nullopt;
  const auto colon = id.rfind(':');
  // The last colon splits id from number. "transcript:abc:7" gives call "abc" and number "7". A
  // colon right after the prefix would mean an empty call id, so that id is refused.
  if (colon <= prefix.size()) return std::nullopt;
  const std::string callId = id.substr(prefix.size(), colon - prefix.size());
  const std::string number = id.substr(colon + 1);
  // At most 18 digits, so stoll below cannot overflow a 64-bit integer.
  if (number.empty() || number.size() > 18 || number.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  auto s = db_.prepare(PASSAGE_QUERY "WHERE s.id = ?1 AND s.call_id = ?2");
  s.args(std::int64_t(std::stoll(number)), callId);
  if (!s.step()) return std::nullopt;
  return passageFrom(s);
}

std::vector<TranscriptPassage> CallPassages::after(std::int64_t seq, std::size_t limit) {
  std::vector<TranscriptPassage> out;
  auto s = db_.prepare(PASSAGE_QUERY "WHERE s.id > ?1 ORDER BY s.id LIMIT ?2");
  s.args(seq, static_cast<std::int64_t>(limit));
  while (s.step()) out.push_back(passageFrom(s));
  return out;
}

std::int64_t CallPassages::countAfter(std::int64_t seq, const std::string& excludedChannels) {
  auto s = db_.prepare(
      "SELECT COUNT(*) FROM (SELECT 1 FROM call_segments s JOIN calls c ON c.id = s.call_id "
      "JOIN call_transcripts t ON t.call_id = s.call_id AND t.user_id = s.user_id AND t.state = 'done' "
      "WHERE s.id > ?1 AND c.channel_id NOT IN (SELECT value FROM json_each(?2)) LIMIT ?3)");
  s.bind(1, seq).bind(2, excludedChannels).bind(3, kCountBound);
  s.step();
  return s.integer(0);
}

std::int64_t CallPassages::newestSaidAfter(std::int64_t seq, const std::string& excludedChannels) {
  auto s = db_.prepare(
      "SELECT COALESCE(MAX(COALESCE(c.answered_at, c.created_at) + s.start_ms), 0) FROM call_segments s "
      "JOIN calls c ON c.id = s.call_id JOIN call_transcripts t ON t.call_id = s.call_id AND t.user_id = s.user_id "
      "AND t.state = 'done' WHERE s.id > ?1 AND c.channel_id NOT IN (SELECT value FROM json_each(?2))");
  s.args(seq, excludedChannels);
  s.step();
  return s.integer(0);
}

// With no recordOf set by the application, a call has no record and the result is JSON null.
json CallPassages::callRecord(const std::string& callId) { return recordOf ? recordOf(callId) : json(nullptr); }

}  // namespace hm
