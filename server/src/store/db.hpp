#pragma once
// The one SQLite connection of the server. Every statement is prepared
// (nothing is ever built from input) and cached by its SQL text.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace hm {

struct DbError : std::runtime_error {
  int code;
  DbError(int code, const std::string& what) : std::runtime_error(what), code(code) {}
  bool constraint() const;
};

class Stmt {
 public:
  explicit Stmt(sqlite3_stmt* s) : s_(s) {}
  Stmt(Stmt&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();  // resets the cached statement for its next use

  // Binding is 1-based, in the order of the SQL's parameters.
  Stmt& bind(int i, std::int64_t v);
  Stmt& bind(int i, int v) { return bind(i, std::int64_t(v)); }
  Stmt& bind(int i, std::string_view v);
  Stmt& bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
  Stmt& bind(int i, const char* v) { return bind(i, std::string_view(v)); }
  Stmt& bind(int i, const std::optional<std::string>& v);
  Stmt& bindNull(int i);

  template <class... A>
  Stmt& args(const A&... a) {
    int i = 0;
    (bind(++i, a), ...);
    return *this;
  }

  bool step();  // true while a row is available
  void run();   // steps to the end, for writes

  bool isNull(int col) const;
  std::int64_t integer(int col) const;
  std::string text(int col) const;
  std::optional<std::string> optText(int col) const;
  std::optional<std::int64_t> optInteger(int col) const;

 private:
  sqlite3_stmt* s_;
};

class Db {
 public:
  explicit Db(const std::string& path);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  Stmt prepare(std::string_view sql);
  void exec(const char* sql);
  std::int64_t changes() const;
  std::int64_t lastInsertRowid() const;

  std::optional<std::string> meta(const std::string& key);
  void setMeta(const std::string& key, const std::string& value);
  void deleteMeta(const std::string& key);

 private:
  void migrate();
  std::string path_;
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

// BEGIN IMMEDIATE ... COMMIT, rolled back when destroyed without commit().
class Transaction {
 public:
  explicit Transaction(Db& db);
  ~Transaction();
  void commit();

 private:
  Db& db_;
  bool done_ = false;
};

}  // namespace hm
