// Shared helpers of the media tests: an executor pumped by the test thread,
// bounded waits, and a pair of peers wired to each other over loopback.
#pragma once

#include "hollowmere/media/local_media.h"
#include "hollowmere/media/peer_connection.h"
#include "hollowmere/media/task_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <numeric>
#include <string>

namespace hm = hollowmere::media;
using namespace std::chrono_literals;

using Loop = hm::TaskLoop;

inline void useTestMedia(const char* mode = "1") {
  setenv("HOLLOWMERE_FAKE_MEDIA", mode, 1);
  setenv("HOLLOWMERE_ICE_LOCAL_ADDRESSES", "127.0.0.1", 1);
}

// What a media object may hold on to after it is gone: this process's
// threads (with their names, for the message) and open descriptors.
inline std::size_t entriesIn(const char* folder) {
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(folder); it != std::filesystem::directory_iterator(); ++it)
    ++n;
  return n;
}
inline std::size_t ownThreads() {
  return entriesIn("/proc/self/task");
}
inline std::size_t openDescriptors() {
  return entriesIn("/proc/self/fd");
}
inline std::string threadNames() {
  std::string text;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task"); it != std::filesystem::directory_iterator();
       ++it) {
    std::ifstream comm(it->path() / "comm");
    std::string name;
    std::getline(comm, name);
    text += name + ", ";
  }
  return text;
}

inline double meanLuma(const hm::VideoFrame& f) {
  size_t n = size_t(f.width) * f.height;
  if (!n || f.i420.size() < n) return 0;
  return std::accumulate(f.i420.begin(), f.i420.begin() + long(n), 0.0) / double(n);
}

// One side of a call as a test sees it: connection states, candidates for
// the other side, received tracks and frames.
struct TestPeer {
  Loop& loop;
  std::unique_ptr<hm::PeerConnection> pc;
  hm::ConnectionState state = hm::ConnectionState::New;
  hm::IceGatheringState gathering = hm::IceGatheringState::New;
  std::vector<hm::IceCandidate> candidatesOut;
  int candidatesSent = 0;
  int candidatesWithoutPlace = 0;
  std::vector<hm::TrackEvent> tracks;
  std::unique_ptr<hm::VideoRenderer> renderer;
  int frames = 0;
  hm::VideoFrame lastFrame;

  TestPeer(Loop& l, hm::PeerConfiguration config) : loop(l) {
    hm::PeerConnection::Callbacks cb;
    cb.onIceCandidate = [this](const hm::IceCandidate& c) {
      candidatesOut.push_back(c);
      ++candidatesSent;
      if (!c.sdpMid || !c.sdpMLineIndex) ++candidatesWithoutPlace;
    };
    cb.onConnectionState = [this](hm::ConnectionState s) { state = s; };
    cb.onIceGatheringState = [this](hm::IceGatheringState s) { gathering = s; };
    cb.onTrack = [this](const hm::TrackEvent& e) {
      tracks.push_back(e);
      if (e.track->kind() == hm::MediaKind::Video) renderer->setSource(e.track);
    };
    renderer = std::make_unique<hm::VideoRenderer>(loop.executor(), [this](const hm::VideoFrame& f) {
      ++frames;
      lastFrame = f;
    });
    pc = std::make_unique<hm::PeerConnection>(std::move(config), loop.executor(), std::move(cb));
  }

  hm::TrackPtr remote(hm::MediaKind kind) const {
    for (auto& e : tracks)
      if (e.track->kind() == kind) return e.track;
    return nullptr;
  }

  bool waitFrames(int more, std::chrono::milliseconds limit = 20s) {
    int target = frames + more;
    return loop.runUntil([&] { return frames >= target; }, limit);
  }
};

inline hm::PeerConfiguration smallVideo() {
  hm::PeerConfiguration c;
  c.videoWidth = 320;
  c.videoHeight = 240;
  return c;
}

inline hm::MediaConstraints smallCapture(bool audio = true, bool video = true) {
  hm::MediaConstraints c;
  if (audio) c.audio = hm::AudioConstraints{};
  if (video) c.video = hm::VideoConstraints{320, 240, 15, {}};
  return c;
}

// Offer/answer with trickled candidates, the way two clients relay them
// through the server.
inline void negotiate(TestPeer& caller, TestPeer& callee, hm::OfferOptions options = {true, true}) {
  auto offer = caller.pc->createOffer(options);
  caller.pc->setLocalDescription(offer);
  callee.pc->setRemoteDescription(offer);
  auto answer = callee.pc->createAnswer();
  callee.pc->setLocalDescription(answer);
  caller.pc->setRemoteDescription(answer);
}

// With `midOnly`, a's candidates travel without "sdpMLineIndex", as the wire
// form allows; the receiver must find the media line from the mid.
inline void relayCandidates(TestPeer& a, TestPeer& b, bool midOnly = false) {
  for (auto& c : a.candidatesOut) {
    auto sent = c;
    if (midOnly && sent.sdpMid) sent.sdpMLineIndex.reset();
    b.pc->addIceCandidate(sent);
  }
  a.candidatesOut.clear();
  for (auto& c : b.candidatesOut)
    a.pc->addIceCandidate(c);
  b.candidatesOut.clear();
}

inline bool connectBoth(Loop& loop, TestPeer& a, TestPeer& b, std::chrono::milliseconds limit = 20s,
                        bool midOnly = false) {
  return loop.runUntil(
      [&] {
        relayCandidates(a, b, midOnly);
        return a.state == hm::ConnectionState::Connected && b.state == hm::ConnectionState::Connected;
      },
      limit);
}
