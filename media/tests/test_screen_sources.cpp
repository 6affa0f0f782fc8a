/*
 * Tests desktop source listing and window capture against a live X server. The fixture opens the
 * display, creates plainly coloured mapped windows, and can publish a window manager's
 * `_NET_CLIENT_LIST` on the root. The tests check the order, names and thumbnail pixels of
 * `screenSources`, capture of one window by id (including after a resize), refusal of unknown ids
 * with `NotFound`, and that a resized shared window still reaches a call peer at the call's
 * 320x240.
 */
#include "support.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

// Real X windows on the test's own Xvfb (no window manager, white root).
class XWindows : public ::testing::Test {
protected:
  void SetUp() override {
    useTestMedia();
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr) << "these tests need DISPLAY (run them under with-xvfb.sh)";
  }
  void TearDown() override {
    if (display_) XCloseDisplay(display_);
  }

  // The window's background pixel is the given value, and `XClearWindow` paints it. `XSync` waits
  // until the server has handled every request, so a listing or capture made right afterwards sees
  // the window mapped and filled.
  Window make(const char* name, int x, int y, int w, int h, unsigned long rgb) {
    Window win = XCreateSimpleWindow(display_, DefaultRootWindow(display_), x, y, unsigned(w), unsigned(h), 0, 0, rgb);
    XStoreName(display_, win, name);
    XMapWindow(display_, win);
    XClearWindow(display_, win);
    XSync(display_, False);
    return win;
  }

  // Writes the windows as a 32-bit `XA_WINDOW` array and replaces any earlier value. Xlib takes
  // format-32 data as an array of longs, which matches `Window`, so `windows.data()` can be passed
  // directly.
  void setClientList(const std::vector<Window>& windows) {
    Atom list = XInternAtom(display_, "_NET_CLIENT_LIST", False);
    XChangeProperty(display_, DefaultRootWindow(display_), list, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(windows.data()), int(windows.size()));
    XSync(display_, False);
  }

  // Returns the first source with exactly this name, or null, which the tests use to assert
  // absence.
  static const hm::DesktopSource* find(const std::vector<hm::DesktopSource>& sources, const std::string& name) {
    for (auto& s : sources)
      if (s.name == name) return &s;
    return nullptr;
  }

  Display* display_ = nullptr;
};

TEST_F(XWindows, ListsScreensThenNamedWindowsWithThumbnails) {
  Window green = make("Green notes", 100, 100, 400, 300, 0x00FF00);
  // Hangs off the right edge: XGetImage answers BadMatch, which must not
  // take the process down.
  Window offscreen = make("Half outside", 1100, 50, 400, 200, 0x0000FF);
  // A window with an empty name, which must not appear in the listing.
  Window unnamed = make("", 50, 400, 100, 100, 0xFF0000);
  (void)unnamed;

  auto sources = hm::LocalMedia::screenSources(160, 90);
  ASSERT_GE(sources.size(), 3u);
  EXPECT_EQ(sources[0].kind, hm::DesktopSourceKind::Screen);
  EXPECT_EQ(sources[0].name, "Entire screen");
  EXPECT_EQ(sources[0].thumbnailWidth, 160);
  EXPECT_EQ(sources[0].thumbnailHeight, 90);
  // The screen's thumbnail fills the requested 160x90 box exactly, at 4 bytes per pixel.
  EXPECT_EQ(sources[0].thumbnailRgba.size(), 160u * 90u * 4u);

  auto* g = find(sources, "Green notes");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->kind, hm::DesktopSourceKind::Window);
  ASSERT_GT(g->thumbnailWidth, 0);
  EXPECT_LE(g->thumbnailWidth, 160);
  EXPECT_LE(g->thumbnailHeight, 90);
  // Picks the centre pixel: for a 120x90 thumbnail, that is row 45, column 60, at byte offset
  // (45*120+60)*4 = 21840, and its R, G and B must read 0, 255 and 0.
  const uint8_t* px =
      &g->thumbnailRgba[(size_t(g->thumbnailHeight / 2) * g->thumbnailWidth + g->thumbnailWidth / 2) * 4];
  EXPECT_EQ(int(px[0]), 0);
  EXPECT_EQ(int(px[1]), 255);
  EXPECT_EQ(int(px[2]), 0);
  EXPECT_NE(find(sources, "Half outside"), nullptr);
  for (auto& s : sources)
    EXPECT_FALSE(s.name.empty()) << "nameless windows are frames or helpers, not choices";

  // With a window manager its client list is what counts.
  setClientList({offscreen});
  sources = hm::LocalMedia::screenSources(160, 90);
  EXPECT_EQ(find(sources, "Green notes"), nullptr);
  EXPECT_NE(find(sources, "Half outside"), nullptr);
  // The property lives on the shared root window, so it is removed before later tests list
  // sources.
  XDeleteProperty(display_, DefaultRootWindow(display_), XInternAtom(display_, "_NET_CLIENT_LIST", False));
  XSync(display_, False);
  (void)green;
}

TEST_F(XWindows, CapturesOneWindowByIdAndRefusesUnknownIds) {
  make("Green notes", 100, 100, 320, 240, 0x00FF00);
  auto sources = hm::LocalMedia::screenSources();
  auto* g = find(sources, "Green notes");
  ASSERT_NE(g, nullptr);

  Loop loop;
  int frames = 0;
  hm::VideoFrame last;
  hm::VideoRenderer renderer(loop.executor(), [&](const hm::VideoFrame& f) {
    ++frames;
    last = f;
  });
  auto stream = hm::LocalMedia::getDisplayMedia(g->id);
  ASSERT_EQ(stream->videoTracks().size(), 1u);
  EXPECT_FALSE(stream->hasAudio()) << "a shared screen carries no sound";
  EXPECT_EQ(stream->videoTracks()[0]->label(), "Green notes");
  renderer.setSource(stream->videoTracks()[0]);
  ASSERT_TRUE(loop.runUntil([&] { return frames >= 3; }, 10s));
  EXPECT_EQ(last.width, 320);
  EXPECT_EQ(last.height, 240);
  EXPECT_NEAR(meanLuma(last), 145, 15) << "green, not the white root";

  // A window that changes size while shared keeps delivering, at its new size.
  Window win = std::strtoul(g->id.c_str() + 7, nullptr, 0);
  XResizeWindow(display_, win, 400, 300);
  XSync(display_, False);
  ASSERT_TRUE(loop.runUntil([&] { return last.width == 400 && last.height == 300; }, 10s))
      << last.width << "x" << last.height;
  int before = frames;
  // Frames must keep arriving after the new size is seen, not just one frame at the resize.
  ASSERT_TRUE(loop.runUntil([&] { return frames >= before + 3; }, 10s));
  stream->stopAll();

  // An unknown window, an unknown screen, another kind of id and the empty string must each fail
  // with `NotFound`; any other exception escapes and fails the test.
  for (const char* bad : {"window:0x7fffff0", "screen:7", "camera:0", ""}) {
    try {
      hm::LocalMedia::getDisplayMedia(bad);
      ADD_FAILURE() << bad << " was accepted";
    } catch (const hm::MediaError& e) {
      EXPECT_EQ(e.kind(), hm::ErrorKind::NotFound) << bad;
    }
  }
}

} // namespace

namespace {

// The sender scales every source to the call's size: a shared window that is
// resized mid-call changes nothing for the receiver but the picture.
TEST_F(XWindows, ResizedSharedWindowKeepsTheCallsPictureSize) {
  Window win = make("Resizable", 50, 50, 320, 200, 0x00FF00);
  Loop loop;
  auto mic = hm::LocalMedia::getUserMedia(smallCapture(true, false));
  TestPeer a(loop, smallVideo()), b(loop, smallVideo());
  a.pc->addTrack(mic->audioTracks()[0], mic->id());
  // A video transceiver is negotiated with no track, so the window can be swapped in later with
  // `replaceTrack` and no new offer.
  auto sender = a.pc->addTransceiver(hm::MediaKind::Video, hm::Direction::SendRecv, mic->id());
  negotiate(a, b);
  ASSERT_TRUE(connectBoth(loop, a, b));
  char id[32];
  std::snprintf(id, sizeof id, "window:0x%lx", static_cast<unsigned long>(win));
  auto shared = hm::LocalMedia::getDisplayMedia(id);
  sender->replaceTrack(shared->videoTracks()[0]);
  // The receiver's frames must first turn bright enough to show the green window before the resize
  // is tried.
  ASSERT_TRUE(loop.runUntil([&] { return meanLuma(b.lastFrame) > 80; }, 10s));
  XResizeWindow(display_, win, 640, 360);
  XSync(display_, False);
  ASSERT_TRUE(b.waitFrames(15));
  // After the window grows to 640x360, the receiver still gets the negotiated 320x240.
  EXPECT_EQ(b.lastFrame.width, 320);
  EXPECT_EQ(b.lastFrame.height, 240);
  EXPECT_GT(meanLuma(b.lastFrame), 80);
  EXPECT_EQ(a.state, hm::ConnectionState::Connected);
}

} // namespace
