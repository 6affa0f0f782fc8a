// The analysis settings, the stored API key, business notes and the AI status.
#include "accounts/accounts.hpp"
#include "chat/chat.hpp"
#include "common/log.hpp"
#include "common/util.hpp"
#include "projects/openai.hpp"
#include "projects/projects.hpp"
#include "store/db.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace hm {

using namespace projects_detail;

namespace {
// Key under which the settings are kept as one JSON text; settings() reads it and saveSettings()
// replaces it whole.
constexpr const char* kSettingsKey = "projects.settings";
// Name of the file inside dataDir_ that holds the raw secretbox key protecting the stored API key.
constexpr const char* kSecretFile = "secret.key";
// The five business note names. settings() fills each one, and putSettings() accepts only these;
// its known() call passes the count 5, which must stay equal to this array's length.
constexpr const char* kContextKeys[5] = {"business", "equipment", "inventory", "capabilities", "responsibilities"};

// The trailing space lets "SELECT " BUSINESS_COLUMNS "FROM ..." join into valid SQL. The column
// order is the one businessFrom() reads by index, from 0 (id) to 8 (revision).
#define BUSINESS_COLUMNS "id, category, text, status, question, sources, locked, updated_at, revision "
}  // namespace

// --- settings ---

std::string serviceHost(const std::string& baseUrl) {
  std::string rest = baseUrl;
  if (auto scheme = rest.find("://"); scheme != std::string::npos) rest.erase(0, scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // The path is already gone, so an '@' in the path can no longer be mistaken for user info.
  if (auto at = rest.rfind('@'); at != std::string::npos) rest.erase(0, at + 1);
  std::string host;
  // A bracketed IPv6 literal keeps its colons: "[::1]:8080" gives "::1", while other hosts are cut
  // at the first ':'.
  if (!rest.empty() && rest.front() == '[') host = rest.substr(1, rest.find(']') - 1);
  else host = rest.substr(0, rest.find(':'));
  for (char& c : host) c = char(std::tolower(static_cast<unsigned char>(c)));
  while (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

// Matches the domain itself or a subdomain on a dot boundary. "api.openai.com" matches because
// ".openai.com" starts at index 3, but "notopenai.com" does not.
bool isOpenAIHost(const std::string& host) {
  const std::string domain = "openai.com";
  return host == domain || (host.size() > domain.size() &&
                            host.compare(host.size() - domain.size() - 1, std::string::npos, "." + domain) == 0);
}

// Starts from the defaults with all five notes empty, so a missing, unparsable or non-object
// stored value yields defaults. Fields missing from the stored JSON keep their defaults one by
// one.
Projects::Settings Projects::settings() {
  Settings s;
  for (const char* key : kContextKeys) s.context[key] = "";
  auto text = db_.meta(kSettingsKey);
  if (!text) return s;
  // Parsing with exceptions off turns malformed text into a discarded value, which fails
  // is_object() below.
  json j = json::parse(*text, nullptr, false);
  if (!j.is_object()) return s;
  s.revision = j.value("revision", s.revision);
  s.enabled = j.value("enabled", s.enabled);
  s.model = j.value("model", s.model);
  s.dailyLimit = j.value("dailyLimit", s.dailyLimit);
  s.excludedChannels = j.value("excludedChannels", s.excludedChannels);
  if (j.contains("context") && j["context"].is_object())
    for (const char* key : kContextKeys) s.context[key] = j["context"].value(key, "");
  return s;
}

// Writes the same field names that settings() reads back.
void Projects::saveSettings(const Settings& s) {
  db_.setMeta(kSettingsKey, json{{"revision", s.revision},
                                 {"enabled", s.enabled},
                                 {"model", s.model},
                                 {"dailyLimit", s.dailyLimit},
                                 {"excludedChannels", s.excludedChannels},
                                 {"context", s.context}}
                                .dump());
}

// The "configured" field only checks that a key is present, in the environment or stored. A stored
// key that cannot be decrypted still counts.
Response Projects::getSettings(Request& req) {
  accounts_.authenticate(req);
  const Settings s = settings();
  json facts = json::array();
  {
    // Business notes are listed in insertion order (seq), each with its source state added.
    auto q = db_.prepare("SELECT " BUSINESS_COLUMNS "FROM business_notes ORDER BY seq");
    while (q.step()) facts.push_back(withSourceState(businessFrom(q)));
  }
  return Response::json(json{{"revision", s.revision},
                             {"enabled", s.enabled},
                             {"model", s.model},
                             {"dailyLimit", s.dailyLimit},
                             {"excludedChannels", s.excludedChannels},
                             {"context", s.context},
                             {"configured", options_.environmentKey || db_.meta(kStoredKey)},
                             {"keyFromEnvironment", options_.environmentKey.has_value()},
                             {"serviceHost", serviceHost(options_.baseUrl)},
                             {"serviceIsOpenAI", isOpenAIHost(serviceHost(options_.baseUrl))},
                             {"learnedFacts", std::move(facts)},
                             {"history", historyOfBusiness()}});
}

// Every check runs before the transaction, so a 400 or 409 leaves the settings, the key and the
// meta values untouched.
Response Projects::putSettings(Request& req) {
  accounts_.authenticate(req);
  const json body = req.jsonBody();
  Settings s = settings();
  s.enabled = requireBool(body, "enabled");
  // The revision check comes only after the body is validated, so a stale but malformed request
  // gets the 400.
  s.model = boundedText(body, "model", 100, "Name the model in 1 to 100 characters.", true);
  const auto limit = body.find("dailyLimit");
  if (limit == body.end() || !limit->is_number_integer() || *limit < 1 || *limit > 500)
    throw HttpError(400, "The daily limit is a whole number from 1 to 500.");
  s.dailyLimit = limit->get<int>();
  const auto excluded = body.find("excludedChannels");
  if (excluded == body.end() || !excluded->is_array())
    throw HttpError(400, "\"excludedChannels\" must be a list of channel ids.");
  // Duplicate channel ids are dropped: ["a","a"] is stored as ["a"].
  s.excludedChannels.clear();
  for (const auto& id : *excluded) {
    if (!id.is_string() || !chat_.channelExists(id.get<std::string>()))
      throw HttpError(400, "Only existing channels can be excluded from analysis.");
    if (std::find(s.excludedChannels.begin(), s.excludedChannels.end(), id) == s.excludedChannels.end())
      s.excludedChannels.push_back(id);
  }
  const auto context = body.find("context");
  if (context == body.end() || !context->is_object()) throw HttpError(400, "\"context\" must hold the business notes.");
  // Unknown note names and non-text values are rejected before anything is assigned.
  for (auto& [key, value] : context->items()) {
    if (!known(kContextKeys, 5, key))
      throw HttpError(400, "Business notes are business, equipment, inventory, capabilities and responsibilities.");
    if (!value.is_string() && !value.is_null()) throw HttpError(400, "Each business note must be a text.");
  }
  // All five notes are replaced from the body; a note left out is not kept from the stored
  // settings.
  for (const char* key : kContextKeys)
    s.context[key] = boundedText(*context, key, 4000, "Keep each business note under 4,000 characters.", false);
  std::optional<std::string> newKey;
  if (auto it = body.find("apiKey"); it != body.end() && !it->is_null()) {
    if (!it->is_string()) throw HttpError(400, "The API key must be a text.");
    // The length limit counts bytes after trimming, so a key of 512 bytes plus surrounding spaces
    // passes.
    const std::string key = trim(it->get<std::string>());
    if (key.empty() || key.size() > 512 || utf8Length(key) < 0)
      throw HttpError(400, "The API key must be 1 to 512 characters.");
    if (!headerSafeKey(key))
      throw HttpError(400, "The API key cannot contain spaces, line breaks or other control characters.");
    newKey = key;
  }
  bool forget = false;
  if (auto it = body.find("forgetKey"); it != body.end() && !it->is_null()) {
    if (!it->is_boolean()) throw HttpError(400, "\"forgetKey\" must be true or false.");
    forget = it->get<bool>();
  }
  // The body's revision must equal the stored one. For example, a body with revision 3 against
  // stored 3 saves as 4.
  checkRevision(body, json(s.revision));
  // s.model already holds the new name, so it is compared with a fresh read of the stored
  // settings.
  const bool modelChanged = s.model != settings().model;
  s.revision += 1;
  Transaction tx(db_);
  saveSettings(s);
  // Removal is the explicit wish: it wins over a key typed at the same time.
  if (forget) forgetKey();
  else if (newKey) storeKey(*newKey);
  // The last error may have been the old key's or the old model's.
  if (forget || newKey || modelChanged) db_.deleteMeta(kErrorKey);
  // The note about a skipped batch is cleared on every save.
  db_.deleteMeta(kSkippedKey);
  tx.commit();
  // The announcement and the engine notice come after the commit, so both see the saved settings.
  announce();
  settingsChanged(!s.enabled);
  return Response::json(json{{"ok", true},
                             {"revision", s.revision},
                             {"serviceHost", serviceHost(options_.baseUrl)},
                             {"serviceIsOpenAI", isOpenAIHost(serviceHost(options_.baseUrl))}});
}

// --- the API key, encrypted at rest with a key kept in its own owner-only file ---

std::optional<std::string> Projects::secretBoxKey() {
  // The file must hold exactly crypto_secretbox_KEYBYTES bytes. A shorter file fails the gcount
  // check, and a longer one fails the end-of-file check.
  std::string key(crypto_secretbox_KEYBYTES, '\0');
  std::ifstream in(dataDir_ / kSecretFile, std::ios::binary);
  if (!in) return std::nullopt;
  in.read(key.data(), std::streamsize(key.size()));
  if (in.gcount() != std::streamsize(key.size()) || in.peek() != std::ifstream::traits_type::eof()) return std::nullopt;
  return key;
}

std::string Projects::newSecretBoxKey() {
  // Written aside and renamed, so a crash never leaves half a key file behind.
  const auto path = dataDir_ / kSecretFile;
  const auto part = dataDir_ / (std::string(kSecretFile) + ".part");
  std::string key(crypto_secretbox_KEYBYTES, '\0');
  randombytes_buf(key.data(), key.size());
  // The file is created with mode 0600, readable and writable by its owner only.
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) throw std::runtime_error("cannot write " + part.string());
  // fsync before the rename puts the bytes on disk before the final name points at them.
  const bool ok = ::write(fd, key.data(), key.size()) == ssize_t(key.size()) && ::fsync(fd) == 0;
  ::close(fd);
  std::error_code ec;
  if (ok) std::filesystem::rename(part, path, ec);
  // On any failure the partial file is removed and an exception is thrown, so the caller's save
  // does not continue.
  if (!ok || ec) {
    std::filesystem::remove(part, ec);
    throw std::runtime_error("cannot write " + path.string());
  }
  return key;
}

void Projects::storeKey(const std::string& plain) {
  // The key file protects the stored API key alone: when it is lost or damaged, the
  // value it protected is being replaced right now, so a new file loses nothing.
  std::optional<std::string> key = secretBoxKey();
  // An existing key file is reused only when it still opens the stored key. With no stored key, or
  // an unreadable one, a fresh file is written. When an environment key is set, readKey() returns
  // it, and the existing file is kept.
  if (!key || !readKey().key) key = newSecretBoxKey();
  // Box layout: nonce, then MAC and ciphertext. For example, a 51-byte API key gives 24 + 16 + 51
  // = 91 bytes, stored as 182 hex characters.
  std::string box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(box.data());
  randombytes_buf(out, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(out + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(plain.data()),
                        plain.size(), out, reinterpret_cast<const unsigned char*>(key->data()));
  // The extra byte holds the terminator that sodium_bin2hex writes; pop_back removes it.
  std::string hex(box.size() * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), out, box.size());
  hex.pop_back();
  db_.setMeta(kStoredKey, hex);
  // The flag is reset so a later read failure is logged again.
  unreadableLogged_ = false;
}

void Projects::forgetKey() {
  db_.deleteMeta(kStoredKey);
  unreadableLogged_ = false;
}

Projects::KeyRead Projects::readKey() {
  // The environment key wins and is returned without looking at the stored value or the key file.
  if (options_.environmentKey) return KeyRead{options_.environmentKey, false};
  auto hex = db_.meta(kStoredKey);
  // With nothing stored, the result has no key and is not marked unreadable.
  if (!hex) return {};
  std::string box(hex->size() / 2, '\0');
  std::size_t length = 0;
  const std::optional<std::string> key = secretBoxKey();
  std::string plain;
  // Decoding fails on any non-hex character. Even an empty API key needs nonce plus MAC, 40 bytes.
  // A missing key file skips decryption entirely.
  bool ok = key &&
            sodium_hex2bin(reinterpret_cast<unsigned char*>(box.data()), box.size(), hex->data(), hex->size(), nullptr,
                           &length, nullptr) == 0 &&
            length >= crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
  if (ok) {
    const auto* in = reinterpret_cast<const unsigned char*>(box.data());
    plain.resize(length - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES);
    // Decryption also authenticates, so a different key file or altered hex fails here.
    ok = crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), in + crypto_secretbox_NONCEBYTES,
                                    length - crypto_secretbox_NONCEBYTES, in,
                                    reinterpret_cast<const unsigned char*>(key->data())) == 0;
  }
  if (!ok) {
    // Kept as it is: restoring the lost key file brings it back; a new key replaces it.
    if (!unreadableLogged_)
      logLine("The stored API key cannot be read (" + std::string(key ? "it does not match " : "missing or damaged ") +
              (dataDir_ / kSecretFile).string() + "); the analysis waits until a partner enters the key again.");
    // The message is written once, until storeKey() or forgetKey() resets the flag.
    unreadableLogged_ = true;
    return KeyRead{std::nullopt, true};
  }
  return KeyRead{std::move(plain), false};
}

// Both "no key" and "unreadable key" come out as nullopt here.
std::optional<std::string> Projects::apiKey() { return readKey().key; }

// --- business notes ---

json Projects::businessFrom(Stmt& s) {
  // The sources column is JSON text; anything unparsable or not an array reads as an empty list.
  json sources = json::parse(s.text(5), nullptr, false);
  if (!sources.is_array()) sources = json::array();
  return json{{"id", s.text(0)},        {"category", s.text(1)},      {"text", s.text(2)},
              {"status", s.text(3)},    {"question", s.text(4)},      {"sources", std::move(sources)},
              {"locked", s.integer(6)}, {"updated_at", s.integer(7)}, {"revision", s.integer(8)}};
}

std::optional<json> Projects::businessSnapshot(const std::string& id) {
  auto s = db_.prepare("SELECT " BUSINESS_COLUMNS "FROM business_notes WHERE id = ?1");
  s.args(id);
  // nullopt when no note has this id.
  if (!s.step()) return std::nullopt;
  return businessFrom(s);
}

// Writes every stored field back by id; sources is dumped to text, the form businessFrom() parses.
void Projects::saveBusiness(const json& n) {
  db_.prepare(
         "UPDATE business_notes SET category = ?2, text = ?3, status = ?4, question = ?5, sources = ?6, locked = ?7, "
         "updated_at = ?8, revision = ?9 WHERE id = ?1")
      .args(n["id"].get<std::string>(), n["category"].get<std::string>(), n["text"].get<std::string>(),
            n["status"].get<std::string>(), n["question"].get<std::string>(), n["sources"].dump(),
            n["locked"].get<std::int64_t>(), n["updated_at"].get<std::int64_t>(), n["revision"].get<std::int64_t>())
      .run();
}

std::string Projects::createBusiness(const Actor& by, json f, const std::string& reason) {
  const std::string id = randomId();
  // locked and revision are not inserted, so they take the table's defaults. Question and sources
  // default to "" and [] when the fields lack them.
  db_.prepare(
         "INSERT INTO business_notes(id, category, text, status, question, sources, updated_at) "
         "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)")
      .args(id, f["category"].get<std::string>(), f["text"].get<std::string>(), f["status"].get<std::string>(),
            f.value("question", ""), f.value("sources", json::array()).dump(), nowMs())
      .run();
  // The snapshot is read back from the row, so the history entry records the stored defaults as
  // well, with a null before.
  writeHistory(by, "business", id, nullptr, *businessSnapshot(id), reason);
  return id;
}

Response Projects::editBusiness(Request& req) {
  const User me = accounts_.authenticate(req);
  auto before = businessSnapshot(req.params["id"]);
  if (!before) throw HttpError(404, "This business note does not exist.");
  const json body = req.jsonBody();
  json after = *before;
  after["category"] = boundedText(body, "category", 120, "Keep the category under 120 characters.", true);
  after["text"] = boundedText(body, "text", 2000, "Write the business note in 1 to 2,000 characters.", true);
  // A missing status becomes "", which fails the check below.
  const std::string status = optionalString(body, "status").value_or("");
  if (status != "active" && status != "pending" && status != "dismissed" && status != "superseded")
    throw HttpError(400, "The state of a business note must be active, pending, dismissed or superseded.");
  after["status"] = status;
  // The clarification question is kept only for pending notes; every other state clears it.
  after["question"] = status == "pending" ? boundedText(body, "question", 600,
                                                        "Keep the clarification question under 600 characters.", false)
                                          : std::string();
  // Every partner edit leaves the note locked.
  after["locked"] = 1;
  checkRevision(body, (*before)["revision"]);
  // The first matching case wins. A pending note that is confirmed with corrected text is recorded
  // as "Corrected", and a dismissal with new text as "Dismissed".
  const char* reason = status == "dismissed"                                    ? "Dismissed the business note"
                       : after["text"] != (*before)["text"]                     ? "Corrected the business note"
                       : (*before)["status"] == "pending" && status == "active" ? "Confirmed the business note"
                                                                                : "Changed the business note";
  Transaction tx(db_);
  change(Actor{me.id, me.name}, "business", *before, after, reason);
  tx.commit();
  announce();
  // The note is read again after the commit, so the reply shows the row as change() stored it.
  return Response::json(withSourceState(*businessSnapshot(req.params["id"])));
}

}  // namespace hm
