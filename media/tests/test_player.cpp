#include "hollowmere/media/player.h"

#include "support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

// Serves one file to requests that carry the expected bearer token, with byte
// ranges so the player can seek; anything else gets 401.
class TokenFileServer {
public:
  TokenFileServer(std::string body, std::string token) : body_(std::move(body)), token_(std::move(token)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 16);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TokenFileServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/calls/c1/replay"; }
  int unauthorized() const { return unauthorized_; }
  int served() const { return served_; }

private:
  void serve() {
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::thread([this, c] { handle(c); }).detach();
    }
  }

  void handle(int c) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, size_t(n));
    }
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
      size_t from = 0, to = body_.size() - 1;
      auto r = lower.find("range: bytes=");
      bool ranged = r != std::string::npos;
      if (ranged) {
        from = std::stoul(lower.substr(r + 13));
        auto dash = lower.find('-', r + 13);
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
    while (sent < data.size()) {
      ssize_t n = send(c, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += size_t(n);
    }
    close(c);
  }

  std::string body_, token_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> unauthorized_{0}, served_{0};
  std::thread thread_;
};

// A 3-second clip in the given container, made by ffmpeg for the test.
std::string makeClip(const std::string& extension, const std::string& codecs) {
  auto path =
      std::filesystem::temp_directory_path() / ("hollowmere-clip-" + std::to_string(getpid()) + "." + extension);
  std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=15 -f lavfi -i "
                    "sine=frequency=440 -t 3 " +
                    codecs + " '" + path.string() + "'";
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream in(path, std::ios::binary);
  std::string body((std::istreambuf_iterator<char>(in)), {});
  std::filesystem::remove(path);
  return body;
}

std::string webmClip() {
  return makeClip("webm", "-c:v libvpx -b:v 300k -c:a libopus");
}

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
    TokenFileServer server(clip.body, "t0ken");
    PlayerProbe p;
    p.player.open(server.url(), {{"Authorization", "Bearer t0ken"}});
    ASSERT_TRUE(p.loop.runUntil([&] { return p.frames >= 5; }, 15s)) << (p.errors.empty() ? "" : p.errors[0]);
    EXPECT_EQ(p.width, 320);
    EXPECT_TRUE(p.reached(hm::PlayerState::Playing));
    EXPECT_NEAR(double(p.player.durationMs()), 3000.0, 300.0);

    p.player.pause();
    ASSERT_TRUE(p.loop.runUntil([&] { return p.player.state() == hm::PlayerState::Paused; }, 5s));
    p.player.seek(2000);
    ASSERT_TRUE(p.loop.runUntil([&] { return p.player.positionMs() >= 1900; }, 10s)) << p.player.positionMs();
    p.player.setVolume(0.25);
    EXPECT_DOUBLE_EQ(p.player.volume(), 0.25);
    p.player.play();
    ASSERT_TRUE(p.loop.runUntil([&] { return p.player.state() == hm::PlayerState::Ended; }, 10s));
    EXPECT_TRUE(p.errors.empty());
    EXPECT_EQ(server.unauthorized(), 0);
    EXPECT_GE(server.served(), 2) << "seeking asks for a byte range";
  }
}

TEST(Player, ReportsAnErrorWithoutTheTokenAndRecoversWithIt) {
  useTestMedia();
  auto clip = webmClip();
  ASSERT_FALSE(clip.empty());
  TokenFileServer server(clip, "t0ken");
  for (auto headers :
       {std::map<std::string, std::string>{}, std::map<std::string, std::string>{{"Authorization", "Bearer wrong"}}}) {
    PlayerProbe p;
    p.player.open(server.url(), headers);
    ASSERT_TRUE(p.loop.runUntil([&] { return !p.errors.empty(); }, 10s));
    EXPECT_FALSE(p.errors[0].empty());
    EXPECT_EQ(p.player.state(), hm::PlayerState::Failed);
    EXPECT_EQ(p.frames, 0);
  }
  EXPECT_GE(server.unauthorized(), 2);
  EXPECT_EQ(server.served(), 0);

  // The same player recovers with the token (a replay retried after signing in).
  PlayerProbe p;
  p.player.open(server.url());
  ASSERT_TRUE(p.loop.runUntil([&] { return !p.errors.empty(); }, 10s));
  p.player.open(server.url(), {{"Authorization", "Bearer t0ken"}});
  ASSERT_TRUE(p.loop.runUntil([&] { return p.frames >= 3; }, 15s));
  EXPECT_EQ(p.player.state(), hm::PlayerState::Playing);
  EXPECT_EQ(p.errors.size(), 1u);
}

} // namespace
