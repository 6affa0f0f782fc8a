/*
 * Launches child programs with posix_spawn so that only the descriptors chosen here reach them.
 * spawnProgram hands a long-lived child two descriptors and returns at once. runProgram gives a
 * program /dev/null as input, collects its output through two pipes with poll until it ends, is
 * cancelled or runs out of time, and then reaps it. findProgram resolves a bare name against PATH.
 */
#include "calls/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace hm {

namespace {
// Standard output stops growing once it holds 4 MiB; the last read before that can take it up to
// one 16 KiB buffer over.
constexpr std::size_t kMaxOutput = 4 * 1024 * 1024;
// Only a tail of standard error is kept: past 8192 bytes it is cut back to its last 4096.
constexpr std::size_t kKeptError = 4096;
}  // namespace

pid_t spawnProgram(const std::vector<std::string>& argv, int stdinFd, int stdoutFd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
  posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
  // Descriptors from 3 up are closed in the child; descriptor 2 is left as the server's own
  // standard error.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The server ignores nothing a child should inherit, but a child must not
  // inherit blocked signals either.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // The empty mask and default actions for all signals take effect only through the flags set
  // below.
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  // posix_spawn, not posix_spawnp: argv[0] must already be a path, such as findProgram returns.
  const int rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn reports its error as the return value, not through errno.
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

ProgramResult runProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                         const std::atomic<bool>* cancel) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t pid = -1;
  try {
    // Standard error goes to the second pipe through a descriptor the child keeps as 2.
    std::vector<std::string> args = argv;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, devNull, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::vector<char*> raw;
    for (auto& a : args) raw.push_back(a.data());
    raw.push_back(nullptr);
    const int rc = posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  } catch (...) {
    // On a failed start every descriptor, read ends included, is closed before the error is
    // rethrown.
    for (int fd : {out[0], out[1], err[0], err[1], devNull}) close(fd);
    throw;
  }
  // The parent's write ends must be closed, or the pipes would never report end of file after the
  // child exits.
  for (int fd : {out[1], err[1], devNull}) close(fd);

  ProgramResult result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  char buffer[16384];
  while (open > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // When the time is gone or cancel is set, the child is killed and reading stops with timedOut
    // set.
    if (left.count() <= 0 || (cancel && *cancel)) {
      result.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    // Each poll waits at most one second, so a cancel is noticed within about a second even while
    // the child is silent.
    if (poll(fds, 2, int(std::min<long long>(left.count(), 1000))) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      // End of file or a read error retires that pipe; poll skips entries with a negative fd, and
      // the loop ends when both are retired.
      if (n <= 0) {
        fds[i].fd = -1;
        --open;
        continue;
      }
      std::string& sink = i == 0 ? result.out : result.err;
      if (i == 0 && sink.size() < kMaxOutput) sink.append(buffer, std::size_t(n));
      if (i == 1) {
        sink.append(buffer, std::size_t(n));
        // Example: 8000 bytes plus a 16384-byte read make 24384, more than 8192, so the first
        // 20288 are dropped.
        if (sink.size() > 2 * kKeptError) sink.erase(0, sink.size() - kKeptError);
      }
    }
  }
  close(out[0]);
  close(err[0]);
  int status = 0;
  // The child is reaped after a kill too, so no zombie remains; EINTR is retried.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A killed child, whether at the limit or by any signal, reports -1.
  result.exitCode = !result.timedOut && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::optional<std::string> findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t i = 0;
  // Using <= lets the last entry, which has no colon after it, be read; empty entries are skipped,
  // so "/a::/b" checks /a/name, then /b/name.
  while (i <= dirs.size()) {
    std::size_t j = dirs.find(':', i);
    if (j == std::string::npos) j = dirs.size();
    const std::filesystem::path candidate = std::filesystem::path(dirs.substr(i, j - i)) / name;
    if (j > i && access(candidate.c_str(), X_OK) == 0) return candidate.string();
    i = j + 1;
  }
  return std::nullopt;
}

}  // namespace hm
