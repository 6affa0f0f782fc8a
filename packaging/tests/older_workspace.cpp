// Writes the workspace database an older hollowmere-server left behind: the schema as its
// first VERSION migrations made it (the server's own statements, nothing else) and the
// data two people had by then, so an upgrade can be tried on it.
//   hollowmere-older-workspace DATABASE VERSION EMAIL PASSWORD
// It prints what it wrote, one "key value" a line.
#include "store/schema.hpp"

#include <sodium.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

sqlite3* db = nullptr;

// On any failure, prints SQLite's message and the first 200 characters of the statement, then
// exits with status 1. The open transaction is therefore never committed.
void exec(const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::fprintf(stderr, "older-workspace: %s\n  in: %.200s\n", error ? error : "?", sql.c_str());
    std::exit(1);
  }
}

// %Q wraps the text in single quotes and doubles any quote inside, so e-mails and hashes can be
// placed directly in SQL text.
std::string quoted(const std::string& text) {
  char* q = sqlite3_mprintf("%Q", text.c_str());
  std::string out(q);
  sqlite3_free(q);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: hollowmere-older-workspace DATABASE VERSION EMAIL PASSWORD\n");
    return 2;
  }
  const std::string path = argv[1];
  // atoi gives 0 for text that is not a number, and the range check below rejects it.
  const int version = std::atoi(argv[2]);
  const std::string email = argv[3];
  const std::string password = argv[4];
  // Running the first VERSION migrations gives the schema at user_version VERSION. With five
  // migrations, VERSION may be 2 to 4, and 4 runs steps 0 to 3.
  const auto& steps = hm::schemaMigrations();
  // Version 2 is the first with projects; the newest is no older one.
  if (version < 2 || version >= int(steps.size())) {
    std::fprintf(stderr, "older-workspace: VERSION must be from 2 to %zu\n", steps.size() - 1);
    return 2;
  }
  if (sodium_init() < 0) return 1;
  // The hash is made before the database file, so a hashing failure leaves no file behind.
  char hash[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(hash, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    return 1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_EXCLUSIVE,
                      nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "older-workspace: cannot create %s\n", path.c_str());
    return 1;
  }
  exec("PRAGMA journal_mode=WAL");
  exec("BEGIN");
  // Migrations and data share one transaction, so an exit from exec leaves nothing committed.
  for (int v = 0; v < version; ++v) exec(steps[std::size_t(v)]);
  exec("PRAGMA user_version = " + std::to_string(version));

  // A fixed base keeps every run alike; each row's time is a small offset from it.
  const std::int64_t t = 1'750'000'000'000;  // mid-2025, in milliseconds
  exec("INSERT INTO users(id, email, email_key, name, password_hash, created_at) VALUES('older-ann', " +
       quoted(email) + ", " + quoted(email) + ", 'Ann', " + quoted(hash) + ", " + std::to_string(t) + ")");
  // Ben gets "!" as his hash, which never verifies, so only Ann can sign in with a password.
  exec("INSERT INTO users(id, email, email_key, name, password_hash, created_at) VALUES('older-ben', "
       "'ben@example.org', 'ben@example.org', 'Ben', '!', " +
       std::to_string(t + 1) + ")");
  const char* channels[][2] = {{"general", "Everything the two of you say, in one place."},
                               {"projects", "What you are building together."},
                               {"ideas", "Ideas worth keeping."}};
  for (int i = 0; i < 3; ++i)
    exec(std::string("INSERT INTO channels(id, name, description, created_at) VALUES('") + channels[i][0] + "', '" +
         channels[i][0] + "', " + quoted(channels[i][1]) + ", " + std::to_string(t + i) + ")");
  const char* bodies[] = {"Written before the upgrade, by Ann", "And answered before the upgrade, by Ben",
                          "A third message from the older server"};
  for (int i = 0; i < 3; ++i) {
    const std::string seq = std::to_string(i + 1);
    // seq runs 1 to 3. The second message is Ben's, and the times are t+1000, t+2000 and t+3000.
    exec("INSERT INTO messages(seq, id, channel_id, user_id, body, created_at) VALUES(" + seq + ", 'older-m" + seq +
         "', 'general', '" + (i == 1 ? "older-ben" : "older-ann") + "', " + quoted(bodies[i]) + ", " +
         std::to_string(t + 1000 * (i + 1)) + ")");
    // Each search row reuses its message's seq as its rowid.
    exec("INSERT INTO message_search(rowid, body, file_name) VALUES(" + seq + ", " + quoted(bodies[i]) + ", '')");
  }
  // projects and project_history exist from version 2 on, which is why VERSION must be at least 2.
  exec("INSERT INTO projects(id, name, goal, created_at, updated_at) VALUES('older-p1', 'Garden shed', "
       "'A shed by the spring', " +
       std::to_string(t + 5000) + ", " + std::to_string(t + 5000) + ")");
  exec("INSERT INTO project_history(id, record_type, record_id, project_id, actor_id, actor_name, reason, after, "
       "created_at) VALUES('older-h1', 'project', 'older-p1', 'older-p1', 'older-ann', 'Ann', 'Created the project', "
       "'{\"id\":\"older-p1\",\"name\":\"Garden shed\",\"goal\":\"A shed by the spring\",\"stage\":\"project\"}', " +
       std::to_string(t + 5000) + ")");
  exec("COMMIT");
  // The older server stopped cleanly: everything is in the database file itself.
  exec("PRAGMA wal_checkpoint(TRUNCATE)");
  exec("PRAGMA journal_mode=DELETE");
  sqlite3_close(db);

  // The printed counts are literals, and they must change along with the inserts above.
  std::printf("version %d\nusers 2\nmessages 3\nprojects 1\nmessage %s\n", version, bodies[0]);
  return 0;
}
