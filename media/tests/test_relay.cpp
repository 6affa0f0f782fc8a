/*
 * Starts a private TURN server (`turnserver`) as a child process and checks relay-only ICE against
 * it. `Coturn` picks a port free for both UDP and TCP, forks and execs the server with output sent
 * to a log, then polls until a TCP connect succeeds or the log reports the port taken, retrying up
 * to five times. `iceServersJson` signs time-limited credentials with a shared secret in the JSON
 * form that `PeerConfiguration::fromJson` reads. One test connects two relay-only peers through
 * the server and checks every candidate is a relay. The other signs with a wrong secret and
 * expects no candidates at all.
 */
#include "support.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

namespace {

// A coturn of the test's own on a free loopback port, with time-limited
// (REST) credentials from a shared secret, stopped by its PID.
class Coturn {
public:
  // The same constant is given to the server as `--static-auth-secret` and is the default signing
  // key, so only credentials made with it should be accepted.
  static constexpr const char* kSecret = "relay-secret";

  // Each attempt polls every 50 ms for up to 600 rounds, about 30 s. A timeout with no port
  // conflict in the log also returns, leaving the caller's `listening()` assertion to report the
  // failure with the log.
  Coturn() {
    // The listening port must be free for TCP as well as UDP, and another
    // program may still take it before coturn binds it: then coturn says so
    // in its log and is started again on another port.
    for (int attempt = 0; attempt < 5; ++attempt) {
      start(freePort());
      for (int i = 0; i < 600 && !listening() && !portTaken(); ++i)
        std::this_thread::sleep_for(50ms);
      if (listening() || !portTaken()) return;
      stop();
    }
  }

  ~Coturn() {
    stop();
    std::filesystem::remove(log_);
  }

  // This reports true only when something accepts a TCP connection on loopback at `port_`; it says
  // nothing about UDP.
  bool listening() const {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(port_);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
  }

  // What the server's "/api/ice" hands out: "expiry:user" and its HMAC.
  std::string iceServersJson(const std::string& secret = kSecret) const {
    // If `time()` returns T, the username is "T+3600:u7" and the credential is the base64 of
    // HMAC-SHA1 over that username with the secret. The server recomputes the same value to accept
    // it, and the username expires after an hour.
    long expiry = long(time(nullptr)) + 3600;
    std::string user = std::to_string(expiry) + ":u7";
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLen = 0;
    HMAC(EVP_sha1(), secret.data(), int(secret.size()), reinterpret_cast<const unsigned char*>(user.data()),
         user.size(), mac, &macLen);
    // A SHA-1 MAC is 20 bytes, which base64 encodes to 28 characters plus a terminating NUL from
    // `EVP_EncodeBlock`, well inside 64, so the buffer can be read as a C string.
    unsigned char b64[64];
    EVP_EncodeBlock(b64, mac, int(macLen));
    return R"({"iceServers":[{"urls":["turn:127.0.0.1:)" + std::to_string(port_) + R"(?transport=udp"],"username":")" +
           user + R"(","credential":")" + reinterpret_cast<char*>(b64) + R"("}]})";
  }

  std::string log() const {
    std::ifstream in(log_);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

private:
  // The relay range is 201 ports from a random start between 50000 and 58999, which makes clashes
  // between concurrent runs unlikely. The log path depends only on the PID, so every attempt
  // reuses the same file.
  void start(int port) {
    port_ = port;
    std::mt19937 rng{std::random_device{}()};
    int minPort = 50000 + int(rng() % 9000);
    log_ = std::filesystem::temp_directory_path() / ("hollowmere-coturn-" + std::to_string(getpid()) + ".log");
    std::vector<std::string> args = {"turnserver",
                                     "-n",
                                     "--listening-ip=127.0.0.1",
                                     "--relay-ip=127.0.0.1",
                                     "--listening-port=" + std::to_string(port_),
                                     "--min-port=" + std::to_string(minPort),
                                     "--max-port=" + std::to_string(minPort + 200),
                                     "--use-auth-secret",
                                     std::string("--static-auth-secret=") + kSecret,
                                     "--realm=hollowmere.test",
                                     "--allow-loopback-peers",
                                     "--fingerprint",
                                     "--no-tls",
                                     "--no-dtls",
                                     "--no-cli",
                                     "--log-file=stdout",
                                     "--simple-log"};
    // Emptied before coturn starts, so an earlier attempt's log says nothing about this one.
    std::ofstream(log_, std::ios::trunc).close();
    // The child sends both stdout and stderr to the log, matching `--log-file=stdout`, then
    // replaces itself with the server. If exec fails, `_exit(127)` stops the child before it runs
    // any of the test's code or destructors.
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(log_.c_str(), O_WRONLY | O_APPEND, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      std::vector<char*> argv;
      for (auto& a : args)
        argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
  }

  // Sends SIGTERM and waits up to 50 rounds of 50 ms, then sends SIGKILL and waits without a
  // timeout, so the child is always reaped. Setting `pid_` to -1 makes later calls, such as the
  // destructor's, do nothing.
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 50 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(50ms);
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }

  // Re-reads the whole log on each call, which is possible because `start` truncated it for the
  // current attempt.
  bool portTaken() const { return log().find("Address already in use") != std::string::npos; }

  static sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  // A port that both a UDP and a TCP socket could bind just now.
  static int freePort() {
    for (;;) {
      int udp = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a = loopback(0);
      bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t len = sizeof a;
      getsockname(udp, reinterpret_cast<sockaddr*>(&a), &len);
      int tcp = socket(AF_INET, SOCK_STREAM, 0);
      const bool both = bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close(tcp);
      close(udp);
      if (both) return ntohs(a.sin_port);
    }
  }

  int port_ = 0;
  pid_t pid_ = -1;
  std::filesystem::path log_;
};

// Parses the server list and forces relay-only ICE at 320x240 for both test peers.
hm::PeerConfiguration relayOnly(const std::string& json) {
  auto c = hm::PeerConfiguration::fromJson(json);
  c.relayOnly = true;
  c.videoWidth = 320;
  c.videoHeight = 240;
  return c;
}

TEST(Relay, RelayOnlyCallConnectsThroughTurnWithRestCredentials) {
  useTestMedia();
  Coturn turn;
  ASSERT_TRUE(turn.listening()) << turn.log();
  Loop loop;
  auto capture = hm::LocalMedia::getUserMedia(smallCapture());
  TestPeer a(loop, relayOnly(turn.iceServersJson())), b(loop, relayOnly(turn.iceServersJson()));
  a.pc->addTrack(capture->audioTracks()[0], capture->id());
  a.pc->addTrack(capture->videoTracks()[0], capture->id());
  std::vector<hm::IceCandidate> seen;
  negotiate(a, b);
  // Each poll copies every peer's outgoing candidates into `seen` before `relayCandidates` hands
  // them across, so all exchanged candidates can be checked after connecting.
  ASSERT_TRUE(loop.runUntil(
      [&] {
        for (auto* p : {&a, &b})
          for (auto& c : p->candidatesOut)
            seen.push_back(c);
        relayCandidates(a, b);
        return a.state == hm::ConnectionState::Connected && b.state == hm::ConnectionState::Connected;
      },
      30s))
      << turn.log();
  // Connected ICE alone is not enough; at least 10 frames must reach `b` through the relay.
  ASSERT_TRUE(b.waitFrames(10));
  ASSERT_FALSE(seen.empty());
  // Each candidate the peers emitted must be of type relay.
  for (auto& c : seen)
    EXPECT_NE(c.candidate.find("typ relay"), std::string::npos) << c.candidate;
}

TEST(Relay, WrongSecretGathersNoRelayCandidate) {
  useTestMedia();
  Coturn turn;
  ASSERT_TRUE(turn.listening()) << turn.log();
  Loop loop;
  auto capture = hm::LocalMedia::getUserMedia(smallCapture(true, false));
  TestPeer a(loop, relayOnly(turn.iceServersJson("not-the-secret")));
  a.pc->addTrack(capture->audioTracks()[0], capture->id());
  a.pc->setLocalDescription(a.pc->createOffer({true, false}));
  ASSERT_TRUE(loop.runUntil([&] { return a.gathering == hm::IceGatheringState::Complete; }, 20s));
  // Any non-empty candidate fails the test: with the HMAC rejected, relay-only gathering must end
  // without one.
  for (auto& c : a.candidatesOut)
    EXPECT_TRUE(c.candidate.empty()) << c.candidate;
}

} // namespace
