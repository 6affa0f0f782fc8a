/*
 * Implements what handlers use to read requests and build answers: header and query lookup,
 * percent-decoding, JSON body parsing, and typed member readers that turn bad input into HttpError
 * 400. Response::json serializes a value and stamps objects with the server time, and
 * Response::error wraps a sentence into {"error": ...} through it.
 */
#include "http/message.hpp"

#include "common/util.hpp"

namespace hm {

std::string Request::header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  // A missing header and a header sent empty both come back as an empty string.
  return it == headers.end() ? std::string() : it->second;
}

std::string percentDecode(std::string_view s, bool plusIsSpace) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Only a complete %XX pair is decoded: "%41" becomes "A", while "100%", "%4" at the end and
    // "%zz" stay as typed.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += char(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else if (s[i] == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::optional<std::string> Request::queryParam(const std::string& name) const {
  std::string_view q = query;
  while (!q.empty()) {
    const auto amp = q.find('&');
    const std::string_view pair = q.substr(0, amp);
    const auto eq = pair.find('=');
    // Keys are decoded before the comparison, so "a%20b=1" answers the name "a b". The first
    // matching pair wins, and a bare "flag" with no "=" gives an empty string, not nullopt.
    if (percentDecode(pair.substr(0, eq), true) == name)
      return eq == std::string_view::npos ? std::string() : percentDecode(pair.substr(eq + 1), true);
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

json Request::jsonBody() const {
  // A blank body reads as {}, so a handler then fails on the missing member rather than on the
  // parse.
  if (isBlank(body)) return json::object();
  // With exceptions off, invalid JSON comes back as a discarded value instead of throwing, and is
  // turned into a readable 400 here.
  json value = json::parse(body, nullptr, false);
  if (value.is_discarded()) throw HttpError(400, "The request body is not valid JSON.");
  if (!value.is_object()) throw HttpError(400, "The request body must be a JSON object.");
  return value;
}

Response Response::json(const hm::json& value, int status) {
  Response r;
  r.status = status;
  if (value.is_object()) {
    // The stamp goes on a copy, so the caller's value is left unchanged.
    hm::json copy = value;
    copy["serverTime"] = nowMs();
    // The replace handler writes invalid UTF-8 in strings as replacement characters instead of
    // throwing during the dump.
    r.body = copy.dump(-1, ' ', false, hm::json::error_handler_t::replace);
  } else {
    r.body = value.dump(-1, ' ', false, hm::json::error_handler_t::replace);
  }
  return r;
}

Response Response::error(int status, const std::string& sentence) {
  return json(hm::json{{"error", sentence}}, status);
}

std::string requireString(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) throw HttpError(400, std::string("\"") + key + "\" must be a text.");
  return it->get<std::string>();
}

std::string requireUuid(const json& body, const char* key) {
  std::string value = requireString(body, key);
  if (!isUuid(value)) throw HttpError(400, std::string("\"") + key + "\" must be a UUID.");
  return value;
}

std::optional<std::string> optionalString(const json& body, const char* key) {
  auto it = body.find(key);
  // An explicit null counts as absent, the same as a missing member.
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw HttpError(400, std::string("\"") + key + "\" must be a text.");
  return it->get<std::string>();
}

std::int64_t requireInteger(const json& body, const char* key) {
  auto it = body.find(key);
  // A value written as 2.0 is a float in JSON and is refused here, even though it is whole.
  if (it == body.end() || !it->is_number_integer())
    throw HttpError(400, std::string("\"") + key + "\" must be a whole number.");
  return it->get<std::int64_t>();
}

bool requireBool(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_boolean())
    throw HttpError(400, std::string("\"") + key + "\" must be true or false.");
  return it->get<bool>();
}

}  // namespace hm
