/*
 * Covers the parts of the media library that need no call: the installed GStreamer elements, ICE
 * servers read from the server's JSON, and the JSON wire form of ICE candidates. It also covers
 * adding a public-address candidate to the recorder's answer, and how the test devices behave in
 * each fake-media mode and when disabled. Where the checks are table-driven, SCOPED_TRACE names
 * the failing row.
 */
#include "support.h"

#include "hollowmere/media/recorder.h"

namespace {

// What the dependency installer brings must cover every element in use.
TEST(Installation, EveryElementInUseIsInstalled) {
  // Compared with an empty list so that a failure prints the names that were returned.
  EXPECT_EQ(hm::missingElements(), std::vector<std::string>{});
}

TEST(Configuration, ReadsIceServersInTheFormsTheServerSends) {
  struct Case {
    const char* json;
    size_t servers;
    std::vector<std::string> firstUrls;
    std::string username;
  };
  // The rows are: one url string under iceServers; a bare array with a list of urls and TURN
  // credentials; entries with no urls, with a legacy url key, and one that is not an object, where
  // only the legacy entry counts; an empty list; and no iceServers key, which gives no servers
  // rather than an error.
  const Case cases[] = {
      {R"({"iceServers":[{"urls":"stun:stun.example.org:3478"}]})", 1, {"stun:stun.example.org:3478"}, ""},
      {R"([{"urls":["turn:t:3478?transport=udp","turns:t:5349?transport=tcp"],"username":"1700000000:u7","credential":"a/b+c="}])",
       1,
       {"turn:t:3478?transport=udp", "turns:t:5349?transport=tcp"},
       "1700000000:u7"},
      {R"({"iceServers":[{"urls":[]},{"url":"stun:legacy:3478"},"junk"]})", 1, {"stun:legacy:3478"}, ""},
      {R"({"iceServers":[]})", 0, {}, ""},
      {R"({"other":1})", 0, {}, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto config = hm::PeerConfiguration::fromJson(c.json);
    ASSERT_EQ(config.iceServers.size(), c.servers);
    if (!c.servers) continue;
    EXPECT_EQ(config.iceServers[0].urls, c.firstUrls);
    EXPECT_EQ(config.iceServers[0].username, c.username);
  }
  // Empty text, cut-off JSON, iceServers given as an object, and a bare number must all throw
  // rather than yield an empty configuration.
  for (const char* bad : {"", "{", R"({"iceServers":{}})", "42"}) {
    EXPECT_THROW(hm::PeerConfiguration::fromJson(bad), hm::MediaError) << bad;
  }
}

TEST(Configuration, CandidatesRoundTripThroughTheWireForm) {
  hm::IceCandidate c{"candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host", std::string("0"), 0};
  auto back = hm::IceCandidate::fromJson(c.toJson());
  EXPECT_EQ(back.candidate, c.candidate);
  EXPECT_EQ(back.sdpMid, c.sdpMid);
  EXPECT_EQ(back.sdpMLineIndex, c.sdpMLineIndex);

  // JSON nulls come back as empty optionals, and a default candidate writes sdpMid as null instead
  // of leaving the key out. A candidate field that is missing altogether must throw.
  auto nulls = hm::IceCandidate::fromJson(R"({"candidate":"","sdpMid":null,"sdpMLineIndex":null})");
  EXPECT_EQ(nulls.candidate, "");
  EXPECT_FALSE(nulls.sdpMid);
  EXPECT_FALSE(nulls.sdpMLineIndex);
  EXPECT_NE(hm::IceCandidate{}.toJson().find("\"sdpMid\":null"), std::string::npos);
  EXPECT_THROW(hm::IceCandidate::fromJson(R"({"sdpMid":"0"})"), hm::MediaError);
}

TEST(Configuration, BehindANatTheRecorderAlsoOffersItsPublicAddress) {
  const std::string answer =
      "v=0\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
      "a=candidate:1 1 UDP 2015363327 10.0.0.5 40000 typ host\r\n"
      "a=candidate:2 1 TCP 1015021823 10.0.0.5 9 typ host tcptype active\r\n"
      "a=candidate:3 1 UDP 2015363071 fe80::1 40002 typ host\r\n"
      "a=candidate:4 1 UDP 1679819007 198.51.100.7 40004 typ srflx raddr 10.0.0.5 rport 40004\r\n"
      "a=end-of-candidates\r\n";
  // Only candidate 1, a UDP host candidate on a private IPv4 address, gets a server-reflexive twin
  // right after it. The twin keeps the same port, takes the public address, names the private one
  // as raddr/rport, and carries the same priority as the gathered srflx line. The TCP, IPv6 and
  // already reflexive candidates stay as they were.
  const std::string expected =
      "v=0\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
      "a=candidate:1 1 UDP 2015363327 10.0.0.5 40000 typ host\r\n"
      "a=candidate:x1 1 UDP 1679819007 203.0.113.10 40000 typ srflx raddr 10.0.0.5 rport 40000\r\n"
      "a=candidate:2 1 TCP 1015021823 10.0.0.5 9 typ host tcptype active\r\n"
      "a=candidate:3 1 UDP 2015363071 fe80::1 40002 typ host\r\n"
      "a=candidate:4 1 UDP 1679819007 198.51.100.7 40004 typ srflx raddr 10.0.0.5 rport 40004\r\n"
      "a=end-of-candidates\r\n";
  EXPECT_EQ(hm::withPublicAddress(answer, "203.0.113.10"), expected);
  EXPECT_EQ(hm::withPublicAddress(answer, ""), answer) << "no public address: the answer as gathered";
  // A host candidate already on the public address needs no second one.
  const std::string onInterface = "a=candidate:1 1 UDP 2015363327 203.0.113.10 40000 typ host\r\n";
  EXPECT_EQ(hm::withPublicAddress(onInterface, "203.0.113.10"), onInterface);
}

// Which tracks a capture yields decides the caller's fallbacks, so each
// missing device must fail on its own with NotFound.
TEST(Capture, TestDevicesFollowTheFakeMediaMode) {
  struct Case {
    const char* mode;
    bool mic, camera;
  };
  for (auto c : {Case{"1", true, true}, Case{"no-camera", true, false}, Case{"no-microphone", false, true},
                 Case{"none", false, false}}) {
    SCOPED_TRACE(c.mode);
    useTestMedia(c.mode);
    for (auto [audio, video] : {std::pair{true, true}, std::pair{true, false}, std::pair{false, true}}) {
      // A request is possible when every kind it asks for has its device. For example, no-camera
      // with audio and video is not possible, so it must throw NotFound.
      bool possible = (!audio || c.mic) && (!video || c.camera);
      try {
        auto stream = hm::LocalMedia::getUserMedia(smallCapture(audio, video));
        EXPECT_TRUE(possible);
        EXPECT_EQ(stream->hasAudio(), audio);
        EXPECT_EQ(stream->hasVideo(), video);
        for (auto& t : stream->tracks())
          EXPECT_FALSE(t->ended());
        stream->stopAll();
        for (auto& t : stream->tracks())
          EXPECT_TRUE(t->ended());
      } catch (const hm::MediaError& e) {
        EXPECT_FALSE(possible) << e.what();
        EXPECT_EQ(e.kind(), hm::ErrorKind::NotFound);
      }
    }
    auto devices = hm::LocalMedia::devices();
    // devices() is expected to list one entry per present device, so the none mode gives zero.
    EXPECT_EQ(devices.size(), size_t(c.mic) + size_t(c.camera));
  }
  // Constraints that ask for neither kind must throw as well; the mode left over from the loop is
  // none.
  EXPECT_THROW(hm::LocalMedia::getUserMedia({}), hm::MediaError);
}

TEST(Capture, DisabledTracksDeliverSilenceAndBlackWithUnchangedTiming) {
  useTestMedia();
  Loop loop;
  auto stream = hm::LocalMedia::getUserMedia(smallCapture());
  auto mic = stream->audioTracks()[0];
  auto cam = stream->videoTracks()[0];
  hm::VideoFrame last;
  int frames = 0;
  hm::VideoRenderer renderer(loop.executor(), [&](const hm::VideoFrame& f) {
    last = f;
    ++frames;
  });
  renderer.setSource(cam);
  ASSERT_TRUE(loop.runUntil([&] { return frames > 2 && mic->audioLevel() > 0.1; }, 10s));
  // The test camera's picture lifts the mean luma above black's 16.
  EXPECT_GT(meanLuma(last), 16.5) << "the test camera shows a ball";
  mic->setEnabled(false);
  cam->setEnabled(false);
  int before = frames;
  ASSERT_TRUE(loop.runUntil([&] { return frames > before + 3; }, 10s)) << "a disabled camera keeps sending";
  // Disabled video is limited-range black, with luma 16.
  EXPECT_NEAR(meanLuma(last), 16.0, 0.5);
  // The last byte of an I420 frame lies in the V plane, where 128 means no colour.
  EXPECT_EQ(last.i420[last.i420.size() - 1], 128) << "black in I420 has neutral chroma";
  EXPECT_LT(mic->audioLevel(), 0.001);
  // Disabling changes what the track carries, not which source the renderer follows.
  EXPECT_EQ(renderer.source(), cam);
}

} // namespace
