#pragma once
// One blocking HTTPS request to an OpenAI-compatible Chat Completions endpoint
// (libcurl). Runs on the worker pool, never on the io thread.
#include <cstddef>
#include <string>

namespace hm {

struct ModelReply {
  long status = 0;  // HTTP status; 0 when no answer arrived
  std::string body;
  std::string transportError;  // curl's sentence when no answer arrived
  bool tooLarge = false;       // the answer passed kMaxAnswerBytes and was not read further
};

// A real answer is tens of kilobytes: anything near this is refused before it is parsed.
inline constexpr std::size_t kMaxAnswerBytes = 1024 * 1024;

// POSTs body to baseUrl + "/chat/completions" with the bearer key.
ModelReply postChatCompletion(const std::string& baseUrl, const std::string& key, const std::string& body,
                              long timeoutMs);

// Whether the key can go into a request header as it is: no spaces, no control characters.
bool headerSafeKey(const std::string& key);

// Ends every request under way at once (for shutdown): they fail as transport errors.
void cancelModelRequests();

// The sentence for people about a failed reply: never holds the key, nor anything shaped like one.
std::string describeFailure(const ModelReply& reply, const std::string& key);

}  // namespace hm
