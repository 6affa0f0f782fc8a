#pragma once
// A scripted stand-in for the one service outside this machine: an OpenAI-compatible
// Chat Completions endpoint on 127.0.0.1. It records every request and answers from a
// queue; with the queue empty it answers with no operations.
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hmtest {

class ScriptedModel {
 public:
  struct Received {
    std::string method, target;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    std::int64_t atMs = 0;  // when it arrived, in ms since the epoch
    nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
  };

  ScriptedModel();
  ~ScriptedModel();
  std::string baseUrl() const;  // http://127.0.0.1:PORT/v1

  void reply(int status, std::string body, std::chrono::milliseconds delay = {});
  // A 200 answer whose message content is {"operations": operations}.
  void replyOperations(const nlohmann::json& operations);
  // A 200 answer whose message content is the given text as it is; "length" as the
  // finish reason says the answer was cut at its token limit.
  void replyContent(const std::string& content, const std::string& finishReason = "stop");

  // While held, requests are recorded at once but answered only after release(); the
  // answer is taken from the queue then, so a test can script it from what was asked.
  void hold();
  void release();

  std::vector<Received> received() const;
  // Waits until at least n requests have arrived.
  bool waitFor(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  void serve();
  void handle(int fd);
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  struct Scripted {
    int status;
    std::string body;
    std::chrono::milliseconds delay;
  };
  std::deque<Scripted> script_;
  std::vector<Received> received_;
  bool stopping_ = false;
  bool held_ = false;
};

// One operation for the scripted answers, with every field the strict schema requires.
nlohmann::json modelOp(const std::string& op, const nlohmann::json& fields);

}  // namespace hmtest
