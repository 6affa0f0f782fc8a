// Media benchmarks on loopback with test sources:
//   setup     offer -> connected and offer -> first decoded frame, in-process
//   call-cpu  CPU of each side of a call, each side in its own process
//   recorder  CPU of the server recorder taking one capture connection
#include "hollowmere/media/local_media.h"
#include "hollowmere/media/peer_connection.h"
#include "hollowmere/media/recorder.h"
#include "hollowmere/media/task_loop.h"

#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>

namespace hm = hollowmere::media;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Defaults that main overwrites from its flags. Width, height and fps shape both the peer
// configuration and the captured video, seconds is the measuring window of call-cpu and recorder,
// and runs is how many times setup repeats.
struct Options {
  int runs = 5;
  int seconds = 20;
  int width = 1280, height = 720, fps = 15;
};

using Loop = hm::TaskLoop;

// User plus system CPU time of the whole process, all threads included but not children. Callers
// take the difference over a window and divide it by wall time: 3 s of CPU over 20 s is 15% of one
// core.
double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// ICE is held to loopback here, matching HOLLOWMERE_ICE_LOCAL_ADDRESSES, which main sets.
hm::PeerConfiguration peerConfig(const Options& o) {
  hm::PeerConfiguration c;
  c.videoWidth = o.width;
  c.videoHeight = o.height;
  c.videoFps = o.fps;
  c.localAddresses = {"127.0.0.1"};
  return c;
}

// Audio with default constraints and video at the benchmark's size and rate. main sets
// HOLLOWMERE_FAKE_MEDIA before any bench runs.
hm::StreamPtr capture(const Options& o) {
  hm::MediaConstraints c;
  c.audio = hm::AudioConstraints{};
  c.video = hm::VideoConstraints{o.width, o.height, o.fps, {}};
  return hm::LocalMedia::getUserMedia(c);
}

// One peer of a call, signalling over a file descriptor with JSON lines.
struct Peer {
  // A reference: the peer must not outlive the loop whose executor its connection and renderer
  // were given.
  Loop& loop;
  std::unique_ptr<hm::PeerConnection> pc;
  std::unique_ptr<hm::VideoRenderer> renderer;
  // Written by the callbacks and read by the runUntil predicates.
  hm::ConnectionState state = hm::ConnectionState::New;
  hm::IceGatheringState gathering = hm::IceGatheringState::New;
  // Locally gathered candidates, queued until a predicate or pump forwards them and clears the
  // list, so each goes out once.
  std::vector<hm::IceCandidate> candidates;
  std::vector<hm::TrackPtr> tracks;
  // Frames rendered from the remote video track; firstFrame is stamped at the first one only.
  int frames = 0;
  Clock::time_point firstFrame{};

  // The renderer is built before the connection, so the onTrack callback always finds it when it
  // hands a remote video track over.
  Peer(const Options& o, Loop& l) : loop(l) {
    hm::PeerConnection::Callbacks cb;
    cb.onIceGatheringState = [this](hm::IceGatheringState s) { gathering = s; };
    cb.onIceCandidate = [this](const hm::IceCandidate& c) { candidates.push_back(c); };
    cb.onConnectionState = [this](hm::ConnectionState s) { state = s; };
    cb.onTrack = [this](const hm::TrackEvent& e) {
      tracks.push_back(e.track);
      if (e.track->kind() == hm::MediaKind::Video) renderer->setSource(e.track);
    };
    renderer = std::make_unique<hm::VideoRenderer>(loop.executor(), [this](const hm::VideoFrame&) {
      // frames++ yields the old count, so the test is true only for the very first frame.
      if (!frames++) firstFrame = Clock::now();
    });
    pc = std::make_unique<hm::PeerConnection>(peerConfig(o), loop.executor(), cb);
  }
};

// Truncated to whole milliseconds.
long ms(Clock::duration d) {
  return long(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The median is the upper middle for even counts: of four sorted values it prints the third. Empty
// input prints nothing.
void printStats(const char* what, std::vector<long> values) {
  std::sort(values.begin(), values.end());
  if (values.empty()) return;
  std::printf("%-28s median %5ld ms   min %5ld ms   max %5ld ms   (%zu runs)\n", what, values[values.size() / 2],
              values.front(), values.back(), values.size());
}

// One capture serves every run, while each run gets a fresh loop and two fresh peers. The whole
// offer and answer exchange runs synchronously before the wait, and start is taken just before the
// offer, so both times include negotiation.
int benchSetup(const Options& o) {
  std::vector<long> toConnected, toFrame;
  auto media = capture(o);
  for (int run = 0; run < o.runs; ++run) {
    Loop loop;
    Peer a(o, loop), b(o, loop);
    for (auto& t : media->tracks())
      a.pc->addTrack(t, media->id());
    // b adds its own send-and-receive audio and video transceivers, where a adds the captured
    // tracks.
    b.pc->addTransceiver(hm::MediaKind::Audio, hm::Direction::SendRecv);
    b.pc->addTransceiver(hm::MediaKind::Video, hm::Direction::SendRecv);
    auto start = Clock::now();
    auto offer = a.pc->createOffer({true, true});
    a.pc->setLocalDescription(offer);
    b.pc->setRemoteDescription(offer);
    auto answer = b.pc->createAnswer();
    b.pc->setLocalDescription(answer);
    a.pc->setRemoteDescription(answer);
    Clock::time_point connectedAt{};
    // Each pass trades the candidates gathered so far both ways and clears them. connectedAt is
    // stamped the first time both sides are Connected, and the run ends once that has happened and
    // b has rendered a frame.
    bool ok = loop.runUntil(
        [&] {
          for (auto& c : a.candidates)
            b.pc->addIceCandidate(c);
          for (auto& c : b.candidates)
            a.pc->addIceCandidate(c);
          a.candidates.clear();
          b.candidates.clear();
          if (connectedAt == Clock::time_point{} && a.state == hm::ConnectionState::Connected &&
              b.state == hm::ConnectionState::Connected)
            connectedAt = Clock::now();
          return connectedAt != Clock::time_point{} && b.frames > 0;
        },
        20s);
    // A run that has not finished within 20 s ends the whole bench with status 1.
    if (!ok) {
      std::fprintf(stderr, "run %d did not connect\n", run);
      return 1;
    }
    toConnected.push_back(ms(connectedAt - start));
    // firstFrame is stamped by b's renderer, so this is offer to first frame received.
    toFrame.push_back(ms(b.firstFrame - start));
  }
  printStats("offer -> connected", toConnected);
  printStats("offer -> first frame", toFrame);
  return 0;
}

// ---- two processes ----

class Channel {
public:
  // The descriptor is only borrowed: Channel never closes it.
  explicit Channel(int fd) : fd_(fd) {}
  // Each message is one JSON text plus a newline, written with a blocking write. The write's
  // result is discarded.
  void send(const nlohmann::json& j) {
    std::string line = j.dump() + "\n";
    (void)!write(fd_, line.data(), line.size());
  }
  // Reads lines on a thread and hands each to the loop.
  void listen(Loop& loop, std::function<void(const nlohmann::json&)> onMessage) {
    // A line split across two reads stays in buffer until its newline arrives. Each complete line
    // is parsed on this thread, and the handler is posted to the loop's executor so that it runs
    // on the loop, not here. The thread ends when read returns 0 or an error.
    reader_ = std::thread([this, &loop, onMessage] {
      std::string buffer;
      char chunk[65536];
      ssize_t n;
      while ((n = read(fd_, chunk, sizeof chunk)) > 0) {
        buffer.append(chunk, size_t(n));
        size_t nl;
        while ((nl = buffer.find('\n')) != std::string::npos) {
          auto j = nlohmann::json::parse(buffer.substr(0, nl));
          buffer.erase(0, nl + 1);
          loop.executor()([onMessage, j] { onMessage(j); });
        }
      }
    });
    reader_.detach();
  }

private:
  int fd_;
  std::thread reader_;
};

// The candidate's own JSON text is nested as an object, so the receiver passes
// m["candidate"].dump() back to fromJson.
nlohmann::json candidateJson(const hm::IceCandidate& c) {
  return {{"type", "candidate"}, {"candidate", nlohmann::json::parse(c.toJson())}};
}

// Runs one side; returns its CPU percentage of one core over the window.
double runCallSide(const Options& o, int fd, bool caller) {
  Loop loop;
  Peer p(o, loop);
  auto media = capture(o);
  for (auto& t : media->tracks())
    p.pc->addTrack(t, media->id());
  Channel channel(fd);
  // Candidates that arrive before the remote description is set wait in pending. After that, every
  // message flushes them: a candidate arriving before the offer is stored, and the offer's
  // handling then adds it.
  bool remoteSet = false;
  std::vector<hm::IceCandidate> pending;
  channel.listen(p.loop, [&](const nlohmann::json& m) {
    // The callee answers at once and sends the answer back.
    if (m["type"] == "offer") {
      p.pc->setRemoteDescription({hm::SdpType::Offer, m["sdp"]});
      remoteSet = true;
      auto answer = p.pc->createAnswer();
      p.pc->setLocalDescription(answer);
      channel.send({{"type", "answer"}, {"sdp", answer.sdp}});
    } else if (m["type"] == "answer") {
      p.pc->setRemoteDescription({hm::SdpType::Answer, m["sdp"]});
      remoteSet = true;
    } else if (m["type"] == "candidate") {
      pending.push_back(hm::IceCandidate::fromJson(m["candidate"].dump()));
    }
    if (remoteSet) {
      for (auto& c : pending)
        p.pc->addIceCandidate(c);
      pending.clear();
    }
  });
  // Only the caller offers; the callee waits for the offer to arrive over the channel.
  if (caller) {
    auto offer = p.pc->createOffer({true, true});
    p.pc->setLocalDescription(offer);
    channel.send({{"type", "offer"}, {"sdp", offer.sdp}});
  }
  // Runs inside every predicate below, so gathered candidates keep going out for the whole run.
  auto pump = [&] {
    for (auto& c : p.candidates)
      channel.send(candidateJson(c));
    p.candidates.clear();
  };
  // A side that is not Connected with a received frame within 30 s reports -1.
  if (!p.loop.runUntil(
          [&] {
            pump();
            return p.state == hm::ConnectionState::Connected && p.frames > 0;
          },
          30s))
    return -1;
  // The predicate is always false, so this runs the full 2 s, letting the call settle before CPU
  // is counted.
  p.loop.runUntil(
      [&] {
        pump();
        return false;
      },
      2s); // settle
  // Baselines for the window. 4 s of CPU over 20 s is 20%, and the frame rate is the frames
  // received over the same window.
  double cpu0 = cpuSeconds();
  int frames0 = p.frames;
  auto t0 = Clock::now();
  p.loop.runUntil(
      [&] {
        pump();
        return false;
      },
      std::chrono::seconds(o.seconds));
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  double percent = (cpuSeconds() - cpu0) / wall * 100.0;
  std::printf("%s: %.1f%% of one core, %.1f frames/s received\n", caller ? "caller" : "callee", percent,
              (p.frames - frames0) / wall);
  std::fflush(stdout);
  p.pc->close();
  return percent;
}

// socketpair gives two connected ends: the caller in this process uses fds[0] and the forked
// callee uses fds[1], and each closes the other end. The output is flushed before fork so the
// child does not inherit unwritten text and print it again. The result is 1 if either side failed.
int benchCallCpu(const Options& o) {
  int fds[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  std::printf("call %dx%d %d fps, %d s per side (each side sends and receives)\n", o.width, o.height, o.fps, o.seconds);
  std::fflush(stdout);
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    _exit(runCallSide(o, fds[1], false) < 0 ? 1 : 0);
  }
  close(fds[1]);
  double mine = runCallSide(o, fds[0], true);
  int status = 0;
  waitpid(child, &status, 0);
  return mine < 0 || status != 0 ? 1 : 0;
}

// The child plays the capture client and the parent hosts the recorder, so the parent's CPU figure
// leaves out the sender.
int benchRecorder(const Options& o) {
  int fds[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  pid_t child = fork();
  if (child == 0) {
    // The client: a send-only, non-trickle capture offer.
    close(fds[0]);
    Loop loop;
    Peer p(o, loop);
    auto media = capture(o);
    for (auto& t : media->tracks())
      p.pc->addTrack(t, media->id());
    Channel channel(fds[1]);
    channel.listen(p.loop, [&](const nlohmann::json& m) {
      if (m["type"] == "answer") p.pc->setRemoteDescription({hm::SdpType::Answer, m["sdp"]});
      if (m["type"] == "stop") _exit(0);
    });
    // The offer waits for gathering to finish, up to 10 s, so the description sent carries its
    // candidates and none are sent separately.
    p.pc->setLocalDescription(p.pc->createOffer({false, false}));
    p.loop.runUntil([&] { return p.gathering == hm::IceGatheringState::Complete; }, 10s);
    channel.send({{"type", "offer"}, {"sdp", p.pc->localDescription()->sdp}});
    // The child runs until the parent's stop message, or at most 30 s past the measuring window.
    p.loop.runUntil([&] { return false; }, std::chrono::seconds(o.seconds + 30));
    _exit(0);
  }
  close(fds[1]);
  Loop loop;
  // The process id keeps the file name apart from concurrent runs.
  auto path = std::filesystem::temp_directory_path() / ("hollowmere-bench-" + std::to_string(getpid()) + ".webm");
  hm::ConnectionState state = hm::ConnectionState::New;
  hm::Recorder recorder(peerConfig(o), path.string(), loop.executor(), {[&](hm::ConnectionState s) { state = s; }, {}});
  Channel channel(fds[0]);
  bool answered = false;
  channel.listen(loop, [&](const nlohmann::json& m) {
    // Only the offer matters, and the recorder makes the answer from its SDP.
    if (m["type"] != "offer") return;
    channel.send({{"type", "answer"}, {"sdp", recorder.answer(m["sdp"])}});
    answered = true;
  });
  // The child is terminated and reaped before failing, so it is not left running.
  if (!loop.runUntil([&] { return answered && state == hm::ConnectionState::Connected; }, 30s)) {
    std::fprintf(stderr, "the capture connection did not connect\n");
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    return 1;
  }
  // 2 s to settle, then CPU is measured over the window alone.
  loop.runUntil([] { return false; }, 2s);
  double cpu0 = cpuSeconds();
  auto t0 = Clock::now();
  loop.runUntil([] { return false; }, std::chrono::seconds(o.seconds));
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  double percent = (cpuSeconds() - cpu0) / wall * 100.0;
  // The recorder is stopped before the child, and the file is sized after stop. The printed
  // length, o.seconds + 2, counts the settle time too.
  recorder.stop();
  channel.send({{"type", "stop"}});
  waitpid(child, nullptr, 0);
  std::printf("recorder taking %dx%d %d fps + Opus: %.1f%% of one core; file %.1f MB for %d s\n", o.width, o.height,
              o.fps, percent, double(std::filesystem::file_size(path)) / 1e6, o.seconds + 2);
  std::filesystem::remove(path);
  return 0;
}

} // namespace

// The first argument picks the bench, "all" by default. Flags then come in pairs from argv[2];
// unknown names are ignored, and a value atoi cannot read becomes 0. Example: setup --runs 3.
int main(int argc, char** argv) {
  Options o;
  std::string what = argc > 1 ? argv[1] : "all";
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (k == "--runs")
      o.runs = v;
    else if (k == "--seconds")
      o.seconds = v;
    else if (k == "--width")
      o.width = v;
    else if (k == "--height")
      o.height = v;
    else if (k == "--fps")
      o.fps = v;
  }
  // Test sources, and ICE on loopback only; the audio goes to a fake sink.
  setenv("HOLLOWMERE_FAKE_MEDIA", "1", 1);
  // These are set before anything runs, so the forked and spawned processes inherit them.
  setenv("HOLLOWMERE_ICE_LOCAL_ADDRESSES", "127.0.0.1", 1);
  // Processes fork before GStreamer starts any thread.
  if (what == "call-cpu") return benchCallCpu(o);
  if (what == "recorder") return benchRecorder(o);
  if (what == "setup") return benchSetup(o);
  if (what == "all") {
    // Each step runs as its own process with the same options, so every step forks before any
    // earlier step has started threads. The first failing step stops the sequence.
    for (auto* step : {"setup", "call-cpu", "recorder"}) {
      std::string cmd = std::string("'") + argv[0] + "' " + step + " --runs " + std::to_string(o.runs) + " --seconds " +
                        std::to_string(o.seconds) + " --width " + std::to_string(o.width) + " --height " +
                        std::to_string(o.height) + " --fps " + std::to_string(o.fps);
      if (std::system(cmd.c_str()) != 0) return 1;
    }
    return 0;
  }
  // An unknown bench name prints usage and returns 2.
  std::fprintf(stderr,
               "usage: %s [all|setup|call-cpu|recorder] [--runs N] [--seconds S] [--width W --height H --fps F]\n",
               argv[0]);
  return 2;
}
