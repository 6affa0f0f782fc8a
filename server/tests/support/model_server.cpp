/*
 * Implements the scripted chat-completion server. The constructor binds a loopback listener on a
 * port chosen by the kernel and starts one thread that accepts connections one after another. For
 * each connection, handle() parses a single HTTP/1.1 request, records it, waits while held, then
 * takes the next queued answer (or falls back to an empty operations list) and writes it with
 * Connection: close. The test thread scripts answers, holds and releases, and waits for requests
 * through the same mutex and condition variable.
 */
#include "support/model_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace hmtest {

namespace {
std::string lower(std::string s) {
  // The cast to unsigned char keeps tolower defined for bytes above 127.
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void writeAll(int fd, const std::string& data) {
  std::size_t at = 0;
  while (at < data.size()) {
    // MSG_NOSIGNAL stops a client that hung up from raising SIGPIPE in the test process. A failed
    // or zero-length send simply abandons the rest of the data.
    const ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;
    at += std::size_t(n);
  }
}

// Wraps content as the single assistant choice of a chat.completion object; finishReason is passed
// through unchanged.
std::string completion(const std::string& content, const std::string& finishReason = "stop") {
  return nlohmann::json{
      {"id", "chatcmpl-test"},
      {"object", "chat.completion"},
      {"choices",
       {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}, {"finish_reason", finishReason}}}}}
      .dump();
}
}  // namespace

// Each listed key starts as null and both lists as empty arrays, then fields overwrites or adds
// keys. For example, modelOp("x", {{"ref","r1"}}) gives op "x", ref "r1" and every other field
// null.
nlohmann::json modelOp(const std::string& op, const nlohmann::json& fields) {
  nlohmann::json o = {{"op", op}};
  for (const char* key : {"ref", "project", "name", "goal", "stage", "item", "kind", "text", "owner", "due", "status",
                          "question", "category", "fact"})
    o[key] = nullptr;
  o["message_ids"] = nlohmann::json::array();
  o["sources"] = nlohmann::json::array();
  for (auto& [k, v] : fields.items()) o[k] = v;
  return o;
}

// Port 0 in addr lets the kernel choose the port, and getsockname reads it back. The backlog of 16
// holds connections that arrive while another is being served.
ScriptedModel::ScriptedModel() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 16) != 0)
    throw std::runtime_error("the scripted model cannot listen");
  socklen_t len = sizeof addr;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The thread starts only after port_ is set, so baseUrl() is valid as soon as the constructor
  // returns.
  thread_ = std::thread([this] { serve(); });
}

// stopping_ is set under the lock and cv is notified so that a handle() waiting on a hold wakes
// up. serve() notices within its 50 ms poll, after which the join returns and the listener is
// closed.
ScriptedModel::~ScriptedModel() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    cv_.notify_all();
  }
  thread_.join();
  ::close(listenFd_);
}

std::string ScriptedModel::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

void ScriptedModel::reply(int status, std::string body, std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  // Answers are consumed in the order queued, one per incoming request.
  script_.push_back(Scripted{status, std::move(body), delay});
}

void ScriptedModel::replyOperations(const nlohmann::json& operations) {
  // The operations document is serialised into a string that becomes the message content inside
  // the completion JSON.
  reply(200, completion(nlohmann::json{{"operations", operations}}.dump()));
}

void ScriptedModel::replyContent(const std::string& content, const std::string& finishReason) {
  reply(200, completion(content, finishReason));
}

void ScriptedModel::hold() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void ScriptedModel::release() {
  std::lock_guard lock(mutex_);
  held_ = false;
  cv_.notify_all();
}

std::vector<ScriptedModel::Received> ScriptedModel::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

bool ScriptedModel::waitFor(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Counts every request since construction, not only new ones. After three requests, waitFor(3)
  // returns true at once.
  return cv_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
}

// The 50 ms poll bounds how long shutdown waits. Connections are served one at a time, so a held
// request delays accepting the next one.
void ScriptedModel::serve() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    pollfd p{listenFd_, POLLIN, 0};
    // Timeouts and poll errors just loop back to the stop check.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd >= 0) {
      handle(fd);
      ::close(fd);
    }
  }
}

// Each readMore waits at most 5 s. A peer that stays silent or closes before the headers or the
// full body arrive ends the handling with nothing recorded and no answer taken.
void ScriptedModel::handle(int fd) {
  std::string data;
  char buf[65536];
  auto readMore = [&] {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    data.append(buf, std::size_t(n));
    return true;
  };
  std::size_t end;
  while ((end = data.find("\r\n\r\n")) == std::string::npos)
    if (!readMore()) return;
  Received r;
  const std::string head = data.substr(0, end);
  std::size_t lineEnd = head.find("\r\n");
  const std::string requestLine = head.substr(0, lineEnd);
  // The target is whatever lies between the first and last spaces of the request line, e.g. "POST
  // /v1/chat/completions HTTP/1.1" gives "/v1/chat/completions".
  const auto sp1 = requestLine.find(' '), sp2 = requestLine.rfind(' ');
  r.method = requestLine.substr(0, sp1);
  r.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  // Walks the header lines after the request line. A line without a colon is skipped, and a
  // repeated name keeps its last value.
  while (lineEnd != std::string::npos && lineEnd < head.size()) {
    const std::size_t next = head.find("\r\n", lineEnd + 2);
    const std::string line =
        head.substr(lineEnd + 2, next == std::string::npos ? std::string::npos : next - lineEnd - 2);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers[lower(line.substr(0, colon))] = value;
    }
    lineEnd = next;
  }
  // Without a Content-Length header the body is taken as empty.
  const std::size_t length = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
  // Expect: 100-continue is answered before the body is read, so a client that waits for it goes
  // on to send the body.
  if (lower(r.headers["expect"]) == "100-continue") writeAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
  // Drops the header block, leaving any body bytes already read at the front of data.
  data.erase(0, end + 4);
  while (data.size() < length)
    if (!readMore()) return;
  r.body = data.substr(0, length);
  r.atMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
               .count();

  // The fallback when the queue is empty: status 200 with no operations.
  Scripted answer{200, completion(R"({"operations":[]})"), {}};
  {
    std::unique_lock lock(mutex_);
    // The request is recorded before the hold wait, so waitFor and received() see it while its
    // answer is still pending.
    received_.push_back(std::move(r));
    cv_.notify_all();
    // The answer is taken only after release, so a test can queue it after looking at the request.
    cv_.wait(lock, [&] { return !held_ || stopping_; });
    if (!script_.empty()) {
      answer = std::move(script_.front());
      script_.pop_front();
    }
  }
  // The delay runs outside the lock, so the test thread can keep scripting meanwhile.
  std::this_thread::sleep_for(answer.delay);
  writeAll(fd, "HTTP/1.1 " + std::to_string(answer.status) + " Scripted\r\nContent-Type: application/json\r\n" +
                   "Content-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n" +
                   answer.body);
}

}  // namespace hmtest
