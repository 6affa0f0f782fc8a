/*
 * Runs the media worker as a child joined by a Unix socket pair and restarts it on a thread of its
 * own whenever it dies. That thread reads newline-separated JSON objects and hands each to the io
 * thread through post_, where replies are matched to pending_ by id and other messages go to
 * onEvent. mutex_ guards fd_, pid_, stopping_ and greeting_; cv_ wakes waitReady, the destructor
 * and the restart wait. The destructor ends the worker by closing its input, then waits and kills
 * it if needed.
 */
#include "calls/media_worker.hpp"

#include "calls/process.hpp"
#include "common/log.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace hm {

namespace {
// Largest partial line kept while reading; a partial line that grows past 1 MiB is dropped so
// reading resumes at the next newline.
constexpr std::size_t kMaxLine = 1 << 20;
// Restart waits go 1, 2, 4, 8, 16, then 30 seconds, doubling after each wait up to the cap below.
constexpr auto kFirstRestartDelay = std::chrono::seconds(1);
constexpr auto kLongestRestartDelay = std::chrono::seconds(30);
// A worker that lived this long was healthy: the next restart is quick again.
constexpr auto kHealthyRun = std::chrono::seconds(60);

// Text for the log and the onLost message, such as "killed by signal" with the signal's name, or
// "exited with status 3".
std::string describeExit(int status) {
  if (WIFSIGNALED(status)) return std::string("killed by signal ") + strsignal(WTERMSIG(status));
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  return "stopped";
}
}  // namespace

MediaWorker::MediaWorker(std::vector<std::string> argv, Post post, Events events)
    : argv_(std::move(argv)), post_(std::move(post)), events_(std::move(events)) {
  // The supervisor starts at once; every member it uses is already set by the initialisers above.
  thread_ = std::thread([this] { supervise(); });
}

MediaWorker::~MediaWorker() {
  pid_t pid;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Shutting down our writing side gives the worker end of input, which tells it to finish;
    // reading stays open so its last lines still arrive.
    if (fd_ >= 0) shutdown(fd_, SHUT_WR);
    pid = pid_;
    cv_.notify_all();
  }
  // The worker closes its files and leaves on its own; one that hangs is not waited for long.
  for (int i = 0; i < 100 && pid > 0 && kill(pid, 0) == 0; ++i) {
    std::unique_lock lock(mutex_);
    if (cv_.wait_for(lock, std::chrono::milliseconds(100), [&] { return pid_ < 0; })) break;
  }
  if (pid > 0) {
    std::lock_guard lock(mutex_);
    // pid_ is read again under the lock: once the supervisor has reaped the child, that number is
    // no longer signalled.
    if (pid_ > 0) kill(pid_, SIGKILL);
  }
  thread_.join();
}

std::optional<json> MediaWorker::waitReady(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // On timeout this returns greeting_ as it stands, empty if no ready line has arrived.
  cv_.wait_for(lock, limit, [&] { return greeting_.has_value(); });
  return greeting_;
}

pid_t MediaWorker::pid() const {
  std::lock_guard lock(mutex_);
  return pid_;
}

bool MediaWorker::write(const std::string& line) {
  // Holding the lock through the whole loop keeps lines from different callers from interleaving
  // and fd_ from being closed mid-send.
  std::lock_guard lock(mutex_);
  if (fd_ < 0) return false;
  std::size_t done = 0;
  while (done < line.size()) {
    // MSG_NOSIGNAL makes a write to a dead worker return an error instead of raising SIGPIPE;
    // short sends continue from done.
    const ssize_t n = ::send(fd_, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += std::size_t(n);
  }
  return true;
}

void MediaWorker::request(json message, std::chrono::milliseconds limit, std::function<void(const json&)> reply) {
  const std::int64_t id = nextId_++;
  message["id"] = id;
  // On a failed write the reply runs before request returns and nothing is added to pending_.
  if (!write(message.dump() + "\n")) {
    reply(json{{"error", "The media worker is not running."}, {"workerLost", true}, {"delivered", false}});
    return;
  }
  pending_[id] = Pending{std::chrono::steady_clock::now() + limit, std::move(reply)};
}

void MediaWorker::send(const json& message) { write(message.dump() + "\n"); }

void MediaWorker::expire() {
  const auto now = std::chrono::steady_clock::now();
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.deadline > now) {
      ++it;
      continue;
    }
    // The callback is moved out and its entry erased before it runs, so a reply that starts
    // another request finds this entry already gone.
    auto reply = std::move(it->second.reply);
    it = pending_.erase(it);
    reply(json{{"error", "The media worker did not answer in time."}});
  }
}

void MediaWorker::failPending(const std::string& why) {
  // Moving the map out and clearing it lets callbacks make new requests, which go into the fresh
  // map and are not failed here.
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& [id, p] : pending) p.reply(json{{"error", why}, {"workerLost", true}});
}

void MediaWorker::supervise() {
  auto delay = std::chrono::steady_clock::duration(kFirstRestartDelay);
  while (true) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    int pair[2];
    pid_t pid = -1;
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
      try {
        pid = spawnProgram(argv_, pair[1], pair[1]);
      } catch (const std::exception& e) {
        logLine(std::string("Media worker: ") + e.what());
      }
      // Our copy of the worker's end is closed so that read returns 0 once the worker exits.
      close(pair[1]);
      if (pid < 0) close(pair[0]);
    }
    const auto startedAt = std::chrono::steady_clock::now();
    if (pid > 0) {
      {
        std::lock_guard lock(mutex_);
        fd_ = pair[0];
        pid_ = pid;
      }
      // Lines until the end of the worker's output.
      std::string buffer;
      char chunk[65536];
      while (true) {
        const ssize_t n = ::read(pair[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buffer.append(chunk, std::size_t(n));
        std::size_t start = 0, end;
        while ((end = buffer.find('\n', start)) != std::string::npos) {
          // Parsing without exceptions gives a discarded value for a malformed line; it is not an
          // object and is skipped.
          json message = json::parse(buffer.begin() + long(start), buffer.begin() + long(end), nullptr, false);
          start = end + 1;
          if (!message.is_object()) continue;
          // A ready line is stored for waitReady and still posted below, so onEvent sees it too.
          if (message.value("event", "") == "ready") {
            std::lock_guard lock(mutex_);
            greeting_ = message;
            cv_.notify_all();
          }
          post_([this, message = std::move(message)] {
            if (message.contains("reply")) {
              auto it = pending_.find(message["reply"].get<std::int64_t>());
              if (it == pending_.end()) return;  // given up on already
              auto reply = std::move(it->second.reply);
              pending_.erase(it);
              reply(message);
            } else if (events_.onEvent) {
              events_.onEvent(message);
            }
          });
        }
        buffer.erase(0, start);
        if (buffer.size() > kMaxLine) buffer.clear();  // no line is this long: resynchronise
      }
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      bool stopping;
      {
        std::lock_guard lock(mutex_);
        close(fd_);
        fd_ = -1;
        pid_ = -1;
        stopping = stopping_;
        cv_.notify_all();
      }
      // On shutdown pending requests are left alone and onLost is not called.
      if (stopping) return;
      const std::string why = "The media worker stopped (" + describeExit(status) + ").";
      logLine("Media worker: " + describeExit(status) + "; starting it again");
      // Posted because pending_ belongs to the io thread.
      post_([this, why] {
        failPending(why);
        if (events_.onLost) events_.onLost(why);
      });
    }
    // Example: a worker that ran two minutes resets the wait to 1 second; one that died after 5
    // seconds, or failed to start, keeps doubling it.
    if (std::chrono::steady_clock::now() - startedAt >= kHealthyRun) delay = kFirstRestartDelay;
    std::unique_lock lock(mutex_);
    if (cv_.wait_for(lock, delay, [&] { return stopping_; })) return;
    delay = std::min<std::chrono::steady_clock::duration>(delay * 2, kLongestRestartDelay);
  }
}

}  // namespace hm
