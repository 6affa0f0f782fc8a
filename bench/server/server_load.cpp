// Load tool for hollowmere-server: message road latency beside a raw WebSocket echo,
// paging and search over a large database, and memory during a 100 MiB upload.
// Talks only to 127.0.0.1. Usage: hollowmere-server-load [--messages N]
#include <utility>

#include "support/server_process.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Callers append to samples. pct sorts in place and takes index floor(p/100 · n), capped at the
// last sample. With 4000 samples, p99 is index 3960 and p100 is capped to 3999, the maximum. Empty
// gives 0.
struct Stats {
  std::vector<double> samples;
  double pct(double p) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    return samples[std::min(samples.size() - 1, std::size_t(p / 100.0 * double(samples.size())))];
  }
  void print(const char* what) {
    std::printf("%-44s n=%-6zu p50 %7.3f ms   p99 %7.3f ms   max %7.3f ms\n", what, samples.size(), pct(50), pct(99),
                pct(100));
  }
};

// One keep-alive HTTP connection.
class Http {
 public:
  // The connection opens in the constructor and blocks. no_delay turns off Nagle's algorithm, so
  // small requests are sent at once.
  explicit Http(std::uint16_t port) : stream_(io_) {
    stream_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    stream_.socket().set_option(tcp::no_delay(true));
  }
  // Set from a test session's answer. While it is empty, no authorization header is sent.
  std::string token;
  // Sends one request and reads one response on the same keep-alive connection, returning the
  // status and the body.
  std::pair<int, std::string> call(http::verb verb, const std::string& target, std::string body = {},
                                   const std::string& contentType = "application/json") {
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, "127.0.0.1");
    if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
    if (!body.empty()) req.set(http::field::content_type, contentType);
    req.body() = std::move(body);
    req.keep_alive(true);
    // prepare_payload sets Content-Length from the body, which the keep-alive connection needs to
    // find where each request ends.
    req.prepare_payload();
    http::write(stream_, req);
    http::response_parser<http::string_body> parser;
    // Lifts Beast's default body limit, so large answers are read whole.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    // buffer_ is a member, so bytes read past this response are kept for the next call on the
    // connection.
    http::read(stream_, buffer_, parser);
    return {int(parser.get().result_int()), parser.get().body()};
  }

 private:
  asio::io_context io_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
};

// A blocking WebSocket client on its own io_context, read from one thread and written from another
// in the tests below.
class Ws {
 public:
  Ws(std::uint16_t port, const std::string& target) : ws_(io_) {
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws_.next_layer().set_option(tcp::no_delay(true));
    ws_.handshake("127.0.0.1", target);
  }
  // Reads one whole WebSocket message into a fresh buffer and returns its bytes.
  std::string read() {
    beast::flat_buffer b;
    ws_.read(b);
    return beast::buffers_to_string(b.data());
  }
  void write(const std::string& s) { ws_.write(asio::buffer(s)); }
  // Shuts the TCP socket both ways without a WebSocket close handshake. Errors go into ec and are
  // dropped.
  void close() {
    beast::error_code ec;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
  }

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
};

// Fills each x with a random hex digit and keeps the fixed '4' and '8', giving the layout of a
// random UUID.
std::string uuid(std::mt19937_64& rng) {
  const char* hex = "0123456789abcdef";
  std::string s = "xxxxxxxx-xxxx-4xxx-8xxx-xxxxxxxxxxxx";
  for (char& c : s)
    if (c == 'x') c = hex[rng() % 16];
  return s;
}

// rfind at position 0 works as a starts-with test. stol skips the spaces after the field name and
// stops at " kB". Returns −1 if the field is missing.
long statusKb(int pid, const char* field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  return -1;
}

// 32 real words come first, then random lowercase words of 3 to 9 letters until there are 5000.
// The fixed seed gives the same list on every run, and the static builds it only once.
const std::vector<std::string>& vocabulary() {
  static std::vector<std::string> words = [] {
    std::vector<std::string> w = {"picnic",  "lake",    "dinner",   "tickets", "train", "budget",  "garden", "paint",
                                  "kitchen", "invoice", "client",   "launch",  "draft", "website", "photos", "holiday",
                                  "meeting", "coffee",  "tomorrow", "weekend", "call",  "plan",    "idea",   "project",
                                  "shop",    "design",  "recipe",   "movie",   "book",  "music",   "doctor", "school"};
    std::mt19937 rng(7);
    const char* letters = "abcdefghijklmnopqrstuvwxyz";
    while (w.size() < 5000) {
      std::string s;
      const int n = 3 + int(rng() % 7);
      for (int i = 0; i < n; ++i) s += letters[rng() % 26];
      w.push_back(s);
    }
    return w;
  }();
  return words;
}

// Road: POST as one partner, the event arrives on the other's socket.
void messageRoad(hmtest::ServerProcess& server, int count, int rate) {
  // Two connections: the user posts, and only the partner opens the socket that receives the
  // events.
  Http user(server.port()), partner(server.port());
  user.token = json::parse(user.call(http::verb::post, "/api/auth/test-session").second)["token"];
  partner.token =
      json::parse(partner.call(http::verb::post, "/api/auth/test-session", R"({"profile":"partner"})").second)["token"];
  const std::string ticket = json::parse(partner.call(http::verb::post, "/api/ws-ticket").second)["ticket"];
  Ws ws(server.port(), "/ws?ticket=" + ticket);

  // m guards both sent and road.samples, which the sender and the reader thread share.
  std::mutex m;
  std::map<std::string, Clock::time_point> sent;
  Stats road;
  std::atomic<int> received{0};
  std::thread reader([&] {
    while (received < count) {
      // Parsing without exceptions turns bad JSON into a discarded value, which the type check
      // below then skips.
      json ev = json::parse(ws.read(), nullptr, false);
      if (!ev.is_object() || ev.value("type", "") != "message.created") continue;
      const auto now = Clock::now();
      std::lock_guard lock(m);
      // Each body "road i" is unique, so it works as the key that links an event back to its send
      // time.
      auto it = sent.find(ev["message"]["body"]);
      if (it != sent.end()) road.samples.push_back(ms(now - it->second));
      // Every message.created event counts toward count, even one that matches no entry in sent.
      ++received;
    }
  });
  std::mt19937_64 rng(std::random_device{}());  // client ids must differ from run to run
  // At 200/s the period is 5000 µs.
  const auto period = std::chrono::microseconds(1'000'000 / rate);
  auto next = Clock::now();
  for (int i = 0; i < count; ++i) {
    // Sleeping until an absolute time keeps the rate from drifting. After a slow POST, the next
    // sleeps return at once until the schedule catches up.
    next += period;
    std::this_thread::sleep_until(next);
    const std::string body = "road " + std::to_string(i);
    {
      std::lock_guard lock(m);
      // The send time is recorded before the POST, so the entry already exists when the partner's
      // event arrives.
      sent[body] = Clock::now();
    }
    json msg = {{"body", body}, {"clientId", uuid(rng)}};
    user.call(http::verb::post, "/api/channels/general/messages", msg.dump());
  }
  // Waits until count message.created events have reached the partner.
  reader.join();
  ws.close();
  char label[80];
  std::snprintf(label, sizeof label, "road POST -> partner event @%d/s", rate);
  road.print(label);
}

// A bare Beast WebSocket echo on the same machine, for scale.
void rawEcho(int count, int rate) {
  asio::io_context io;
  // Port 0 lets the OS pick a free port, which is read back below.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  // The echo server accepts one connection and returns each message as text until a read or write
  // fails.
  std::thread server([&] {
    tcp::socket s = acceptor.accept();
    s.set_option(tcp::no_delay(true));
    websocket::stream<tcp::socket> ws(std::move(s));
    ws.accept();
    beast::error_code ec;
    for (;;) {
      beast::flat_buffer b;
      ws.read(b, ec);
      if (ec) return;
      ws.text(true);
      ws.write(b.data(), ec);
      if (ec) return;
    }
  });
  Ws ws(port, "/");
  std::mutex m;
  // Sized up front, so the reader can index the slot by the sequence number carried in the frame.
  std::vector<Clock::time_point> sentAt(static_cast<std::size_t>(count));
  Stats echo;
  std::thread reader([&] {
    for (int i = 0; i < count; ++i) {
      const std::string frame = ws.read();
      const auto now = Clock::now();
      // Frames look like "ppp…:i". The number after the colon picks its send time.
      const int n = std::stoi(frame.substr(frame.find(':') + 1));
      std::lock_guard lock(m);
      echo.samples.push_back(ms(now - sentAt[std::size_t(n)]));
    }
  });
  const auto period = std::chrono::microseconds(1'000'000 / rate);
  auto next = Clock::now();
  const std::string pad(300, 'p');  // about the size of a message event
  for (int i = 0; i < count; ++i) {
    next += period;
    std::this_thread::sleep_until(next);
    {
      std::lock_guard lock(m);
      sentAt[std::size_t(i)] = Clock::now();
    }
    ws.write(pad + ":" + std::to_string(i));
  }
  reader.join();
  ws.close();
  // The socket shutdown just above makes the server's read fail, so its loop returns and the join
  // completes.
  server.join();
  char label[80];
  std::snprintf(label, sizeof label, "raw WebSocket echo round trip @%d/s", rate);
  echo.print(label);
}

// Writes rows directly into the server's database file. main calls it between the two servers.
void seed(const std::filesystem::path& db, int count) {
  sqlite3* h = nullptr;
  sqlite3_open(db.c_str(), &h);
  // Any SQL error prints SQLite's message and ends the program.
  auto exec = [&](const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(h, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      std::fprintf(stderr, "seed: %s\n", err);
      std::exit(1);
    }
  };
  std::vector<std::string> users;
  sqlite3_stmt* q = nullptr;
  // Seeded messages rotate through every user already in the database.
  sqlite3_prepare_v2(h, "SELECT id FROM users", -1, &q, nullptr);
  while (sqlite3_step(q) == SQLITE_ROW) users.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)));
  sqlite3_finalize(q);
  sqlite3_int64 start = 0;
  sqlite3_prepare_v2(h, "SELECT COALESCE(MAX(created_at), 0) FROM messages", -1, &q, nullptr);
  sqlite3_step(q);
  // Starting one past the newest stored created_at, with a fixed floor below, keeps every seeded
  // row older than the messages already there.
  start = sqlite3_column_int64(q, 0) + 1;
  sqlite3_finalize(q);
  start = std::max<sqlite3_int64>(start, 1'600'000'000'000);

  exec("BEGIN");
  sqlite3_stmt* ins = nullptr;
  sqlite3_stmt* fts = nullptr;
  sqlite3_prepare_v2(h, "INSERT INTO messages(id, channel_id, user_id, body, created_at) VALUES(?1, ?2, ?3, ?4, ?5)",
                     -1, &ins, nullptr);
  // last_insert_rowid() gives the search row the rowid of the message just inserted, so this step
  // has to follow the message insert each turn.
  sqlite3_prepare_v2(h, "INSERT INTO message_search(rowid, body, file_name) VALUES(last_insert_rowid(), ?1, '')", -1,
                     &fts, nullptr);
  const char* channels[] = {"general", "projects", "ideas"};
  // A fixed seed gives the same bodies on every run.
  std::mt19937 rng(42);
  const auto& words = vocabulary();
  for (int i = 0; i < count; ++i) {
    std::string body;
    const int n = 6 + int(rng() % 14);
    for (int k = 0; k < n; ++k) body += (k ? " " : "") + words[rng() % words.size()];
    const std::string id = "seed" + std::to_string(i);
    sqlite3_bind_text(ins, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 2, channels[i % 3], -1, SQLITE_STATIC);
    sqlite3_bind_text(ins, 3, users[std::size_t(i) % users.size()].c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 4, body.c_str(), -1, SQLITE_TRANSIENT);
    // older than everything the road wrote, at 10 s apart: about four months of chat
    sqlite3_bind_int64(ins, 5, start - sqlite3_int64(count - i) * 10'000 - 1'000'000);
    sqlite3_step(ins);
    sqlite3_reset(ins);
    sqlite3_bind_text(fts, 1, body.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(fts);
    sqlite3_reset(fts);
  }
  sqlite3_finalize(ins);
  sqlite3_finalize(fts);
  exec("COMMIT");
  sqlite3_close(h);
}

void largeDatabase(hmtest::ServerProcess& server) {
  Http user(server.port());
  user.token = json::parse(user.call(http::verb::post, "/api/auth/test-session").second)["token"];
  Stats newest, channel, older, search, twoWords;
  // Half-way back through the seeded months.
  const auto page = json::parse(user.call(http::verb::get, "/api/channels/general/messages").second);
  // 5,000,000,000 ms is about 58 days, roughly half of the seeded span behind the newest message.
  const std::string middle = std::to_string(page[0]["created_at"].get<long long>() - 5'000'000'000LL);
  for (int i = 0; i < 300; ++i) {
    auto t0 = Clock::now();
    auto r = user.call(http::verb::get, "/api/channels/general/messages");
    newest.samples.push_back(ms(Clock::now() - t0));
    // The page-size check runs only on the first pass and only prints a warning.
    if (i == 0 && json::parse(r.second).size() != 100) std::fprintf(stderr, "unexpected page size\n");
    t0 = Clock::now();
    user.call(http::verb::get, "/api/channels/ideas/messages");
    channel.samples.push_back(ms(Clock::now() - t0));
    t0 = Clock::now();
    r = user.call(http::verb::get, "/api/channels/general/messages?before=" + middle);
    if (i == 0 && json::parse(r.second).size() != 100) std::fprintf(stderr, "unexpected middle page size\n");
    older.samples.push_back(ms(Clock::now() - t0));
  }
  std::mt19937 rng(5);
  const auto& words = vocabulary();
  for (int i = 0; i < 300; ++i) {
    // common words first: they have the most hits to sort through
    const std::string& w = i % 3 == 0 ? words[rng() % 32] : words[rng() % words.size()];
    auto t0 = Clock::now();
    user.call(http::verb::get, "/api/search?q=" + w);
    search.samples.push_back(ms(Clock::now() - t0));
    // The second query joins one word with the first three letters of another.
    const std::string q = words[rng() % words.size()] + "+" + words[rng() % words.size()].substr(0, 3);
    t0 = Clock::now();
    user.call(http::verb::get, "/api/search?q=" + q);
    twoWords.samples.push_back(ms(Clock::now() - t0));
  }
  // The server's own time for each answer, from its access log.
  std::map<std::string, Stats> serverSide;
  // Each line containing "GET <path> " adds that request's server-side time. The trailing space in
  // a path means a match only where the path ends right there.
  for (const auto& line : server.log()) {
    for (const char* path : {"/api/channels/general/messages ", "/api/search "}) {
      const auto at = line.find(std::string("GET ") + path);
      if (at == std::string::npos) continue;
      // Example: the tail "200 0.4 ms" has its first space at index 3, and stod reads 0.4 from
      // "0.4 ms".
      const auto tail = line.substr(at + 4 + std::strlen(path));  // "200 0.4 ms"
      serverSide[path].samples.push_back(std::stod(tail.substr(tail.find(' ') + 1)));
    }
  }
  serverSide["/api/channels/general/messages "].print("general pages, server time (access log)");
  serverSide["/api/search "].print("searches, server time (access log)");
  newest.print("newest page of general (client round trip)");
  channel.print("newest page of one channel");
  older.print("page before a time in the middle");
  search.print("search, one word");
  twoWords.print("search, word + prefix");
}

void upload(hmtest::ServerProcess& server) {
  Http user(server.port());
  user.token = json::parse(user.call(http::verb::post, "/api/auth/test-session").second)["token"];
  const int pid = server.pid();
  // Start the peak from now: the server hashes a password at start (64 MiB of argon2
  // memory, freed at once), which is not the upload's doing.
  std::ofstream(std::string("/proc/") + std::to_string(pid) + "/clear_refs") << "5";
  const long before = statusKb(pid, "VmRSS:");
  const std::string boundary = "loadtoolboundary";
  // The multipart body is built by hand: one file part of 100 MiB of 'z' between the boundary
  // lines.
  std::string body =
      "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n\r\n";
  body.append(100u * 1024 * 1024, 'z');
  body += "\r\n--" + boundary + "--\r\n";
  const auto t0 = Clock::now();
  // Moving the body in avoids holding a second 100 MiB copy in this client.
  auto r = user.call(http::verb::post, "/api/files", std::move(body), "multipart/form-data; boundary=" + boundary);
  const double took = ms(Clock::now() - t0);
  // peak − before is the growth of the resident set during the upload.
  const long peak = statusKb(pid, "VmHWM:");
  std::printf("100 MiB upload: status %d in %.0f ms; server RSS before %ld KiB, peak %ld KiB, growth %ld KiB\n",
              r.first, took, before, peak, peak - before);
}

}  // namespace

int main(int argc, char** argv) {
  // Unbuffered stdout makes each result line appear as soon as its step finishes.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  int messages = 1'000'000;
  // Only --messages is read, and ++i steps past its value.
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--messages") messages = std::stoi(argv[++i]);

  hmtest::TempDir dir;
  std::uint16_t port = 0;
  {
    // The port is recorded, so the second server on the same folder runs on it too.
    hmtest::ServerProcess server({true, dir.path(), 0, {}});
    port = server.port();
    // The first, shorter pair is a warm-up. It still prints its lines.
    messageRoad(server, 500, 200);  // warm-up
    rawEcho(500, 200);
    messageRoad(server, 4000, 200);
    rawEcho(4000, 200);
    upload(server);
  }
  // The first server's scope has closed by now, before seed writes into its database file.
  const auto t0 = Clock::now();
  seed(dir.path() / "hollowmere.db", messages);
  std::printf("seeded %d messages in %.1f s\n", messages, ms(Clock::now() - t0) / 1000);
  hmtest::ServerProcess server({true, dir.path(), port, {}});
  largeDatabase(server);
  return 0;
}
