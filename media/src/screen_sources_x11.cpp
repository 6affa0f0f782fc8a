// X11 desktop sources. Windows come from the window manager's
// _NET_CLIENT_LIST: with a reparenting manager the root's own children are
// nameless frames. Without a manager we fall back to the named, mapped
// children of the root.
#include "screen_sources.h"

#include "internal.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace hollowmere::media::detail {

namespace {

// Listed only when no display opens and fakeMediaEnabled() is true; screenCaptureDescription
// accepts it whenever fake media is on.
constexpr const char* kTestScreenId = "screen:test";

// Xlib's default handler exits the process, and windows vanish or refuse
// XGetImage (BadMatch when unmapped or off-screen) all the time.
std::mutex gXMutex;
// Callers zero this, make a request, XSync so any error has arrived, then test it.
int gXErrors = 0;
int ignoreXError(Display*, XErrorEvent*) {
  ++gXErrors;
  return 0;
}

// Holds gXMutex for its whole lifetime, so XSessions never overlap while the process-wide error
// handler is swapped. The lock member is initialised before the constructor body, so the display
// is opened and the handler installed under it.
struct XSession {
  Display* display = nullptr;
  XErrorHandler previous = nullptr;
  std::unique_lock<std::mutex> lock{gXMutex};
  XSession() {
    // ximagesrc talks to X from its own thread while we list or look up.
    static std::once_flag threads;
    // XInitThreads has to precede the first Xlib call in the process; call_once runs it at most
    // once.
    std::call_once(threads, [] { XInitThreads(); });
    display = XOpenDisplay(nullptr);
    // The handler is swapped only when a display opened, which is the same condition under which
    // the destructor restores it.
    if (display) previous = XSetErrorHandler(ignoreXError);
  }
  ~XSession() {
    if (display) {
      // Flushing and waiting first makes errors from requests still in flight reach ignoreXError
      // rather than the handler restored next.
      XSync(display, False);
      XSetErrorHandler(previous);
      XCloseDisplay(display);
    }
  }
};

std::vector<Window> clientList(Display* d) {
  std::vector<Window> out;
  // With only_if_exists set, the atom is None when no client ever interned it, which skips
  // straight to the root's children.
  Atom prop = XInternAtom(d, "_NET_CLIENT_LIST", True);
  if (prop != None) {
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // The length 4096 counts 32-bit units, so at most 4096 windows are read; format-32 data comes
    // back as an array of long, the width of Window.
    if (XGetWindowProperty(d, DefaultRootWindow(d), prop, 0, 4096, False, XA_WINDOW, &type, &format, &count, &after,
                           &data) == Success &&
        data) {
      auto* windows = reinterpret_cast<Window*>(data);
      out.assign(windows, windows + count);
      XFree(data);
    }
  }
  // With an empty or absent client list the root's direct children are used; listScreenSources
  // then drops the unmapped and nameless ones.
  if (out.empty()) {
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n) && children) {
      out.assign(children, children + n);
      XFree(children);
    }
  }
  return out;
}

std::string windowName(Display* d, Window w) {
  // The UTF-8 _NET_WM_NAME is preferred; an empty or absent value falls back to WM_NAME through
  // XFetchName, and a window with neither yields an empty string.
  Atom netName = XInternAtom(d, "_NET_WM_NAME", True), utf8 = XInternAtom(d, "UTF8_STRING", True);
  if (netName != None && utf8 != None) {
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, netName, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success &&
        data) {
      std::string name(reinterpret_cast<char*>(data), count);
      XFree(data);
      if (!name.empty()) return name;
    }
  }
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    std::string out = name;
    XFree(name);
    return out;
  }
  return {};
}

// Fills source's thumbnail with an RGBA copy of w scaled into a tw×th box; any zero or negative
// size, or an X error while grabbing, leaves the thumbnail empty.
void thumbnail(Display* d, Window w, int width, int height, int tw, int th, DesktopSource& source) {
  if (tw <= 0 || th <= 0 || width <= 0 || height <= 0) return;
  gXErrors = 0;
  XImage* image = XGetImage(d, w, 0, 0, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
  // XGetImage errors arrive asynchronously; the sync makes them land in gXErrors before the check
  // below.
  XSync(d, False);
  if (!image || gXErrors) {
    if (image) XDestroyImage(image);
    return;
  }
  // Fit inside the box, keeping the aspect ratio.
  double scale = std::min(double(tw) / width, double(th) / height);
  // Example: an 800×600 window in a 320×180 box gives scale min(0.4, 0.3) = 0.3 and a 240×180
  // thumbnail; max(1, …) keeps a very thin window at least one pixel across.
  int ow = std::max(1, int(width * scale)), oh = std::max(1, int(height * scale));
  source.thumbnailWidth = ow;
  source.thumbnailHeight = oh;
  source.thumbnailRgba.resize(size_t(ow) * oh * 4);
  for (int y = 0; y < oh; ++y)
    for (int x = 0; x < ow; ++x) {
      // Nearest-neighbour sampling: output pixel (x, y) reads source pixel (x/scale, y/scale).
      unsigned long p = XGetPixel(image, int(x / scale), int(y / scale));
      uint8_t* o = &source.thumbnailRgba[(size_t(y) * ow + x) * 4];
      // Each channel is isolated by its mask and shifted down by the mask's lowest set bit; a zero
      // mask shifts by 0 and yields 0, and the cast keeps the low eight bits.
      o[0] = uint8_t((p & image->red_mask) >> __builtin_ctzl(image->red_mask ? image->red_mask : 1));
      o[1] = uint8_t((p & image->green_mask) >> __builtin_ctzl(image->green_mask ? image->green_mask : 1));
      o[2] = uint8_t((p & image->blue_mask) >> __builtin_ctzl(image->blue_mask ? image->blue_mask : 1));
      o[3] = 255;
    }
  XDestroyImage(image);
}

bool parseWindowId(const std::string& id, unsigned long& xid) {
  if (id.rfind("window:", 0) != 0) return false;
  char* end = nullptr;
  xid = std::strtoul(id.c_str() + 7, &end, 0);
  // Base 0 accepts the "0x…" form listScreenSources writes; the whole suffix must be consumed and
  // 0 is rejected, so "window:0x1a00007" parses but "window:12ab" does not.
  return end && *end == 0 && xid != 0;
}

bool parseScreenId(const std::string& id, int& n) {
  if (id.rfind("screen:", 0) != 0) return false;
  char* end = nullptr;
  n = int(std::strtol(id.c_str() + 7, &end, 10));
  // Decimal only, at least one digit and nothing trailing: "screen:1" gives 1, while "screen:" and
  // "screen:1a" fail.
  return end && *end == 0 && end != id.c_str() + 7;
}

} // namespace

std::vector<DesktopSource> listScreenSources(int tw, int th) {
  std::vector<DesktopSource> out;
  XSession x;
  if (!x.display) {
    // Headless test machines still get one source to share.
    if (fakeMediaEnabled()) out.push_back({kTestScreenId, "Test screen", DesktopSourceKind::Screen, 0, 0, {}});
    return out;
  }
  Display* d = x.display;
  // One entry per X screen, its thumbnail grabbed from that screen's root window.
  int screens = ScreenCount(d);
  for (int s = 0; s < screens; ++s) {
    DesktopSource src{"screen:" + std::to_string(s),
                      screens == 1 ? "Entire screen" : "Screen " + std::to_string(s + 1),
                      DesktopSourceKind::Screen,
                      0,
                      0,
                      {}};
    thumbnail(d, RootWindow(d, s), DisplayWidth(d, s), DisplayHeight(d, s), tw, th, src);
    out.push_back(std::move(src));
  }
  for (Window w : clientList(d)) {
    XWindowAttributes attrs;
    gXErrors = 0;
    // A window that vanished between the list and this query raises an error and is skipped.
    if (!XGetWindowAttributes(d, w, &attrs) || gXErrors) continue;
    if (attrs.map_state != IsViewable || attrs.c_class == InputOnly) continue;
    std::string name = windowName(d, w);
    if (name.empty()) continue;
    char id[32];
    // The buffer fits "window:0x", a 64-bit XID in hex and the terminator.
    std::snprintf(id, sizeof id, "window:0x%lx", static_cast<unsigned long>(w));
    DesktopSource src{id, name, DesktopSourceKind::Window, 0, 0, {}};
    thumbnail(d, w, attrs.width, attrs.height, tw, th, src);
    out.push_back(std::move(src));
  }
  return out;
}

std::string screenCaptureDescription(const std::string& id) {
  // The test id is honoured whenever fake media is on, before any display is opened.
  if (id == kTestScreenId && fakeMediaEnabled())
    return "videotestsrc is-live=true pattern=smpte ! video/x-raw,width=1280,height=720";
  unsigned long xid = 0;
  int screen = 0;
  XSession x;
  if (!x.display) throw MediaError(ErrorKind::NotFound, "No display is available for screen sharing.");
  if (parseWindowId(id, xid)) {
    XWindowAttributes attrs;
    gXErrors = 0;
    // The window must still exist at this call; its xid then goes to ximagesrc in decimal.
    if (!XGetWindowAttributes(x.display, Window(xid), &attrs) || gXErrors)
      throw MediaError(ErrorKind::NotFound, "The window to share is gone.");
    return "ximagesrc use-damage=false show-pointer=true xid=" + std::to_string(xid);
  }
  if (parseScreenId(id, screen) && screen >= 0 && screen < ScreenCount(x.display)) {
    std::string name = DisplayString(x.display);
    // Strips a trailing screen number before appending the chosen one: ":0.0" becomes ":0", then
    // ":0.1" for screen 1; a '.' before the last ':' belongs to the host name and is kept.
    name = name.substr(0, name.rfind('.') > name.rfind(':') ? name.rfind('.') : std::string::npos);
    return "ximagesrc use-damage=false show-pointer=true display-name=" + name + "." + std::to_string(screen);
  }
  throw MediaError(ErrorKind::NotFound, "Unknown screen source: " + id);
}

std::string screenSourceName(const std::string& id) {
  unsigned long xid = 0;
  if (parseWindowId(id, xid)) {
    XSession x;
    if (x.display) {
      std::string name = windowName(x.display, Window(xid));
      if (!name.empty()) return name;
    }
    // Without a display, or for a nameless window, the generic name is used.
    return "Window";
  }
  return id == kTestScreenId ? "Test screen" : "Entire screen";
}

} // namespace hollowmere::media::detail
