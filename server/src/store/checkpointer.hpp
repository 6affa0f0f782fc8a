#pragma once
// Copies the write-ahead log back into the database from a thread of its own, on
// its own connection, so that the fsyncs of a checkpoint never delay a request.
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace hm {

class Checkpointer {
 public:
  explicit Checkpointer(std::string path, int intervalMs = 1000);
  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

 private:
  void run();
  std::string path_;
  int intervalMs_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace hm
