#pragma once
// Runs the real hollowmere-server binary for a test, on a free loopback port
// with a temporary data folder, and captures its log.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hmtest {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes a self-signed certificate for 127.0.0.1 with the given common name
// (made by openssl); false when openssl fails.
bool makeCertificate(const std::string& cert, const std::string& key, const std::string& name = "127.0.0.1");

class ServerProcess {
 public:
  struct Options {
    bool testMode = true;
    std::filesystem::path dataDir;  // required
    std::uint16_t port = 0;         // 0: a free one
    std::vector<std::string> extraArgs;
    std::vector<std::pair<std::string, std::string>> env = {};  // set in the server's environment
    unsigned descriptorLimit = 0;                               // when set, the server's soft and hard RLIMIT_NOFILE
    unsigned descriptorSoftLimit = 0;                           // when set, a lower soft limit than descriptorLimit
  };
  explicit ServerProcess(Options options);  // returns once the server listens; throws otherwise
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::vector<std::string> log() const;
  std::string setupCode() const;  // from the start-up log; empty when none was printed
  void kill9();                   // as a crash would
  // SIGTERM; returns the exit status, or -1 when a signal ended it (SIGKILL after `limit`).
  int stop(std::chrono::seconds limit = std::chrono::seconds(10));

  // Runs the binary with these arguments to its end (for refusals at start-up); with a
  // fileSizeLimit (bytes), no file it writes may grow past it (RLIMIT_FSIZE).
  static int runToExit(const std::vector<std::string>& args, std::string& output, std::uint64_t fileSizeLimit = 0);

  Options options;

 private:
  void readLoop(int fd);
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool eof_ = false;
};

}  // namespace hmtest
