/*
 * Starts the server binary in a child process with a controlled environment and resource limits,
 * and captures its combined stdout and stderr through a pipe. A reader thread splits that output
 * into lines under a mutex. The constructor waits on those lines for the "Listening on" line to
 * learn the port. stop() and kill9() reap the child before joining the reader. runToExit() instead
 * runs a command to completion and collects all its output.
 */
#include "support/server_process.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace hmtest {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "hollowmere-test-XXXXXX").string();
  // mkdtemp rewrites the trailing XXXXXX in place, which is why pattern's own buffer is passed and
  // then kept as the path.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Removal errors are ignored so the destructor never throws.
  std::filesystem::remove_all(path_, ec);
}

bool makeCertificate(const std::string& cert, const std::string& key, const std::string& name) {
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + name +
                          " -addext subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert + " 2>/dev/null";
  return std::system(cmd.c_str()) == 0;
}

namespace {
// The child sends stdout and stderr into the pipe's write end, clears the server's variables,
// applies env and the limits, and execs the binary with args after argv[0]. The parent keeps only
// the read end, returned through outFd.
pid_t spawn(const std::vector<std::string>& args, int& outFd,
            const std::vector<std::pair<std::string, std::string>>& env = {}, unsigned descriptorLimit = 0,
            unsigned descriptorSoftLimit = 0, std::uint64_t fileSizeLimit = 0) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> argv;
    std::string binary = HOLLOWMERE_SERVER_BINARY;
    argv.push_back(binary.data());
    // The arguments are copied so that argv can point into writable buffers, as execv's char*
    // signature needs.
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Keep the developer's own environment from changing what the test starts.
    unsetenv("HOLLOWMERE_DATA_DIR");
    unsetenv("HOLLOWMERE_LISTEN");
    unsetenv("HOLLOWMERE_PORT");
    unsetenv("HOLLOWMERE_TEST_MODE");
    unsetenv("HOLLOWMERE_TLS_CERT");
    unsetenv("HOLLOWMERE_TLS_KEY");
    unsetenv("HOLLOWMERE_ANALYSIS_DELAY");
    unsetenv("OPENAI_API_KEY");
    unsetenv("OPENAI_BASE_URL");
    unsetenv("HOLLOWMERE_ICE_ADDRESS");
    unsetenv("HOLLOWMERE_TRUSTED_PROXY");
    unsetenv("HOLLOWMERE_PUBLIC_ADDRESS");
    // No recording unless a test asks for it: the media worker costs each server a GStreamer start.
    setenv("HOLLOWMERE_MEDIA_WORKER", "off", 1);
    // Test variables are applied after the clearing, so a test can set any of those names again,
    // including the media worker switch.
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    if (descriptorLimit) {
      // The soft limit falls back to the hard one when not given, e.g. descriptorLimit 64 alone
      // gives 64 for both.
      const rlimit limit{descriptorSoftLimit ? descriptorSoftLimit : descriptorLimit, descriptorLimit};
      // A failed setrlimit ends the child with 126, and a failed exec with 127, before any server
      // code runs.
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
    }
    if (fileSizeLimit) {
      const rlimit limit{rlim_t(fileSizeLimit), rlim_t(fileSizeLimit)};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    }
    // These are cleared after env is applied, so they are removed even when a test passes them.
    for (const char* name :
         {"HOLLOWMERE_STUN_URL", "HOLLOWMERE_TURN_URL", "HOLLOWMERE_TURN_SECRET", "HOLLOWMERE_TURN_TTL"})
      unsetenv(name);
    execv(binary.c_str(), argv.data());
    _exit(127);
  }
  close(fds[1]);
  outFd = fds[0];
  return pid;
}
}  // namespace

ServerProcess::ServerProcess(Options o) : options(o) {
  std::vector<std::string> args = {"--data-dir", o.dataDir.string(), "--port", std::to_string(o.port)};
  if (o.testMode) args.push_back("--test-mode");
  args.insert(args.end(), o.extraArgs.begin(), o.extraArgs.end());
  int fd = -1;
  pid_ = spawn(args, fd, o.env, o.descriptorLimit, o.descriptorSoftLimit);
  reader_ = std::thread([this, fd] { readLoop(fd); });

  std::unique_lock lock(mutex_);
  const std::string marker = "Listening on ";
  // Waits up to 20 s for a "Listening on" line or for the end of the output, whichever comes
  // first.
  const bool up = cv_.wait_for(lock, std::chrono::seconds(20), [&] {
    if (eof_) return true;
    for (const auto& l : lines_)
      if (l.find(marker) != std::string::npos) return true;
    return false;
  });
  for (const auto& l : lines_) {
    const auto at = l.find(marker);
    if (at == std::string::npos) continue;
    port_ = std::uint16_t(std::stoi(l.substr(l.rfind(':') + 1)));
  }
  if (!up || port_ == 0) {
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    // The lock is released before stop(), which joins the reader thread, and that thread needs the
    // same mutex to push lines.
    lock.unlock();
    stop();
    throw std::runtime_error("hollowmere-server did not start:\n" + all);
  }
}

ServerProcess::~ServerProcess() { stop(); }

// Pushes each complete line under the lock and wakes the constructor's wait. At the end of output
// it flushes any trailing partial line and sets eof_.
void ServerProcess::readLoop(int fd) {
  std::string pending;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, std::size_t(n));
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::lock_guard lock(mutex_);
      lines_.push_back(pending.substr(0, nl));
      pending.erase(0, nl + 1);
      cv_.notify_all();
    }
  }
  close(fd);
  std::lock_guard lock(mutex_);
  if (!pending.empty()) lines_.push_back(pending);
  eof_ = true;
  cv_.notify_all();
}

std::vector<std::string> ServerProcess::log() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

// Returns the rest of the first log line containing "(one use): ", or an empty string if none has
// appeared yet. It reads a snapshot and does not wait.
std::string ServerProcess::setupCode() const {
  const std::string marker = "(one use): ";
  for (const auto& l : log()) {
    const auto at = l.find(marker);
    if (at != std::string::npos) return l.substr(at + marker.size());
  }
  return {};
}

// Reaping the killed child lets the pipe reach end of output, so the reader join returns. Setting
// pid_ to -1 makes a later stop() skip the child.
void ServerProcess::kill9() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  if (reader_.joinable()) reader_.join();
}

// Sends SIGTERM, polls every 10 ms until the child exits or limit passes, then escalates to
// SIGKILL. Returns the exit code, -1 if the child ended by a signal, and 0 when no child was
// running.
int ServerProcess::stop(std::chrono::seconds limit) {
  int status = 0;
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);  // a server that ignores SIGTERM fails the test, it must not hang it
        waitpid(pid_, &status, 0);
        break;
      }
      usleep(10'000);
    }
    pid_ = -1;
  }
  if (reader_.joinable()) reader_.join();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads the pipe to end of output before waitpid, so a child that writes more than the pipe holds
// cannot block. No env additions are made and only the file-size limit applies.
int ServerProcess::runToExit(const std::vector<std::string>& args, std::string& output, std::uint64_t fileSizeLimit) {
  int fd = -1;
  const pid_t pid = spawn(args, fd, {}, 0, 0, fileSizeLimit);
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) output.append(buf, std::size_t(n));
  close(fd);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace hmtest
