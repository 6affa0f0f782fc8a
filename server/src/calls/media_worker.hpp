#pragma once
// The server's side of hollowmere-media-worker: starts it, restarts it when it
// dies, and carries one JSON object per line each way. Everything it reports
// arrives on the io thread through the `post` function it is given.
#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace hm {

using json = nlohmann::json;

class MediaWorker {
 public:
  using Post = std::function<void(std::function<void()>)>;
  struct Events {
    std::function<void(const json& event)> onEvent;      // every "event" line, "ready" included
    std::function<void(const std::string& why)> onLost;  // the worker died; a new one follows
  };

  MediaWorker(std::vector<std::string> argv, Post post, Events events);
  ~MediaWorker();  // closes the worker's input, which makes it finalise its files and leave
  MediaWorker(const MediaWorker&) = delete;
  MediaWorker& operator=(const MediaWorker&) = delete;

  // Waits at most `limit` for the first worker's greeting ({"event": "ready", ...}).
  std::optional<json> waitReady(std::chrono::milliseconds limit);

  // Sends a request with a fresh "id"; `reply` runs on the io thread with the
  // worker's answer, or with {"error": ...} when the worker took longer than
  // `limit` (see expire), or with {"error": ..., "workerLost": true} when no worker
  // runs ("delivered": false) or it died with the request under way.
  void request(json message, std::chrono::milliseconds limit, std::function<void(const json&)> reply);
  // Sends a message that has no answer; dropped while no worker runs.
  void send(const json& message);
  // Fails the requests whose time is up; call it now and then on the io thread.
  void expire();

  pid_t pid() const;

 private:
  void supervise();
  bool write(const std::string& line);
  void failPending(const std::string& why);

  std::vector<std::string> argv_;
  Post post_;
  Events events_;
  std::thread thread_;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  int fd_ = -1;  // our end of the socket pair; -1 while no worker runs
  pid_t pid_ = -1;
  bool stopping_ = false;
  std::optional<json> greeting_;

  // io thread only
  struct Pending {
    std::chrono::steady_clock::time_point deadline;
    std::function<void(const json&)> reply;
  };
  std::int64_t nextId_ = 1;
  std::map<std::int64_t, Pending> pending_;
};

}  // namespace hm
