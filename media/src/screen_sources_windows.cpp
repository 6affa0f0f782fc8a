// Windows desktop sources: monitors and top-level windows, captured with
// d3d11screencapturesrc (windows through Windows Graphics Capture). Not built
// or run on the Linux CI; thumbnails are not taken here yet.
#include "screen_sources.h"

#include "internal.h"

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace hollowmere::media::detail {

namespace {

// Enumeration callback that only counts: data points at an int bumped once per monitor, and
// returning TRUE keeps the enumeration going.
BOOL CALLBACK countMonitor(HMONITOR, HDC, LPRECT, LPARAM data) {
  ++*reinterpret_cast<int*>(data);
  return TRUE;
}

// Converts UTF-16 to UTF-8 in two passes: the first call measures the output, the second writes
// into a string of exactly that size; a failed or empty conversion gives an empty string.
std::string utf8(const wchar_t* text, int length) {
  int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string out(size_t(size > 0 ? size : 0), '\0');
  if (size > 0) WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
  return out;
}

BOOL CALLBACK addWindow(HWND hwnd, LPARAM data) {
  auto* out = reinterpret_cast<std::vector<DesktopSource>*>(data);
  // Hidden, owned and minimized windows, tool windows and, below, untitled windows are skipped;
  // returning TRUE still continues the enumeration.
  if (!IsWindowVisible(hwnd) || GetWindow(hwnd, GW_OWNER) || IsIconic(hwnd)) return TRUE;
  if (GetWindowLongW(hwnd, GWL_EXSTYLE) & WS_EX_TOOLWINDOW) return TRUE;
  wchar_t title[512];
  int length = GetWindowTextW(hwnd, title, 512);
  if (length <= 0) return TRUE;
  char id[48];
  // The handle is written in hex, such as "window:0x1a2b", which screenCaptureDescription reads
  // back with strtoull in base 0.
  std::snprintf(id, sizeof id, "window:0x%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(hwnd)));
  out->push_back({id, utf8(title, length), DesktopSourceKind::Window, 0, 0, {}});
  return TRUE;
}

} // namespace

// Thumbnail sizes are ignored, so every entry has zero thumbnail size and no pixels. Monitors come
// first as "screen:0", "screen:1"…, labelled from 1 when there are several, then titled windows in
// enumeration order.
std::vector<DesktopSource> listScreenSources(int, int) {
  std::vector<DesktopSource> out;
  int monitors = 0;
  EnumDisplayMonitors(nullptr, nullptr, countMonitor, reinterpret_cast<LPARAM>(&monitors));
  for (int i = 0; i < monitors; ++i)
    out.push_back({"screen:" + std::to_string(i),
                   monitors == 1 ? "Entire screen" : "Screen " + std::to_string(i + 1),
                   DesktopSourceKind::Screen,
                   0,
                   0,
                   {}});
  EnumWindows(addWindow, reinterpret_cast<LPARAM>(&out));
  return out;
}

std::string screenCaptureDescription(const std::string& id) {
  if (id.rfind("screen:", 0) == 0) {
    int index = std::atoi(id.c_str() + 7);
    int monitors = 0;
    // Monitors are counted again at this call, so an index whose monitor has gone since listing
    // gives NotFound.
    EnumDisplayMonitors(nullptr, nullptr, countMonitor, reinterpret_cast<LPARAM>(&monitors));
    if (index < 0 || index >= monitors) throw MediaError(ErrorKind::NotFound, "Unknown screen source: " + id);
    return "d3d11screencapturesrc show-cursor=true monitor-index=" + std::to_string(index) + " ! d3d11download";
  }
  if (id.rfind("window:", 0) == 0) {
    auto handle = std::strtoull(id.c_str() + 7, nullptr, 0);
    if (!handle || !IsWindow(reinterpret_cast<HWND>(static_cast<uintptr_t>(handle))))
      throw MediaError(ErrorKind::NotFound, "The window to share is gone.");
    // The handle goes into the description in decimal; d3d11download copies the captured frames
    // out of GPU memory for the rest of the pipeline.
    return "d3d11screencapturesrc capture-api=wgc show-cursor=true window-handle=" + std::to_string(handle) +
           " ! d3d11download";
  }
  throw MediaError(ErrorKind::NotFound, "Unknown screen source: " + id);
}

std::string screenSourceName(const std::string& id) {
  if (id.rfind("window:", 0) == 0) {
    auto handle = reinterpret_cast<HWND>(static_cast<uintptr_t>(std::strtoull(id.c_str() + 7, nullptr, 0)));
    wchar_t title[512];
    int length = GetWindowTextW(handle, title, 512);
    if (length > 0) return utf8(title, length);
    // An empty title, which includes a window that no longer exists, gives this generic name.
    return "Window";
  }
  // Every id that is not a window gets this name, even with several monitors.
  return "Entire screen";
}

} // namespace hollowmere::media::detail
