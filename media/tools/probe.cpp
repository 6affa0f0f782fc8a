// hollowmere-media-probe: what the media layer sees on this machine, and a
// loopback call through it, for people diagnosing their set-up.
#include "hollowmere/media/local_media.h"
#include "hollowmere/media/peer_connection.h"
#include "hollowmere/media/task_loop.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>

namespace hm = hollowmere::media;
using Clock = std::chrono::steady_clock;

namespace {

void usage() {
  std::cout << "Usage: hollowmere-media-probe COMMAND [options]\n\n"
               "Commands:\n"
               "  devices                      list microphones and cameras (and missing GStreamer elements)\n"
               "  screens [--thumbnails DIR]   list screens and windows that can be shared\n"
               "                               (with DIR, write each thumbnail as a PPM file there)\n"
               "  call [--seconds N] [--ice-servers JSON] [--relay-only] [--loopback] [--no-camera]\n"
               "                               place a call between two local peers and report\n"
               "                               connection time, first frame and received media\n\n"
               "HOLLOWMERE_FAKE_MEDIA=1 uses test sources instead of devices.\n";
}

using Loop = hm::TaskLoop;

// Missing GStreamer elements are printed before the device list, and the result is 0 even when no
// device is found.
int listDevices() {
  auto missing = hm::missingElements();
  for (auto& m : missing)
    std::cout << "missing GStreamer element: " << m << "\n";
  auto devices = hm::LocalMedia::devices();
  if (devices.empty()) std::cout << "No microphone or camera found.\n";
  for (auto& d : devices)
    std::cout << (d.kind == hm::MediaKind::Audio ? "microphone  " : "camera      ") << d.label << "  [" << d.deviceId
              << "]\n";
  return 0;
}

// Thumbnails are written only when a directory is given and the source has one; n counts only
// written files, so for sources [screen with thumbnail, window without, window with] the files are
// source-0.ppm and source-1.ppm.
int listScreens(const std::string& thumbnailDir) {
  auto sources = hm::LocalMedia::screenSources();
  if (sources.empty()) std::cout << "No screen or window can be shared (is DISPLAY set?).\n";
  int n = 0;
  for (auto& s : sources) {
    std::cout << (s.kind == hm::DesktopSourceKind::Screen ? "screen  " : "window  ") << s.id << "  " << s.name;
    if (s.thumbnailWidth) std::cout << "  (thumbnail " << s.thumbnailWidth << "x" << s.thumbnailHeight << ")";
    std::cout << "\n";
    if (!thumbnailDir.empty() && s.thumbnailWidth) {
      std::string path = thumbnailDir + "/source-" + std::to_string(n++) + ".ppm";
      std::ofstream out(path, std::ios::binary);
      // A binary PPM (P6) holds 3 bytes per pixel, so the loop below steps through the RGBA buffer
      // 4 bytes at a time and writes only the first 3, dropping alpha.
      out << "P6\n" << s.thumbnailWidth << " " << s.thumbnailHeight << "\n255\n";
      for (size_t i = 0; i < s.thumbnailRgba.size(); i += 4)
        out.write(reinterpret_cast<const char*>(&s.thumbnailRgba[i]), 3);
    }
  }
  return 0;
}

// Per-peer state that the PeerConnection and renderer callbacks fill in while the loop runs;
// candidates wait here until relay hands them to the other side.
struct Side {
  std::unique_ptr<hm::PeerConnection> pc;
  hm::ConnectionState state = hm::ConnectionState::New;
  std::vector<hm::IceCandidate> candidates;
  std::vector<hm::TrackPtr> tracks;
  std::unique_ptr<hm::VideoRenderer> renderer;
  int frames = 0;
  Clock::time_point firstFrame{};
  int width = 0, height = 0;
};

int placeCall(int seconds, const std::string& iceJson, bool relayOnly, bool loopback, bool camera) {
  Loop loop;
  // An empty JSON string keeps the default configuration; otherwise the ICE servers come from the
  // JSON.
  hm::PeerConfiguration config = iceJson.empty() ? hm::PeerConfiguration{} : hm::PeerConfiguration::fromJson(iceJson);
  config.relayOnly = relayOnly;
  if (loopback) config.localAddresses = {"127.0.0.1"};

  hm::MediaConstraints constraints;
  constraints.audio = hm::AudioConstraints{};
  if (camera) constraints.video = hm::VideoConstraints{};
  hm::StreamPtr local;
  // If capture fails, test sources are switched on through the environment and capture is tried
  // once more; a second MediaError reaches main's handler.
  try {
    local = hm::LocalMedia::getUserMedia(constraints);
  } catch (const hm::MediaError& e) {
    std::cout << "Capture failed: " << e.what() << "\nRetrying with test sources.\n";
    setenv("HOLLOWMERE_FAKE_MEDIA", "1", 1);
    local = hm::LocalMedia::getUserMedia(constraints);
  }
  for (auto& t : local->tracks())
    std::cout << "sending " << (t->kind() == hm::MediaKind::Audio ? "audio" : "video") << " from " << t->label()
              << "\n";

  Side a, b;
  for (Side* s : {&a, &b}) {
    hm::PeerConnection::Callbacks cb;
    cb.onIceCandidate = [s](const hm::IceCandidate& c) { s->candidates.push_back(c); };
    // Captures &a only to label the log line, by comparing the side's pointer with the caller's.
    cb.onConnectionState = [s, &a](hm::ConnectionState st) {
      s->state = st;
      std::cout << (s == &a ? "caller " : "callee ") << hm::toString(st) << "\n";
    };
    cb.onTrack = [s](const hm::TrackEvent& e) {
      s->tracks.push_back(e.track);
      if (e.track->kind() == hm::MediaKind::Video) s->renderer->setSource(e.track);
    };
    // The renderer is created before the PeerConnection below, so it already exists when that
    // connection reports a track.
    s->renderer = std::make_unique<hm::VideoRenderer>(loop.executor(), [s](const hm::VideoFrame& f) {
      // Post-increment: the first frame sees 0, so firstFrame is stamped exactly once.
      if (!s->frames++) s->firstFrame = Clock::now();
      s->width = f.width;
      s->height = f.height;
    });
    s->pc = std::make_unique<hm::PeerConnection>(config, loop.executor(), cb);
  }
  for (auto& t : local->tracks())
    a.pc->addTrack(t, local->id());
  // Without a camera the caller still adds a send-and-receive video transceiver, so the offer
  // keeps a video section.
  if (!camera) a.pc->addTransceiver(hm::MediaKind::Video, hm::Direction::SendRecv, local->id());
  b.pc->addTransceiver(hm::MediaKind::Audio, hm::Direction::RecvOnly);
  b.pc->addTransceiver(hm::MediaKind::Video, hm::Direction::RecvOnly);

  // Timing starts before the offer, so both reported durations include signalling.
  auto start = Clock::now();
  // Both peers share this thread, so the offer and answer pass directly: the caller sets its local
  // offer, the callee takes it as remote and answers, and the caller takes the answer.
  auto offer = a.pc->createOffer({true, true});
  a.pc->setLocalDescription(offer);
  b.pc->setRemoteDescription(offer);
  auto answer = b.pc->createAnswer();
  b.pc->setLocalDescription(answer);
  a.pc->setRemoteDescription(answer);
  // Moves every candidate gathered so far to the other peer and clears both lists, so each
  // candidate is added once; it runs on every loop check because candidates keep arriving.
  auto relay = [&] {
    for (auto& c : a.candidates)
      b.pc->addIceCandidate(c);
    for (auto& c : b.candidates)
      a.pc->addIceCandidate(c);
    a.candidates.clear();
    b.candidates.clear();
  };
  bool connected = loop.runUntil(
      [&] {
        relay();
        return a.state == hm::ConnectionState::Connected && b.state == hm::ConnectionState::Connected;
      },
      std::chrono::seconds(35));
  if (!connected) {
    std::cout << "The call did not connect within 35 s. A TURN relay may be needed (--ice-servers).\n";
    return 1;
  }
  auto connectedAt = Clock::now();
  // The predicate is always false, so the loop runs the whole N seconds, still relaying late
  // candidates.
  loop.runUntil(
      [&] {
        relay();
        return false;
      },
      std::chrono::seconds(seconds));
  auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::cout << "offer to connected: " << ms(connectedAt - start) << " ms\n";
  // For example, an offer at 0 ms and a first decoded frame 1240 ms later prints 1240.
  if (b.frames)
    std::cout << "offer to first frame: " << ms(b.firstFrame - start) << " ms\n"
              << "frames received: " << b.frames << " (" << b.width << "x" << b.height << ") in " << seconds << " s\n";
  else
    std::cout << "no video frame arrived\n";
  for (auto& t : b.tracks)
    if (t->kind() == hm::MediaKind::Audio)
      std::cout << "audio buffers received: " << t->buffersDelivered() << ", last peak level " << t->audioLevel()
                << "\n";
  a.pc->close();
  b.pc->close();
  local->stopAll();
  // The exit status depends only on the callee receiving video frames; a call that carries audio
  // alone returns 1.
  return b.frames > 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
  // With no command, usage exits with 2; an explicit --help or -h exits with 0.
  if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) {
    usage();
    return argc < 2 ? 2 : 0;
  }
  std::string command = argv[1];
  std::string thumbnails, ice;
  int seconds = 5;
  bool relayOnly = false, loopback = false, camera = true;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    // Consumes the next argument as this option's value, or exits with 2 if there is none.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << arg << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    // Every option is accepted with every command; options a command does not use are ignored.
    if (arg == "--thumbnails")
      thumbnails = value();
    else if (arg == "--seconds")
      seconds = std::max(1, std::atoi(value().c_str()));
    else if (arg == "--ice-servers")
      ice = value();
    else if (arg == "--relay-only")
      relayOnly = true;
    else if (arg == "--loopback")
      loopback = true;
    else if (arg == "--no-camera")
      camera = false;
    else {
      std::cerr << "Unknown option " << arg << "\n";
      usage();
      return 2;
    }
  }
  try {
    // The media layer is initialised before any command runs, including an unknown one; any
    // MediaError from here on exits with 1.
    hm::initialize();
    if (command == "devices") return listDevices();
    if (command == "screens") return listScreens(thumbnails);
    if (command == "call") return placeCall(seconds, ice, relayOnly, loopback, camera);
  } catch (const hm::MediaError& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
  // Reached only when no known command returned inside the try.
  std::cerr << "Unknown command " << command << "\n";
  usage();
  return 2;
}
