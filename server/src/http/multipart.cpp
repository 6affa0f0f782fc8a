/*
 * Parses multipart/form-data incrementally. feed appends socket bytes to buf_, and process walks a
 * state machine (preamble, delimiter line, part headers, part body, done), calling partBegin,
 * partData and partEnd as each piece becomes certain, then erases what it consumed. Between calls
 * buf_ keeps only a possible partial delimiter or an unfinished header block or delimiter line,
 * and each of these is capped so that malformed input throws MultipartError rather than growing
 * the buffer. boundaryOf and parseHeaders also serve on their own, for the request's Content-Type
 * and for one part's header block.
 */
#include "http/multipart.hpp"

#include "common/util.hpp"
#include "http/message.hpp"

#include <algorithm>
#include <cctype>

namespace hm {

namespace {
// The most bytes a part's header block may reach while its blank line has not yet arrived.
constexpr std::size_t kMaxHeaderBlock = 16 * 1024;

std::string_view trimView(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Parameters of a header value: `form-data; name="file"; filename="a b.txt"`.
std::map<std::string, std::string> headerParams(std::string_view value) {
  // The main value before the first ';' is skipped. Keys are lower-cased and trimmed, and a
  // repeated key keeps its last value.
  std::map<std::string, std::string> out;
  std::size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    const auto eq = value.find('=', i);
    if (eq == std::string_view::npos) break;
    const std::string key = toLowerAscii(trimView(value.substr(i, eq - i)));
    std::size_t j = eq + 1;
    std::string v;
    if (j < value.size() && value[j] == '"') {
      ++j;
      while (j < value.size() && value[j] != '"') {
        // Inside quotes a backslash takes the next character literally, so the quoted text a\"b
        // yields a"b.
        if (value[j] == '\\' && j + 1 < value.size()) ++j;
        v += value[j++];
      }
      // Steps past the closing quote; anything between it and the next ';' is dropped.
      ++j;
      i = value.find(';', j);
    } else {
      const auto semi = value.find(';', j);
      v = std::string(trimView(value.substr(j, semi == std::string_view::npos ? std::string_view::npos : semi - j)));
      i = semi;
    }
    out[key] = v;
  }
  return out;
}
}  // namespace

// With boundary "xyz", delimiter_ is "\r\n--xyz" (7 bytes), and a body starting "--xyz\r\n" is
// found in buf_ as "\r\n--xyz\r\n".
MultipartParser::MultipartParser(std::string boundary, Callbacks callbacks)
    : delimiter_("\r\n--" + boundary), cb_(std::move(callbacks)) {
  // The first delimiter may open the body without a preceding line break.
  buf_ = "\r\n";
}

std::optional<std::string> MultipartParser::boundaryOf(std::string_view contentType) {
  const auto semi = contentType.find(';');
  if (toLowerAscii(trimView(contentType.substr(0, semi))) != "multipart/form-data") return std::nullopt;
  auto params = headerParams(contentType);
  auto it = params.find("boundary");
  // An empty boundary, or one longer than 70 characters, is refused like a missing one.
  if (it == params.end() || it->second.empty() || it->second.size() > 70) return std::nullopt;
  return it->second;
}

PartHeaders MultipartParser::parseHeaders(std::string_view block) {
  PartHeaders h;
  std::size_t i = 0;
  while (i < block.size()) {
    auto end = block.find("\r\n", i);
    if (end == std::string_view::npos) end = block.size();
    const std::string_view line = block.substr(i, end - i);
    i = end + 2;
    const auto colon = line.find(':');
    // Lines without a colon are skipped, including the empty line left after the block's final
    // "\r\n".
    if (colon == std::string_view::npos) continue;
    const std::string name = toLowerAscii(trimView(line.substr(0, colon)));
    const std::string_view value = trimView(line.substr(colon + 1));
    if (name == "content-disposition") {
      auto params = headerParams(value);
      // A disposition without a name gives an empty name, because operator[] supplies an empty
      // string.
      h.name = params["name"];
      if (params.count("filename")) h.fileName = params["filename"];
      // RFC 5987 form: charset'language'percent-encoded
      if (auto it = params.find("filename*"); it != params.end()) {
        const auto first = it->second.find('\'');
        const auto second = first == std::string::npos ? first : it->second.find('\'', first + 1);
        // Only a UTF-8 charset is used: "UTF-8''a%20b.txt" gives "a b.txt" and overrides a plain
        // filename, while any other charset leaves filename as it was.
        if (second != std::string::npos && toLowerAscii(it->second.substr(0, first)) == "utf-8")
          h.fileName = percentDecode(it->second.substr(second + 1), false);
      }
    } else if (name == "content-type") {
      h.contentType = std::string(value);
    }
  }
  return h;
}

void MultipartParser::feed(std::string_view bytes) {
  // Once done, nothing more is buffered, so a long epilogue costs no memory.
  if (state_ == State::Done) return;  // the epilogue is ignored
  buf_.append(bytes);
  process();
}

void MultipartParser::process() {
  // pos counts the bytes consumed across all steps; they are erased once at the end rather than at
  // each step.
  std::size_t pos = 0;
  for (;;) {
    if (state_ == State::Preamble) {
      const auto at = buf_.find(delimiter_, pos);
      if (at == std::string::npos) {
        // Keep a tail that may hold the start of the delimiter; a long preamble is not multipart.
        const std::size_t keep = std::min(buf_.size() - pos, delimiter_.size() - 1);
        preambleBytes_ += buf_.size() - pos - keep;
        pos = buf_.size() - keep;
        if (preambleBytes_ > 64 * 1024) throw MultipartError("no multipart delimiter found");
        break;
      }
      pos = at + delimiter_.size();
      state_ = State::AfterDelimiter;
    } else if (state_ == State::AfterDelimiter) {
      if (buf_.size() - pos < 2) break;
      // "--" right after a delimiter closes the body; the rest of this buffer and every later feed
      // are discarded.
      if (buf_.compare(pos, 2, "--") == 0) {
        state_ = State::Done;
        pos = buf_.size();
        break;
      }
      // transport padding, then the line break before the part's headers
      const auto eol = buf_.find("\r\n", pos);
      if (eol == std::string::npos) {
        if (buf_.size() - pos > 256) throw MultipartError("malformed multipart delimiter line");
        break;
      }
      // Only spaces and tabs may stand between the delimiter and its line break; anything else is
      // malformed.
      if (buf_.find_first_not_of(" \t", pos) != eol) throw MultipartError("malformed multipart delimiter line");
      pos = eol + 2;
      state_ = State::Headers;
    } else if (state_ == State::Headers) {
      // An empty header block ends right away at "\r\n".
      std::size_t end;
      if (buf_.compare(pos, 2, "\r\n") == 0) {
        end = pos;
      } else {
        end = buf_.find("\r\n\r\n", pos);
        if (end == std::string::npos) {
          if (buf_.size() - pos > kMaxHeaderBlock) throw MultipartError("multipart headers too long");
          break;
        }
        // end now covers the last header line's "\r\n", so parseHeaders sees every line
        // terminated, and pos = end + 2 skips the blank line.
        end += 2;
      }
      const PartHeaders h = parseHeaders(std::string_view(buf_).substr(pos, end - pos));
      pos = end + 2;
      if (cb_.partBegin) cb_.partBegin(h);
      state_ = State::Body;
    } else if (state_ == State::Body) {
      const auto at = buf_.find(delimiter_, pos);
      if (at == std::string::npos) {
        // Everything but a possible partial delimiter at the end is content.
        const std::size_t keep = std::min(buf_.size() - pos, delimiter_.size() - 1);
        const std::size_t emit = buf_.size() - pos - keep;
        if (emit && cb_.partData) cb_.partData(std::string_view(buf_).substr(pos, emit));
        pos += emit;
        break;
      }
      // The "\r\n" before "--" belongs to the delimiter, so content never carries the line break
      // that ends it.
      if (at > pos && cb_.partData) cb_.partData(std::string_view(buf_).substr(pos, at - pos));
      if (cb_.partEnd) cb_.partEnd();
      pos = at + delimiter_.size();
      state_ = State::AfterDelimiter;
    } else {
      // Reached only in Done: everything buffered is dropped.
      pos = buf_.size();
      break;
    }
  }
  // Only the unconsumed tail stays for the next feed.
  buf_.erase(0, pos);
}

}  // namespace hm
