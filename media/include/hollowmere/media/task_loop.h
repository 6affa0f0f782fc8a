// An executor for programs without an event loop of their own (tools, tests,
// benchmarks): callbacks are queued and run on the thread that calls runUntil.
#pragma once

#include "hollowmere/media/media.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace hollowmere::media {

class TaskLoop {
public:
  Executor executor() {
    return [this](std::function<void()> task) {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(task));
      cv_.notify_one();
    };
  }

  // Runs queued tasks until `done` holds or the time is up; returns `done()`.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        if (std::chrono::steady_clock::now() >= deadline) return done();
        // Wake now and then: some conditions change on media threads, not
        // through queued tasks.
        if (!cv_.wait_for(lock, std::chrono::milliseconds(20), [&] { return !queue_.empty(); })) continue;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
    return true;
  }

  void runFor(std::chrono::milliseconds span) {
    runUntil([] { return false; }, span);
  }

private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

} // namespace hollowmere::media
