// Capture of the microphone, the camera and the screen, and the lists of
// devices and desktop sources.
#pragma once

#include "hollowmere/media/media.h"
#include "hollowmere/media/track.h"

#include <optional>
#include <string>
#include <vector>

namespace hollowmere::media {

struct AudioConstraints {
  bool echoCancellation = true;
  bool noiseSuppression = true;
  bool autoGainControl = true;
  std::string deviceId; // empty: the default microphone
};

// "ideal" sizes: the picture is scaled (with borders) to exactly this size.
struct VideoConstraints {
  int width = 1280;
  int height = 720;
  int frameRate = 15;
  std::string deviceId; // empty: the first camera
};

struct MediaConstraints {
  std::optional<AudioConstraints> audio;
  std::optional<VideoConstraints> video;
};

struct MediaDeviceInfo {
  std::string deviceId;
  std::string label;
  MediaKind kind;
};

enum class DesktopSourceKind { Screen, Window };

struct DesktopSource {
  std::string id; // "screen:N" or "window:0xXID"
  std::string name;
  DesktopSourceKind kind;
  int thumbnailWidth = 0; // 0 when no thumbnail could be taken
  int thumbnailHeight = 0;
  std::vector<std::uint8_t> thumbnailRgba;
};

// With HOLLOWMERE_FAKE_MEDIA set, capture uses test sources. Its value picks
// the devices that exist: "1" (both), "no-camera", "no-microphone", "none".
class LocalMedia {
public:
  // Captures every requested kind or throws: a missing device is
  // ErrorKind::NotFound, one that fails to start ErrorKind::DeviceFailure,
  // so callers can fall back to fewer tracks.
  static StreamPtr getUserMedia(const MediaConstraints& constraints);

  // Captures one desktop source by the id that screenSources gave.
  static StreamPtr getDisplayMedia(const std::string& sourceId, int frameRate = 15);

  static std::vector<MediaDeviceInfo> devices();

  // Entire screens first, then application windows.
  static std::vector<DesktopSource> screenSources(int thumbnailWidth = 320, int thumbnailHeight = 180);
  static std::vector<DesktopSourceKind> desktopSourceTypes();

  // Whether the operating system shows its own picker (never, on the
  // platforms served here: the call window lists sources itself).
  static bool usesSystemScreenPicker() { return false; }
};

} // namespace hollowmere::media
