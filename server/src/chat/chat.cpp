/*
 * Serves the chat HTTP API: channels, message pages, sending, editing, pinning, read marks,
 * library lists and search, all through prepared database statements, with changes broadcast over
 * the hub. Every message read uses the shared MESSAGE_COLUMNS and MESSAGE_JOINS select and goes
 * through messagesFrom, so every answer has the same shape. Each stored message gets a row in
 * message_search, keyed by its seq, through indexMessage, and an edit rebuilds that row. Creation
 * times come from nextStamp and never repeat, and the paging cursors, unread counts and read marks
 * all compare against them. The general channel is special: its page, unread count and read mark
 * cover every channel.
 */
#include "chat/chat.hpp"

#include "accounts/accounts.hpp"
#include "common/util.hpp"
#include "realtime/hub.hpp"
#include "store/db.hpp"

#include <algorithm>

namespace hm {

namespace {
constexpr const char* kGeneral = "general";
constexpr const char* kNoChannel = "This channel does not exist.";
constexpr const char* kNoMessage = "This message does not exist.";

// Accepts 1 to 40 bytes of lowercase ASCII letters, digits and hyphens; for example, "my-plans"
// passes and "My Plans" fails.
bool validChannelName(const std::string& name) {
  if (name.empty() || name.size() > 40) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// Length is counted in UTF-8 characters, not bytes, and a negative count means the body is not
// valid UTF-8.
void checkBody(const std::string& body) {
  const long length = utf8Length(body);
  if (length < 0) throw HttpError(400, "The message is not valid UTF-8.");
  if (length > Chat::kMaxBodyChars) throw HttpError(400, "Messages can be at most 20,000 characters long.");
}
}  // namespace

// Columns of every message answer, in the order messagesFrom reads them.
#define MESSAGE_COLUMNS                                                                                      \
  "m.id, m.channel_id, m.user_id, u.name, m.body, m.kind, m.created_at, m.edited_at, m.reply_to, m.pinned, " \
  "m.file_id, f.name, f.size, m.project_id, m.call_id, m.seq, p.name, p.stage, c.state, c.answered_at, "     \
  "c.ended_at, c.transcript_status, c.recording_allowed, c.media_type, c.solo, c.replay_status "
// A call message's call members are read from its call, so they are never stale.
#define MESSAGE_JOINS                                                                                \
  " JOIN users u ON u.id = m.user_id LEFT JOIN files f ON f.id = m.file_id LEFT JOIN projects p ON " \
  "p.id = m.project_id LEFT JOIN calls c ON c.id = m.call_id "

// lastStamp_ starts at the newest stored creation time (0 when there are no messages), so
// nextStamp keeps rising across restarts.
Chat::Chat(Db& db, Hub& hub, Accounts& accounts, std::filesystem::path filesDir)
    : db_(db), hub_(hub), accounts_(accounts), filesDir_(std::move(filesDir)) {
  auto s = db_.prepare("SELECT COALESCE(MAX(created_at), 0) FROM messages");
  s.step();
  lastStamp_ = s.integer(0);
}

void Chat::registerRoutes(Router& r) {
  r.add("GET", "/api/channels", [this](Request& q) { return listChannels(q); });
  r.add("POST", "/api/channels", [this](Request& q) { return createChannel(q); });
  r.add("GET", "/api/channels/{id}/messages", [this](Request& q) { return listMessages(q); });
  r.add("POST", "/api/channels/{id}/messages", [this](Request& q) { return sendMessage(q); });
  r.add("POST", "/api/channels/{id}/read", [this](Request& q) { return markRead(q); });
  r.add("PATCH", "/api/messages/{id}", [this](Request& q) { return editMessage(q); });
  r.add("POST", "/api/messages/{id}/pin", [this](Request& q) { return pinMessage(q); });
  r.add("GET", "/api/reads", [this](Request& q) { return listReads(q); });
  r.addUpload(
      "/api/files", {kMaxFileBytes, "Files can be at most 100 MB."},
      [this](const Request& q) { accounts_.authenticate(q); }, [this](Request& q) { return uploadFile(q); });
  r.add("GET", "/api/files/{id}", [this](Request& q) { return downloadFile(q); });
  r.add("GET", "/api/library", [this](Request& q) { return library(q); });
  r.add("GET", "/api/search", [this](Request& q) { return search(q); });
}

// Uses INSERT OR IGNORE, so running this again leaves existing channels untouched. Each channel's
// id is also its name, and the index added to now gives the three channels distinct creation times
// in seed order.
void Chat::createWorkspaceChannels() {
  const std::int64_t now = nowMs();
  struct Seed {
    const char* id;
    const char* description;
  };
  const Seed seeds[] = {{"general", "Everything the two of you say, in one place."},
                        {"projects", "What you are building together."},
                        {"ideas", "Ideas worth keeping."}};
  for (std::size_t i = 0; i < std::size(seeds); ++i)
    db_.prepare("INSERT OR IGNORE INTO channels(id, name, description, created_at) VALUES(?1, ?1, ?2, ?3)")
        .args(seeds[i].id, seeds[i].description, now + std::int64_t(i))
        .run();
}

bool Chat::channelExists(const std::string& id) {
  auto s = db_.prepare("SELECT 1 FROM channels WHERE id = ?1");
  s.args(id);
  return s.step();
}

// Returns the clock time unless that would not pass the last stamp. For example, a last stamp of
// 5000 and a clock reading of 4990 give 5001. Creation times therefore never tie or go backwards,
// which the strict before cursor relies on.
std::int64_t Chat::nextStamp() {
  lastStamp_ = std::max(nowMs(), lastStamp_ + 1);
  return lastStamp_;
}

// Reads columns by position in MESSAGE_COLUMNS order. Nullable fields start as null, and the file,
// project and call fields are added only when their column is set. A missing call row is detected
// by a null call state, because of the LEFT JOIN.
json Chat::messagesFrom(Stmt& s) {
  json list = json::array();
  while (s.step()) {
    json m = {{"id", s.text(0)},     {"channel_id", s.text(1)}, {"user_id", s.text(2)},       {"user_name", s.text(3)},
              {"body", s.text(4)},   {"kind", nullptr},         {"created_at", s.integer(6)}, {"edited_at", nullptr},
              {"reply_to", nullptr}, {"pinned", s.integer(9)},  {"file_id", nullptr},         {"project_id", nullptr}};
    if (!s.isNull(5)) m["kind"] = s.text(5);
    if (!s.isNull(7)) m["edited_at"] = s.integer(7);
    if (!s.isNull(8)) m["reply_to"] = s.text(8);
    if (!s.isNull(10)) {
      m["file_id"] = s.text(10);
      m["file_name"] = s.text(11);
      m["file_size"] = s.integer(12);
    }
    if (!s.isNull(13)) {
      m["project_id"] = s.text(13);
      // A project that has no joined row gives a null name, and a missing stage reads as
      // "project".
      m["project_name"] = s.isNull(16) ? json(nullptr) : json(s.text(16));
      m["project_stage"] = s.isNull(17) ? std::string("project") : s.text(17);
    }
    if (!s.isNull(14)) m["call_id"] = s.text(14);
    if (!s.isNull(18)) {
      m["call_state"] = s.text(18);
      m["call_answered_at"] = s.isNull(19) ? json(nullptr) : json(s.integer(19));
      m["call_ended_at"] = s.isNull(20) ? json(nullptr) : json(s.integer(20));
      m["transcript_status"] = s.text(21);
      m["recording_allowed"] = s.integer(22);
      m["media_type"] = s.text(23);
      m["solo_recording"] = s.integer(24);
      m["replay_status"] = s.text(25);
    }
    list.push_back(std::move(m));
  }
  return list;
}

// A call message has an empty body and kind 'call'. It still gets a search row, while the words
// spoken in the call are found through the call transcripts.
json Chat::postCallMessage(const std::string& channelId, const std::string& userId, const std::string& callId) {
  const std::string id = randomId();
  db_.prepare(
         "INSERT INTO messages(id, channel_id, user_id, body, kind, created_at, call_id) "
         "VALUES(?1, ?2, ?3, '', 'call', ?4, ?5)")
      .args(id, channelId, userId, nextStamp(), callId)
      .run();
  // The new row's rowid serves as its seq, which keys the search row.
  indexMessage(db_.lastInsertRowid(), "", std::nullopt, false);
  return *messageById(id);
}

std::optional<json> Chat::firstMessage(Stmt& s) {
  json list = messagesFrom(s);
  if (list.empty()) return std::nullopt;
  return list[0];
}

std::optional<json> Chat::callMessage(const std::string& callId) {
  auto s =
      db_.prepare("SELECT " MESSAGE_COLUMNS "FROM messages m" MESSAGE_JOINS "WHERE m.call_id = ?1 AND m.kind = 'call'");
  s.args(callId);
  return firstMessage(s);
}

std::optional<json> Chat::messageById(const std::string& id) {
  auto s = db_.prepare("SELECT " MESSAGE_COLUMNS "FROM messages m" MESSAGE_JOINS "WHERE m.id = ?1");
  s.args(id);
  return firstMessage(s);
}

// With replace set, the old search row for this seq is deleted before the new one is inserted. A
// missing file name is stored as empty text.
void Chat::indexMessage(std::int64_t seq, const std::string& body, const std::optional<std::string>& fileName,
                        bool replace) {
  if (replace) db_.prepare("DELETE FROM message_search WHERE rowid = ?1").args(seq).run();
  db_.prepare("INSERT INTO message_search(rowid, body, file_name) VALUES(?1, ?2, ?3)")
      .args(seq, body, fileName.value_or(""))
      .run();
}

// A channel's unread count is the number of messages after the user's read mark that someone else
// wrote. With no mark, the count starts from 0, so every such message counts.
Response Chat::listChannels(Request& req) {
  const User me = accounts_.authenticate(req);
  std::map<std::string, std::int64_t> marks;
  {
    auto s = db_.prepare("SELECT channel_id, read_at FROM reads WHERE user_id = ?1");
    s.args(me.id);
    while (s.step()) marks[s.text(0)] = s.integer(1);
  }
  json list = json::array();
  auto s = db_.prepare("SELECT id, name, description FROM channels ORDER BY rowid");
  while (s.step()) {
    const std::string id = s.text(0);
    const std::int64_t since = marks.count(id) ? marks[id] : 0;
    // General's count takes in the partner's messages of every channel, as its conversation does.
    auto count =
        id == kGeneral
            ? db_.prepare("SELECT COUNT(*) FROM messages WHERE created_at > ?1 AND user_id <> ?2")
            : db_.prepare("SELECT COUNT(*) FROM messages WHERE channel_id = ?3 AND created_at > ?1 AND user_id <> ?2");
    // Placeholder ?3 exists only in the per-channel query, so it is bound only there.
    count.bind(1, since).bind(2, me.id);
    if (id != kGeneral) count.bind(3, id);
    count.step();
    list.push_back(json{{"id", id}, {"name", s.text(1)}, {"description", s.text(2)}, {"unread", count.integer(0)}});
  }
  return Response::json(list);
}

// A duplicate name is rejected with 409 by a lookup before the insert. New channels get a random
// id, unlike the seeded ones, whose id is their name.
Response Chat::createChannel(Request& req) {
  accounts_.authenticate(req);
  const json body = req.jsonBody();
  const std::string name = trim(requireString(body, "name"));
  const std::string description = trim(optionalString(body, "description").value_or(""));
  if (!validChannelName(name))
    throw HttpError(400, "Use 1 to 40 lowercase letters, digits or hyphens for the channel name.");
  const long descriptionLength = utf8Length(description);
  // The description may have up to 500 characters, counted in UTF-8; invalid UTF-8 gets the same
  // error.
  if (descriptionLength < 0 || descriptionLength > 500)
    throw HttpError(400, "Keep the description under 500 characters.");
  {
    auto s = db_.prepare("SELECT 1 FROM channels WHERE name = ?1");
    s.args(name);
    if (s.step()) throw HttpError(409, "A channel with this name already exists.");
  }
  const std::string id = randomId();
  db_.prepare("INSERT INTO channels(id, name, description, created_at) VALUES(?1, ?2, ?3, ?4)")
      .args(id, name, description, nowMs())
      .run();
  // Only the event type is broadcast, with no channel data.
  hub_.broadcast(json{{"type", "channels.updated"}});
  return Response::json(json{{"id", id}, {"name", name}, {"description", description}, {"unread", 0}}, 201);
}

Response Chat::listMessages(Request& req) {
  accounts_.authenticate(req);
  const std::string channel = req.params["id"];
  if (!channelExists(channel)) throw HttpError(404, kNoChannel);
  // A page holds messages strictly older than before. Without the parameter, before is INT64_MAX,
  // so the first page holds the newest messages.
  const std::int64_t before = beforeParam(req);
  // Newest first with LIMIT, then reversed: pages are oldest first on the wire.
  auto s = channel == kGeneral
               ? db_.prepare("SELECT " MESSAGE_COLUMNS "FROM messages m" MESSAGE_JOINS
                             "WHERE m.created_at < ?1 ORDER BY m.created_at DESC LIMIT ?3")
               : db_.prepare("SELECT " MESSAGE_COLUMNS "FROM messages m" MESSAGE_JOINS
                             "WHERE m.channel_id = ?2 AND m.created_at < ?1 ORDER BY m.created_at DESC LIMIT ?3");
  s.bind(1, before);
  if (channel != kGeneral) s.bind(2, channel);
  s.bind(3, kPageSize);
  json page = messagesFrom(s);
  std::reverse(page.begin(), page.end());
  return Response::json(page);
}

Response Chat::sendMessage(Request& req) {
  const User me = accounts_.authenticate(req);
  const std::string channel = req.params["id"];
  if (!channelExists(channel)) throw HttpError(404, kNoChannel);
  const json body = req.jsonBody();
  const std::string clientId = requireUuid(body, "clientId");

  // A retry of a message that was stored already (its answer was lost) gets the stored one.
  if (auto id = sentBefore(me.id, clientId)) return Response::json(*messageById(*id));

  NewMessage m;
  m.channel = channel;
  m.body = optionalString(body, "body").value_or("");
  m.clientId = clientId;
  m.fileId = optionalString(body, "fileId");
  m.replyTo = optionalString(body, "replyTo");
  checkMessage(m);
  Transaction tx(db_);
  const std::string id = storeMessage(me.id, m);
  tx.commit();
  // Broadcasts only after the commit, so listeners never see a message that could still be rolled
  // back.
  announceMessage(id);
  return Response::json(*messageById(id), 201);
}

// The whole text must parse as an integer: "12abc" leaves characters unused and is rejected. Text
// stoll cannot read, or a number out of range, also ends in the same 400 error.
std::int64_t Chat::beforeParam(const Request& req) {
  auto b = req.queryParam("before");
  if (!b) return INT64_MAX;
  try {
    std::size_t used = 0;
    const std::int64_t before = std::stoll(*b, &used);
    if (used == b->size()) return before;
  } catch (const std::exception&) {
  }
  throw HttpError(400, "\"before\" must be a time in milliseconds.");
}

std::optional<std::string> Chat::sentBefore(const std::string& userId, const std::string& clientId) {
  auto s = db_.prepare("SELECT id FROM messages WHERE user_id = ?1 AND client_id = ?2");
  s.args(userId, clientId);
  if (!s.step()) return std::nullopt;
  return s.text(0);
}

// Checks in order: body encoding and length, that the attached file exists, that there is a body
// or a file, and that the replied-to message exists.
void Chat::checkMessage(const NewMessage& m) {
  checkBody(m.body);
  if (m.fileId) {
    auto s = db_.prepare("SELECT 1 FROM files WHERE id = ?1");
    s.args(*m.fileId);
    if (!s.step()) throw HttpError(400, "The attached file does not exist.");
  }
  if (isBlank(m.body) && !m.fileId) throw HttpError(400, "Write a message or attach a file.");
  if (m.replyTo && !messageById(*m.replyTo)) throw HttpError(400, "The message you replied to does not exist.");
}

// Looks up the attached file's name so that it is indexed with the body, which lets a search find
// the message by file name. projectId and kind are stored exactly as given.
std::string Chat::storeMessage(const std::string& userId, const NewMessage& m) {
  std::optional<std::string> fileName;
  if (m.fileId) {
    auto s = db_.prepare("SELECT name FROM files WHERE id = ?1");
    s.args(*m.fileId);
    if (s.step()) fileName = s.text(0);
  }
  const std::string id = randomId();
  db_.prepare(
         "INSERT INTO messages(id, channel_id, user_id, body, created_at, reply_to, file_id, client_id, project_id, "
         "kind) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)")
      .args(id, m.channel, userId, m.body, nextStamp(), m.replyTo, m.fileId, m.clientId, m.projectId, m.kind)
      .run();
  indexMessage(db_.lastInsertRowid(), m.body, fileName, false);
  return id;
}

void Chat::announceMessage(const std::string& id) {
  // A message that can no longer be read is not broadcast.
  if (auto message = messageById(id)) hub_.broadcast(json{{"type", "message.created"}, {"message", *message}});
}

// Pages through a project's comments the same way listMessages pages a channel: strictly older
// than before, oldest first.
json Chat::projectComments(const std::string& projectId, std::int64_t before) {
  auto s = db_.prepare("SELECT " MESSAGE_COLUMNS "FROM messages m" MESSAGE_JOINS
                       "WHERE m.project_id = ?1 AND m.created_at < ?2 ORDER BY m.created_at DESC LIMIT ?3");
  s.args(projectId, before, kPageSize);
  json page = messagesFrom(s);
  std::reverse(page.begin(), page.end());
  return page;
}

Response Chat::markRead(Request& req) {
  const User me = accounts_.authenticate(req);
  const std::string channel = req.params["id"];
  if (!channelExists(channel)) throw HttpError(404, kNoChannel);
  const json body = req.jsonBody();
  // A mark past the newest message would hide messages not yet written.
  const std::int64_t readAt = std::min(requireInteger(body, "readAt"), lastStamp_);
  if (readAt < 0) throw HttpError(400, "\"readAt\" must be a time in milliseconds.");

  std::vector<std::string> targets;
  // A mark on general moves the mark of every channel, because general's page shows every channel.
  if (channel == kGeneral) {
    auto s = db_.prepare("SELECT id FROM channels");
    while (s.step()) targets.push_back(s.text(0));
  } else {
    targets.push_back(channel);
  }
  std::vector<std::string> moved;
  Transaction tx(db_);
  for (const auto& c : targets) {
    // The upsert only moves a mark forward. db_.changes() is 0 when an existing mark is already at
    // or past readAt, so only channels whose mark moved are broadcast, and only after the commit.
    db_.prepare(
           "INSERT INTO reads(user_id, channel_id, read_at) VALUES(?1, ?2, ?3) "
           "ON CONFLICT(user_id, channel_id) DO UPDATE SET read_at = excluded.read_at "
           "WHERE excluded.read_at > reads.read_at")
        .args(me.id, c, readAt)
        .run();
    if (db_.changes() > 0) moved.push_back(c);
  }
  tx.commit();
  for (const auto& c : moved)
    hub_.broadcast(json{{"type", "read"}, {"userId", me.id}, {"channelId", c}, {"readAt", readAt}});
  return Response::json(json{{"ok", true}});
}

// Only the author may edit, and call messages cannot be edited. The body rules are the same as for
// sending, with the stored attachment counting as content. edited_at uses nowMs, and created_at is
// unchanged, so the message keeps its place in the pages. The search row is rebuilt with the
// stored file name.
Response Chat::editMessage(Request& req) {
  const User me = accounts_.authenticate(req);
  const std::string id = req.params["id"];
  const json body = req.jsonBody();
  const std::string text = requireString(body, "body");
  auto s = db_.prepare(
      "SELECT m.user_id, m.kind, m.file_id, m.seq, f.name FROM messages m "
      "LEFT JOIN files f ON f.id = m.file_id WHERE m.id = ?1");
  s.args(id);
  if (!s.step()) throw HttpError(404, kNoMessage);
  if (s.text(0) != me.id) throw HttpError(403, "You can edit only your own messages.");
  // Comparing optionals treats a null kind as not a call.
  if (s.optText(1) == std::optional<std::string>("call")) throw HttpError(400, "Call messages cannot be edited.");
  const bool hasFile = !s.isNull(2);
  const std::int64_t seq = s.integer(3);
  const auto fileName = s.optText(4);
  checkBody(text);
  if (isBlank(text) && !hasFile) throw HttpError(400, "Write a message or attach a file.");

  Transaction tx(db_);
  db_.prepare("UPDATE messages SET body = ?1, edited_at = ?2 WHERE id = ?3").args(text, nowMs(), id).run();
  indexMessage(seq, text, fileName, true);
  tx.commit();
  json message = *messageById(id);
  hub_.broadcast(json{{"type", "message.updated"}, {"message", message}});
  return Response::json(message);
}

// Any signed-in user may pin or unpin any message. SQLite counts matched rows even when the value
// stays the same, so 404 means only that the id is unknown.
Response Chat::pinMessage(Request& req) {
  accounts_.authenticate(req);
  const std::string id = req.params["id"];
  const bool pinned = requireBool(req.jsonBody(), "pinned");
  db_.prepare("UPDATE messages SET pinned = ?1 WHERE id = ?2").args(pinned ? 1 : 0, id).run();
  if (db_.changes() == 0) throw HttpError(404, kNoMessage);
  json message = *messageById(id);
  hub_.broadcast(json{{"type", "message.updated"}, {"message", message}});
  return Response::json(message);
}

Response Chat::listReads(Request& req) {
  accounts_.authenticate(req);
  json list = json::array();
  auto s = db_.prepare("SELECT user_id, channel_id, read_at FROM reads");
  while (s.step()) list.push_back(json{{"user_id", s.text(0)}, {"channel_id", s.text(1)}, {"read_at", s.integer(2)}});
  return Response::json(list);
}

Response Chat::library(Request& req) {
  accounts_.authenticate(req);
  const std::string filter = req.queryParam("filter").value_or("");
  // The filter picks one of three fixed SQL fragments, so no request text reaches the query; an
  // unknown or missing filter gets 400.
  const char* where = filter == "files"    ? "m.file_id IS NOT NULL"
                      : filter == "calls"  ? "m.kind = 'call'"
                      : filter == "pinned" ? "m.pinned = 1"
                                           : nullptr;
  if (!where) throw HttpError(400, "Choose the files, calls or pinned list.");
  std::string sql = std::string("SELECT " MESSAGE_COLUMNS "FROM messages m" MESSAGE_JOINS "WHERE ") + where +
                    " ORDER BY m.created_at DESC LIMIT " + std::to_string(kLibraryLimit);
  auto s = db_.prepare(sql);
  return Response::json(messagesFrom(s));
}

Response Chat::search(Request& req) {
  accounts_.authenticate(req);
  const std::string q = trim(req.queryParam("q").value_or(""));
  // Every word must match; the last one also as a prefix, so results follow typing.
  // Words are quoted, so nothing typed is read as FTS5 syntax.
  // Control characters (a NUL included) separate words like spaces: none may reach the index.
  auto separator = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isspace(u) || u < 0x20 || u == 0x7f;
  };
  // Splits the query at whitespace and control characters. A word is kept only if it holds an
  // ASCII letter or digit or a byte of 0x80 or above, so "--" is dropped, and at most 16 words are
  // kept.
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < q.size()) {
    while (i < q.size() && separator(q[i])) ++i;
    std::size_t j = i;
    while (j < q.size() && !separator(q[j])) ++j;
    if (j > i) {
      std::string w = q.substr(i, j - i);
      const bool hasWordChar = std::any_of(w.begin(), w.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80;
      });
      if (hasWordChar && words.size() < 16) words.push_back(std::move(w));
    }
    i = j;
  }
  // An empty word list, or a query that is not valid UTF-8, gives an empty list instead of running
  // the search.
  if (words.empty() || utf8Length(q) < 0) return Response::json(json::array());
  std::string match;
  // Quotes each word and doubles any quote inside it; the last word gets a * to match as a prefix.
  // For example, the input big "red becomes the match "big" """red"*.
  for (std::size_t k = 0; k < words.size(); ++k) {
    std::string quoted = "\"";
    for (char c : words[k]) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    quoted += "\"";
    if (k + 1 == words.size()) quoted += "*";
    match += (k ? " " : "") + quoted;
  }
  // Takes the kSearchLimit hits with the highest seq, then joins them to their messages and sorts
  // them newest first by creation time.
  auto s = db_.prepare(
      "WITH hits AS (SELECT rowid AS seq FROM message_search WHERE message_search MATCH ?1 "
      "ORDER BY rowid DESC LIMIT ?2) "
      "SELECT " MESSAGE_COLUMNS "FROM hits JOIN messages m ON m.seq = hits.seq" MESSAGE_JOINS
      "ORDER BY m.created_at DESC");
  s.args(match, kSearchLimit);
  json found = messagesFrom(s);
  // searchCalls is optional; when it is set and finds calls, their messages take priority over the
  // same messages found by the message search.
  if (searchCalls) {
    json calls = searchCalls(match, kSearchLimit);
    if (!calls.empty()) {
      // A call's message found by its words replaces the same message found otherwise.
      json merged = calls;
      for (auto& m : found) {
        // Duplicates are found by message id; the call version carries match_start_ms.
        const bool dup = std::any_of(calls.begin(), calls.end(), [&](const json& c) { return c["id"] == m["id"]; });
        if (!dup) merged.push_back(std::move(m));
      }
      // The stable sort orders results newest first by created_at, and the list is then cut back
      // to kSearchLimit.
      std::stable_sort(merged.begin(), merged.end(), [](const json& a, const json& b) {
        return a.value("created_at", std::int64_t(0)) > b.value("created_at", std::int64_t(0));
      });
      if (merged.size() > std::size_t(kSearchLimit)) merged.erase(merged.begin() + kSearchLimit, merged.end());
      found = std::move(merged);
    }
  }
  return Response::json(found);
}

}  // namespace hm
