#include "projects/openai.hpp"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <regex>

namespace hm {

namespace {
std::atomic<bool> cancelled{false};

int progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return cancelled ? 1 : 0; }

std::size_t collect(char* data, std::size_t size, std::size_t count, void* target) {
  auto* out = static_cast<std::string*>(target);
  // A bounded answer: a model that talks forever neither fills the memory nor holds the
  // io thread while a huge document is parsed.
  if (out->size() + size * count > kMaxAnswerBytes) return 0;
  out->append(data, size * count);
  return size * count;
}

// Any stretch of the key this long counts as the key: services quote keys in part
// ("sk-abc***xyz"), and a cut text may end inside one.
constexpr std::size_t kKeyRun = 6;

std::string redact(std::string text, const std::string& key) {
  if (key.size() >= kKeyRun) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
      // The longest stretch of the key that starts here.
      std::size_t best = 0;
      if (i + kKeyRun <= text.size())
        for (std::size_t from = key.find(text[i]); from != std::string::npos; from = key.find(text[i], from + 1)) {
          std::size_t n = 0;
          while (i + n < text.size() && from + n < key.size() && text[i + n] == key[from + n]) ++n;
          best = std::max(best, n);
        }
      if (best >= kKeyRun) {
        out += "[key]";
        i += best;
      } else {
        out += text[i++];
      }
    }
    text = std::move(out);
  }
  static const std::regex keyLike(R"((sk|pk|key)-[A-Za-z0-9_\-\*\.]{4,})");
  return std::regex_replace(text, keyLike, "[key]");
}

// At most maxBytes of the text, cut on a character boundary.
std::string cut(const std::string& text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  std::size_t end = maxBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end) + "…";
}
}  // namespace

ModelReply postChatCompletion(const std::string& baseUrl, const std::string& key, const std::string& body,
                              long timeoutMs) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  ModelReply reply;
  if (!headerSafeKey(key)) {
    // A header value with a line break would add headers of its own to the request.
    reply.transportError = "the API key holds spaces or control characters, which a request cannot carry";
    return reply;
  }
  CURL* curl = curl_easy_init();
  if (!curl) {
    reply.transportError = "the HTTP client could not start";
    return reply;
  }
  std::string url = baseUrl;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/chat/completions";
  const std::string auth = "Authorization: Bearer " + key;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, auth.c_str());
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, std::min(timeoutMs, 15'000L));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progress);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  const CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  } else if (rc == CURLE_WRITE_ERROR) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    reply.tooLarge = true;
  } else {
    reply.transportError = error[0] ? error : curl_easy_strerror(rc);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

bool headerSafeKey(const std::string& key) {
  if (key.empty()) return false;
  for (unsigned char c : key)
    if (c <= 0x20 || c == 0x7F) return false;
  return true;
}

void cancelModelRequests() { cancelled = true; }

std::string describeFailure(const ModelReply& reply, const std::string& key) {
  if (reply.status == 0)
    return redact("The analysis service could not be reached: " + cut(redact(reply.transportError, key), 300) + ".",
                  key);
  std::string detail;
  auto j = nlohmann::json::parse(reply.body, nullptr, false);
  if (j.is_object() && j.contains("error")) {
    const auto& e = j["error"];
    if (e.is_object() && e.contains("message") && e["message"].is_string()) detail = e["message"];
    else if (e.is_string()) detail = e;
  }
  // Only the start is ever shown, and a bound keeps the redaction quick.
  if (detail.size() > 65'536) detail.resize(65'536);
  // Redacted first, then cut: a cut first could leave the start of a key behind.
  detail = cut(redact(detail, key), 300);
  std::string sentence;
  switch (reply.status) {
    case 401:
    case 403:
      sentence = "The analysis service refused the API key (" + std::to_string(reply.status) + ")";
      break;
    case 429:
      sentence = "The analysis service asks to slow down or the quota is used up (429)";
      break;
    default:
      sentence = "The analysis service failed (" + std::to_string(reply.status) + ")";
  }
  if (!detail.empty()) sentence += ": " + detail;
  if (sentence.back() != '.') sentence += ".";
  return redact(sentence, key);
}

}  // namespace hm
