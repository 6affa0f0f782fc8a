#pragma once
// Child processes of the server: the media worker, FFmpeg.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace hm {

// Starts argv[0] (a path) with standard input and output on the given
// descriptors and every other descriptor of this server closed, so a child
// never holds the listening socket or the database. Throws on failure.
pid_t spawnProgram(const std::vector<std::string>& argv, int stdinFd, int stdoutFd);

struct ProgramResult {
  int exitCode = -1;  // -1: killed by a signal, or at the time limit
  bool timedOut = false;
  std::string out;  // standard output
  std::string err;  // the end of standard error, for the log
};

// Runs a program to its end, killed after `limit` or once `cancel` is set (checked
// every second). Blocks: never on the io thread.
ProgramResult runProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                         const std::atomic<bool>* cancel = nullptr);

// The full path of a program found in PATH.
std::optional<std::string> findProgram(const std::string& name);

}  // namespace hm
