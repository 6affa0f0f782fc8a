/*
 * Runs the media player against a local HTTP or HTTPS file server that demands a bearer token,
 * using clips made by ffmpeg and certificates made by openssl at run time. TokenFileServer accepts
 * on a loopback port and answers each connection on its own thread with 401, 200, or 206 for a
 * byte range, counting what it served, refused and rejected so the tests can check it. PlayerProbe
 * owns a Loop and a Player and records the frames, states and errors the loop delivers. The tests
 * cover play, pause, seek, volume and end for WebM and MP4, failure without the token, and trust
 * by pinned fingerprint or by the authority in SSL_CERT_FILE.
 */
#include "hollowmere/media/player.h"

#include "support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

// Serves one file to requests that carry the expected bearer token, with byte
// ranges so the player can seek; anything else gets 401. Given a certificate
// and key (PEM files), it speaks HTTPS.
class TokenFileServer {
public:
  // An empty certificate leaves tls_ null, and the server then speaks plain HTTP.
  TokenFileServer(std::string body, std::string token, const std::string& certificate = {}, const std::string& key = {})
      : body_(std::move(body)), token_(std::move(token)) {
    if (!certificate.empty()) {
      tls_ = SSL_CTX_new(TLS_server_method());
      if (SSL_CTX_use_certificate_chain_file(tls_, certificate.c_str()) != 1 ||
          SSL_CTX_use_PrivateKey_file(tls_, key.c_str(), SSL_FILETYPE_PEM) != 1)
        ADD_FAILURE() << "the test certificate could not be loaded";
    }
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // Lets a quick rerun bind again while earlier sockets linger in TIME_WAIT.
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // addr was zero-initialised, so the port is 0 and the kernel picks a free one, which
    // getsockname then reads back.
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 16);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, once fd_ is listening and port_ is known.
    thread_ = std::thread([this] { serve(); });
  }
  ~TokenFileServer() {
    // stop_ is set before the shutdown so that serve sees it when accept returns. Connection
    // threads are detached and are not waited for.
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    // Connections still being served hold their own reference to the context.
    if (tls_) SSL_CTX_free(tls_);
  }
  // The scheme follows whether TLS is on; tests also use this string as the origin that a
  // certificate is pinned to.
  std::string origin() const { return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_); }
  std::string url() const { return origin() + "/api/calls/c1/replay"; }
  // Handshakes that ended without a request: the client refused the certificate.
  int refusedHandshakes() const { return refused_; }
  int unauthorized() const { return unauthorized_; }
  int served() const { return served_; }

private:
  void serve() {
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // Each connection runs on its own detached thread, so a handshake a client abandons does not
      // hold up the next request.
      std::thread([this, c] { handle(c); }).detach();
    }
  }

  void handle(int c) {
    SSL* ssl = nullptr;
    if (tls_) {
      ssl = SSL_new(tls_);
      SSL_set_fd(ssl, c);
      // A failed handshake ends the connection before any request and counts as refused.
      if (SSL_accept(ssl) != 1) {
        refused_++;
        SSL_free(ssl);
        close(c);
        return;
      }
    }
    auto receive = [&](char* into, size_t size) -> ssize_t {
      return ssl ? SSL_read(ssl, into, int(size)) : recv(c, into, size, 0);
    };
    auto transmit = [&](const char* from, size_t size) -> ssize_t {
      return ssl ? SSL_write(ssl, from, int(size)) : send(c, from, size, MSG_NOSIGNAL);
    };
    std::string request;
    char buf[4096];
    // Reads only up to the blank line that ends the headers; a request body, if any, is ignored.
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = receive(buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, size_t(n));
    }
    // The handshake succeeded but the client closed without asking, which counts as a refusal too.
    if (ssl && request.empty()) refused_++;
    // Header names match in any case. The expected token is searched for in the lowered text, so
    // it is given in lower case.
    std::string lower = request;
    for (auto& ch : lower)
      ch = char(std::tolower(ch));
    std::ostringstream out;
    if (lower.find("authorization: bearer " + token_) == std::string::npos) {
      unauthorized_++;
      out << "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: 24\r\nConnection: "
             "close\r\n\r\n"
          << "{\"error\":\"Sign in again\"}";
    } else {
      served_++;
      // With no Range header, the whole body goes out as a 200.
      size_t from = 0, to = body_.size() - 1;
      auto r = lower.find("range: bytes=");
      bool ranged = r != std::string::npos;
      if (ranged) {
        // The start offset begins 13 characters on, right after "range: bytes=".
        from = std::stoul(lower.substr(r + 13));
        auto dash = lower.find('-', r + 13);
        // An open-ended range keeps the last byte, and an explicit end is clamped to it. For a
        // 1000-byte body, "bytes=200-" gives 200 to 999, a Content-Length of 800, and
        // Content-Range "bytes 200-999/1000".
        if (dash != std::string::npos && std::isdigit(static_cast<unsigned char>(lower[dash + 1])))
          to = std::min(to, size_t(std::stoul(lower.substr(dash + 1))));
      }
      out << (ranged ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n")
          << "Content-Type: video/webm\r\nAccept-Ranges: bytes\r\nConnection: close\r\nContent-Length: "
          << (to - from + 1) << "\r\n";
      if (ranged) out << "Content-Range: bytes " << from << "-" << to << "/" << body_.size() << "\r\n";
      out << "\r\n" << body_.substr(from, to - from + 1);
    }
    std::string data = out.str();
    size_t sent = 0;
    // Writes can be partial, so the loop resends the rest. MSG_NOSIGNAL keeps a client that hung
    // up from raising SIGPIPE.
    while (sent < data.size()) {
      ssize_t n = transmit(data.data() + sent, data.size() - sent);
      if (n <= 0) break;
      sent += size_t(n);
    }
    if (ssl) {
      // Sends TLS close_notify before the socket closes.
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    close(c);
  }

  std::string body_, token_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  // These are atomic because the detached handler threads update them while the test thread reads
  // them.
  std::atomic<int> unauthorized_{0}, served_{0}, refused_{0};
  SSL_CTX* tls_ = nullptr;
  std::thread thread_;
};

// A 3-second clip in the given container, made by ffmpeg for the test.
std::string makeClip(const std::string& extension, const std::string& codecs) {
  // The process id in the name keeps parallel test runs from writing the same file.
  auto path =
      std::filesystem::temp_directory_path() / ("hollowmere-clip-" + std::to_string(getpid()) + "." + extension);
  // Generated input: a 320x240 test pattern at 15 fps and a 440 Hz tone, cut to 3 s and encoded
  // with the codec options the caller passes.
  std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=15 -f lavfi -i "
                    "sine=frequency=440 -t 3 " +
                    codecs + " '" + path.string() + "'";
  // Any ffmpeg failure yields an empty body, which the tests assert against.
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream in(path, std::ios::binary);
  std::string body((std::istreambuf_iterator<char>(in)), {});
  // Only the bytes are kept; the file is removed at once.
  std::filesystem::remove(path);
  return body;
}

std::string webmClip() {
  return makeClip("webm", "-c:v libvpx -b:v 300k -c:a libopus");
}

// loop is declared before player, so the player's executor exists first and the player is
// destroyed before the loop.
struct PlayerProbe {
  Loop loop;
  int frames = 0;
  int width = 0;
  std::vector<hm::PlayerState> states;
  std::vector<std::string> errors;
  hm::Player player{loop.executor(),
                    {[this](const hm::VideoFrame& f) {
                       ++frames;
                       width = f.width;
                     },
                     [this](hm::PlayerState s) { states.push_back(s); },
                     [this](const std::string& e) { errors.push_back(e); }}};
  // True if the state was ever reported, not only if it is the current one.
  bool reached(hm::PlayerState s) const { return std::find(states.begin(), states.end(), s) != states.end(); }
};

// The recordings (WebM: VP8/Opus) and the composed replays (MP4:
// H.264/AAC, moov first) both have to play.
TEST(Player, PlaysSeeksAndEndsWithTheBearerToken) {
  useTestMedia();
  struct Clip {
    const char* name;
    std::string body;
  };
  const Clip clips[] = {
      {"webm", webmClip()},
      {"mp4", makeClip("mp4", "-c:v libx264 -pix_fmt yuv420p -c:a aac -movflags +faststart")},
  };
  for (auto& clip : clips) {
    SCOPED_TRACE(clip.name);
    ASSERT_FALSE(clip.body.empty()) << "ffmpeg could not make the test clip";
    // Each clip gets a fresh server and probe, so the counts checked below belong to that clip
    // alone.
    TokenFileServer server(clip.body, "t0ken");
    PlayerProbe p;
    p.player.open(server.url(), {{"Authorization", "Bearer t0ken"}});
    ASSERT_TRUE(p.loop.runUntil([&] { return p.frames >= 5; }, 15s)) << (p.errors.empty() ? "" : p.errors[0]);
    EXPECT_EQ(p.width, 320);
    EXPECT_TRUE(p.reached(hm::PlayerState::Playing));
    // The clip lasts 3 s; 300 ms either way allows for the container's own timing.
    EXPECT_NEAR(double(p.player.durationMs()), 3000.0, 300.0);

    p.player.pause();
    ASSERT_TRUE(p.loop.runUntil([&] { return p.player.state() == hm::PlayerState::Paused; }, 5s));
    p.player.seek(2000);
    // Waits for the position instead of reading it once, because the seek completes on the
    // player's side over time.
    ASSERT_TRUE(p.loop.runUntil([&] { return p.player.positionMs() >= 1900; }, 10s)) << p.player.positionMs();
    p.player.setVolume(0.25);
    EXPECT_DOUBLE_EQ(p.player.volume(), 0.25);
    p.player.play();
    ASSERT_TRUE(p.loop.runUntil([&] { return p.player.state() == hm::PlayerState::Ended; }, 10s));
    EXPECT_TRUE(p.errors.empty());
    EXPECT_EQ(server.unauthorized(), 0);
    // The first GET plus at least one Range request made by the seek.
    EXPECT_GE(server.served(), 2) << "seeking asks for a byte range";
  }
}

TEST(Player, ReportsAnErrorWithoutTheTokenAndRecoversWithIt) {
  useTestMedia();
  auto clip = webmClip();
  ASSERT_FALSE(clip.empty());
  TokenFileServer server(clip, "t0ken");
  // No header and a wrong token both get a 401, which must surface as an error and the Failed
  // state with no frame shown.
  for (auto headers :
       {std::map<std::string, std::string>{}, std::map<std::string, std::string>{{"Authorization", "Bearer wrong"}}}) {
    PlayerProbe p;
    p.player.open(server.url(), headers);
    ASSERT_TRUE(p.loop.runUntil([&] { return !p.errors.empty(); }, 10s));
    EXPECT_FALSE(p.errors[0].empty());
    EXPECT_EQ(p.player.state(), hm::PlayerState::Failed);
    EXPECT_EQ(p.frames, 0);
  }
  // At least one rejected request per attempt.
  EXPECT_GE(server.unauthorized(), 2);
  EXPECT_EQ(server.served(), 0);

  // The same player recovers with the token (a replay retried after signing in).
  PlayerProbe p;
  // This first open fails without the token; the second open on the same player must then play,
  // and the one error from the first stays the only one.
  p.player.open(server.url());
  ASSERT_TRUE(p.loop.runUntil([&] { return !p.errors.empty(); }, 10s));
  p.player.open(server.url(), {{"Authorization", "Bearer t0ken"}});
  ASSERT_TRUE(p.loop.runUntil([&] { return p.frames >= 3; }, 15s));
  EXPECT_EQ(p.player.state(), hm::PlayerState::Playing);
  EXPECT_EQ(p.errors.size(), 1u);
}

// Throw-away certificates for 127.0.0.1 in a temporary folder of the test.
class TestCertificates {
public:
  TestCertificates() {
    char pattern[] = "/tmp/hollowmere-player-tls-XXXXXX";
    // mkdtemp replaces the X's in place. On failure the folder is left empty, and the destructor
    // then removes nothing.
    const char* made = mkdtemp(pattern);
    folder_ = made ? made : "";
  }
  ~TestCertificates() {
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }
  std::string certificate(const std::string& name) const { return folder_ + "/" + name + ".pem"; }
  std::string key(const std::string& name) const { return folder_ + "/" + name + ".key"; }

  bool selfSigned(const std::string& name) const {
    // A P-256 certificate valid for 30 days whose common name and IP subjectAltName are both
    // 127.0.0.1.
    return run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" + key(name) +
               "' -out '" + certificate(name) + "' -days 30 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1");
  }
  // A private authority "authority" and a certificate NAME it signed.
  bool signedByAuthority(const std::string& name) const {
    const std::string ext = folder_ + "/" + name + ".ext";
    std::ofstream(ext) << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    // Three openssl steps, stopping at the first that fails: a CA certificate marked CA:TRUE, a
    // key and CSR for name, and a signature on that CSR with the extension file, which adds the IP
    // subjectAltName, CA:FALSE and serverAuth.
    return run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" +
               key("authority") + "' -out '" + certificate("authority") +
               "' -days 30 -subj '/CN=Hollowmere Test Authority' -addext basicConstraints=critical,CA:TRUE "
               "-addext keyUsage=critical,keyCertSign,cRLSign") &&
           run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" + key(name) +
               "' -out '" + folder_ + "/" + name + ".csr' -subj /CN=127.0.0.1") &&
           run("openssl x509 -req -in '" + folder_ + "/" + name + ".csr' -CA '" + certificate("authority") +
               "' -CAkey '" + key("authority") + "' -CAcreateserial -out '" + certificate(name) +
               "' -days 30 -extfile '" + ext + "'");
  }
  // As people compare it: upper-case hex pairs joined by ':'.
  std::string fingerprint(const std::string& name) const {
    const std::string out = folder_ + "/" + name + ".fingerprint";
    if (!run("openssl x509 -noout -fingerprint -sha256 -in '" + certificate(name) + "' > '" + out + "'")) return {};
    std::string line;
    std::getline(std::ifstream(out), line);
    // openssl prints a label, "=", then the hex; only the part after "=" is kept. A failed run
    // returns an empty string.
    return line.substr(line.find('=') + 1);
  }

private:
  // stderr is discarded; success means an exit status of 0.
  static bool run(const std::string& command) { return std::system((command + " 2>/dev/null").c_str()) == 0; }
  std::string folder_;
};

// An HTTPS replay on a server with a self-signed certificate plays only with
// exactly that certificate trusted for exactly that server.
TEST(Player, HttpsTrustsOnlyThePinnedCertificateOfItsServer) {
  useTestMedia();
  TestCertificates certificates;
  ASSERT_TRUE(certificates.selfSigned("server"));
  ASSERT_TRUE(certificates.selfSigned("other"));
  const std::string clip = webmClip();
  ASSERT_FALSE(clip.empty());
  TokenFileServer server(clip, "t0ken", certificates.certificate("server"), certificates.key("server"));
  const std::map<std::string, std::string> headers{{"Authorization", "Bearer t0ken"}};

  struct Case {
    const char* name;
    std::string pinnedServer;
    std::string fingerprint;
    bool plays;
  };
  // The wrong certificate for the right server and the right certificate for another origin must
  // both fail; only the exact pair plays.
  const Case cases[] = {
      {"nothing trusted", "", "", false},
      {"another certificate trusted", server.origin(), certificates.fingerprint("other"), false},
      {"its certificate trusted for another server", "https://127.0.0.1:1", certificates.fingerprint("server"), false},
      {"its certificate trusted", server.origin(), certificates.fingerprint("server"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The pin is set before open so that the player's first handshake already sees it.
    if (!c.pinnedServer.empty()) hm::Player::trustCertificate(c.pinnedServer, c.fingerprint);
    // Taken per case, so only this case's refusal is counted.
    const int refusedBefore = server.refusedHandshakes();
    PlayerProbe p;
    p.player.open(server.url(), headers);
    if (c.plays) {
      ASSERT_TRUE(p.loop.runUntil([&] { return p.frames >= 3; }, 30s)) << (p.errors.empty() ? "" : p.errors[0]);
      EXPECT_TRUE(p.errors.empty());
    } else {
      ASSERT_TRUE(p.loop.runUntil([&] { return !p.errors.empty(); }, 30s));
      EXPECT_EQ(p.frames, 0);
      // The server's side of the refused handshake may end after the player has spoken.
      EXPECT_TRUE(p.loop.runUntil([&] { return server.refusedHandshakes() > refusedBefore; }, 30s));
    }
    // Undoes the pin with an empty fingerprint so that each case sees only its own pin.
    if (!c.pinnedServer.empty()) hm::Player::trustCertificate(c.pinnedServer, "");
  }
  // The failing cases stop at TLS, before any request reaches the token check.
  EXPECT_EQ(server.unauthorized(), 0);
}

// A replay from a server whose authority SSL_CERT_FILE names plays with no pin.
TEST(Player, HttpsTrustsTheAuthorityOfSslCertFile) {
  useTestMedia();
  TestCertificates certificates;
  ASSERT_TRUE(certificates.signedByAuthority("server"));
  const std::string clip = webmClip();
  ASSERT_FALSE(clip.empty());
  TokenFileServer server(clip, "t0ken", certificates.certificate("server"), certificates.key("server"));
  // The not-named case runs first, because the variable stays set until the end of the test.
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "named" : "not named");
    if (named) setenv("SSL_CERT_FILE", certificates.certificate("authority").c_str(), 1);
    PlayerProbe p;
    p.player.open(server.url(), {{"Authorization", "Bearer t0ken"}});
    if (named) {
      ASSERT_TRUE(p.loop.runUntil([&] { return p.frames >= 3; }, 30s)) << (p.errors.empty() ? "" : p.errors[0]);
    } else {
      // Without SSL_CERT_FILE, the private authority is unknown, so the handshake must fail.
      ASSERT_TRUE(p.loop.runUntil([&] { return !p.errors.empty(); }, 30s));
      EXPECT_EQ(p.frames, 0);
    }
  }
  // Unset so that later tests fall back to the default trust store.
  unsetenv("SSL_CERT_FILE");
}

} // namespace
