#include "store/checkpointer.hpp"

#include "common/log.hpp"

#include <sqlite3.h>

#include <chrono>

namespace hm {

Checkpointer::Checkpointer(std::string path, int intervalMs)
    : path_(std::move(path)), intervalMs_(intervalMs), thread_([this] { run(); }) {}

Checkpointer::~Checkpointer() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void Checkpointer::run() {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    logLine(std::string("checkpoints: cannot open the database: ") + sqlite3_errmsg(db));
    sqlite3_close(db);
    return;
  }
  sqlite3_busy_timeout(db, 1000);
  std::unique_lock lock(mutex_);
  while (!cv_.wait_for(lock, std::chrono::milliseconds(intervalMs_), [this] { return stop_; })) {
    lock.unlock();
    // PASSIVE never waits for the writer; once a pass has copied every frame, the
    // writer starts the log over, so the file stays small.
    int logFrames = 0, copied = 0;
    const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logFrames, &copied);
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) logLine(std::string("checkpoints: ") + sqlite3_errmsg(db));
    lock.lock();
  }
  sqlite3_close(db);
}

}  // namespace hm
