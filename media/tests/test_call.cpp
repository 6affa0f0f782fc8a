#include "support.h"

namespace {

// Everything a video call relies on, in one session, because setting up two
// peers is the expensive part.
TEST(Call, TrickleCallCarriesMediaAndSwapsVideoWithoutRenegotiation) {
  useTestMedia();
  Loop loop;
  auto captureA = hm::LocalMedia::getUserMedia(smallCapture());
  auto captureB = hm::LocalMedia::getUserMedia(smallCapture());
  TestPeer a(loop, smallVideo()), b(loop, smallVideo());
  a.pc->addTrack(captureA->audioTracks()[0], captureA->id());
  auto videoSender = a.pc->addTrack(captureA->videoTracks()[0], captureA->id());
  b.pc->addTrack(captureB->audioTracks()[0], captureB->id());
  b.pc->addTrack(captureB->videoTracks()[0], captureB->id());

  negotiate(a, b);
  ASSERT_TRUE(connectBoth(loop, a, b, 20s, /*midOnly=*/true));
  EXPECT_GT(a.candidatesSent, 0) << "candidates trickle out";
  EXPECT_EQ(a.candidatesWithoutPlace, 0) << "every candidate names its mid and media line";

  ASSERT_TRUE(loop.runUntil([&] { return b.remote(hm::MediaKind::Video) && b.remote(hm::MediaKind::Audio); }));
  ASSERT_TRUE(loop.runUntil([&] { return a.remote(hm::MediaKind::Video) && a.remote(hm::MediaKind::Audio); }));
  ASSERT_EQ(b.tracks[0].streamIds.size(), 1u);
  EXPECT_EQ(b.tracks[0].streamIds[0], captureA->id());
  ASSERT_TRUE(b.waitFrames(10));
  ASSERT_TRUE(a.waitFrames(10));
  EXPECT_EQ(b.lastFrame.width, 320);
  EXPECT_EQ(b.lastFrame.height, 240);

  // The test microphone is a loud tone; muting must turn it into silence at
  // the far end, and unmuting bring it back.
  auto remoteAudio = b.remote(hm::MediaKind::Audio);
  ASSERT_TRUE(loop.runUntil([&] { return remoteAudio->audioLevel() > 0.1; })) << "level " << remoteAudio->audioLevel();
  captureA->audioTracks()[0]->setEnabled(false);
  ASSERT_TRUE(loop.runUntil([&] { return remoteAudio->audioLevel() < 0.01; }, 10s))
      << "level " << remoteAudio->audioLevel();
  auto buffersWhileMuted = remoteAudio->buffersDelivered();
  loop.runFor(500ms);
  EXPECT_GT(remoteAudio->buffersDelivered(), buffersWhileMuted) << "mute must send silence, not stop sending";
  EXPECT_LT(remoteAudio->audioLevel(), 0.01);
  captureA->audioTracks()[0]->setEnabled(true);
  ASSERT_TRUE(loop.runUntil([&] { return remoteAudio->audioLevel() > 0.1; }, 10s));

  // Camera off sends black frames.
  captureA->videoTracks()[0]->setEnabled(false);
  ASSERT_TRUE(loop.runUntil([&] { return b.frames > 0 && meanLuma(b.lastFrame) < 20; }, 10s))
      << "luma " << meanLuma(b.lastFrame);
  captureA->videoTracks()[0]->setEnabled(true);

  // camera -> screen -> camera, the receiver keeps getting pictures and sees
  // which one is sent (the bare X root is a grey weave, the test camera a
  // ball on black).
  auto sources = hm::LocalMedia::screenSources();
  ASSERT_FALSE(sources.empty());
  ASSERT_EQ(sources[0].kind, hm::DesktopSourceKind::Screen);
  auto screen = hm::LocalMedia::getDisplayMedia(sources[0].id);
  auto sdpBefore = a.pc->localDescription()->sdp;
  videoSender->replaceTrack(screen->videoTracks()[0]);
  ASSERT_TRUE(loop.runUntil([&] { return meanLuma(b.lastFrame) > 80; }, 10s)) << "luma " << meanLuma(b.lastFrame);
  ASSERT_TRUE(b.waitFrames(10));
  videoSender->replaceTrack(captureA->videoTracks()[0]);
  screen->stopAll();
  ASSERT_TRUE(loop.runUntil([&] { return meanLuma(b.lastFrame) < 60; }, 10s)) << "luma " << meanLuma(b.lastFrame);
  ASSERT_TRUE(b.waitFrames(10));
  EXPECT_EQ(a.pc->localDescription()->sdp, sdpBefore);
  EXPECT_EQ(a.state, hm::ConnectionState::Connected);

  a.pc->close();
  b.pc->close();
  EXPECT_EQ(a.pc->connectionState(), hm::ConnectionState::Closed);
  EXPECT_THROW(a.pc->createOffer(), hm::MediaError);
}

// Without a camera the call still offers video; a shared screen then travels
// on that transceiver.
TEST(Call, VideoTransceiverWithoutCameraLaterCarriesScreen) {
  useTestMedia("no-camera");
  Loop loop;
  EXPECT_THROW(hm::LocalMedia::getUserMedia(smallCapture()), hm::MediaError);
  auto micOnly = hm::LocalMedia::getUserMedia(smallCapture(true, false));
  useTestMedia();
  auto captureB = hm::LocalMedia::getUserMedia(smallCapture());
  TestPeer a(loop, smallVideo()), b(loop, smallVideo());
  a.pc->addTrack(micOnly->audioTracks()[0], micOnly->id());
  auto sender = a.pc->addTransceiver(hm::MediaKind::Video, hm::Direction::SendRecv, micOnly->id());
  ASSERT_TRUE(sender);
  EXPECT_FALSE(sender->track());
  b.pc->addTrack(captureB->audioTracks()[0], captureB->id());
  b.pc->addTrack(captureB->videoTracks()[0], captureB->id());

  negotiate(a, b);
  auto offer = a.pc->localDescription()->sdp;
  EXPECT_NE(offer.find("m=video"), std::string::npos);
  ASSERT_TRUE(connectBoth(loop, a, b));
  ASSERT_TRUE(b.waitFrames(5));
  EXPECT_LT(meanLuma(b.lastFrame), 20) << "a sender without a track sends black";
  ASSERT_TRUE(a.waitFrames(5)) << "the camera-less side still receives video";

  auto screen = hm::LocalMedia::getDisplayMedia(hm::LocalMedia::screenSources()[0].id);
  sender->replaceTrack(screen->videoTracks()[0]);
  ASSERT_TRUE(loop.runUntil([&] { return meanLuma(b.lastFrame) > 80; }, 10s)) << "luma " << meanLuma(b.lastFrame);
  sender->replaceTrack(nullptr);
  ASSERT_TRUE(loop.runUntil([&] { return meanLuma(b.lastFrame) < 20; }, 10s));
}

} // namespace

namespace {

// webrtcbin alone would stay "connected" forever after the partner vanished.
TEST(Call, VanishedPartnerTurnsDisconnectedThenFailed) {
  useTestMedia();
  Loop loop;
  auto config = smallVideo();
  config.disconnectedAfterMs = 1500;
  config.failedAfterMs = 3000;
  auto capture = hm::LocalMedia::getUserMedia(smallCapture());
  TestPeer a(loop, config);
  auto b = std::make_unique<TestPeer>(loop, config);
  std::vector<hm::ConnectionState> states;
  for (auto& t : capture->tracks())
    a.pc->addTrack(t, capture->id());
  b->pc->addTransceiver(hm::MediaKind::Audio, hm::Direction::SendRecv);
  b->pc->addTransceiver(hm::MediaKind::Video, hm::Direction::SendRecv);
  negotiate(a, *b);
  ASSERT_TRUE(connectBoth(loop, a, *b));
  loop.runUntil(
      [&] {
        relayCandidates(a, *b);
        return false;
      },
      3s);
  EXPECT_EQ(a.state, hm::ConnectionState::Connected) << "a live call never looks silent";
  EXPECT_EQ(b->state, hm::ConnectionState::Connected);

  b.reset();
  ASSERT_TRUE(loop.runUntil([&] { return a.state == hm::ConnectionState::Disconnected; }, 10s));
  ASSERT_TRUE(loop.runUntil([&] { return a.state == hm::ConnectionState::Failed; }, 10s));
  loop.runFor(500ms);
  EXPECT_EQ(a.pc->connectionState(), hm::ConnectionState::Failed) << "failed stays failed";
}

} // namespace

namespace {

// The callee's transceivers are created just before the offer is applied;
// they must be the ones that answer, or a camera-less callee sends nothing
// and cannot share a screen later.
TEST(Call, CameraLessCalleeAnswersOnItsOwnVideoTransceiver) {
  useTestMedia();
  Loop loop;
  auto capture = hm::LocalMedia::getUserMedia(smallCapture());
  auto micOnly = hm::LocalMedia::getUserMedia(smallCapture(true, false));
  TestPeer a(loop, smallVideo()), b(loop, smallVideo());
  for (auto& t : capture->tracks())
    a.pc->addTrack(t, capture->id());
  auto offer = a.pc->createOffer({true, true});
  a.pc->setLocalDescription(offer);

  b.pc->addTrack(micOnly->audioTracks()[0], micOnly->id());
  auto sender = b.pc->addTransceiver(hm::MediaKind::Video, hm::Direction::SendRecv, micOnly->id());
  b.pc->setRemoteDescription(offer);
  auto answer = b.pc->createAnswer();
  b.pc->setLocalDescription(answer);
  a.pc->setRemoteDescription(answer);
  EXPECT_EQ(answer.sdp.find("a=recvonly"), std::string::npos) << answer.sdp;
  ASSERT_TRUE(connectBoth(loop, a, b));
  ASSERT_TRUE(a.waitFrames(5)) << "the callee sends black on its video transceiver";
  ASSERT_EQ(a.tracks.size(), 2u);
  EXPECT_EQ(a.tracks[0].streamIds, std::vector<std::string>{micOnly->id()});

  auto screen = hm::LocalMedia::getDisplayMedia(hm::LocalMedia::screenSources()[0].id);
  sender->replaceTrack(screen->videoTracks()[0]);
  ASSERT_TRUE(loop.runUntil([&] { return meanLuma(a.lastFrame) > 80; }, 10s)) << "luma " << meanLuma(a.lastFrame);
}

} // namespace

namespace {

// A call holds webrtcbin's threads and sockets and the camera's and the
// speaker's pipelines: all of it must go when the call ends, call after call,
// or a day of calls wears the client down.
TEST(Call, EndedCallsLeaveNoThreadsOrDescriptorsBehind) {
  useTestMedia();
  Loop loop;
  auto call = [&] {
    auto captureA = hm::LocalMedia::getUserMedia(smallCapture());
    auto captureB = hm::LocalMedia::getUserMedia(smallCapture());
    TestPeer a(loop, smallVideo()), b(loop, smallVideo());
    for (auto& t : captureA->tracks())
      a.pc->addTrack(t, captureA->id());
    for (auto& t : captureB->tracks())
      b.pc->addTrack(t, captureB->id());
    negotiate(a, b);
    ASSERT_TRUE(connectBoth(loop, a, b));
    ASSERT_TRUE(b.waitFrames(3));
    ASSERT_TRUE(a.waitFrames(3));
    a.pc->close();
    b.pc->close();
    captureA->stopAll();
    captureB->stopAll();
  };
  // What GStreamer keeps for good is made by the first call; what a call
  // leaves to wind down takes its time, so the baseline is taken once the
  // counts have not changed for a second.
  call();
  std::size_t threads = 0, descriptors = 0;
  auto lastChange = std::chrono::steady_clock::now();
  ASSERT_TRUE(loop.runUntil(
      [&] {
        const auto now = std::chrono::steady_clock::now();
        if (ownThreads() != threads || openDescriptors() != descriptors) {
          threads = ownThreads();
          descriptors = openDescriptors();
          lastChange = now;
        }
        return now - lastChange >= 1s;
      },
      60s));
  for (int i = 0; i < 4; ++i)
    call();
  EXPECT_TRUE(loop.runUntil([&] { return ownThreads() <= threads + 2 && openDescriptors() <= descriptors + 4; }, 60s))
      << ownThreads() << " threads (" << threads << " after the first call), " << openDescriptors() << " descriptors ("
      << descriptors << "): " << threadNames();
}

} // namespace
