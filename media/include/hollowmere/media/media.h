// Common types of the media library. Free of GStreamer and Qt so that the
// desktop client and the server can include it cheaply.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace hollowmere::media {

// Runs a task on the owner's thread. Every callback of this library goes
// through the executor its object was built with; an executor must post, never
// run the task inline, because callers are GStreamer's own threads.
using Executor = std::function<void(std::function<void()>)>;

// Initialises GStreamer once per process; safe from any thread. Every
// constructor calls it, so an explicit call only chooses when the cost (the
// plugin registry, rebuilt by scanning every plugin in a new home) is paid.
void initialize();

// True once initialize() has finished in this process.
bool initialized();

// True when HOLLOWMERE_FAKE_MEDIA selects test sources instead of devices.
bool fakeMediaEnabled();

// The GStreamer elements this library needs that are not installed, so an
// application can say which plugin package is missing before a call fails.
std::vector<std::string> missingElements();

enum class ErrorKind {
  NotFound,        // no such device, source or element
  NotAllowed,      // the system refused access
  DeviceFailure,   // the device exists but could not deliver media
  InvalidArgument, // a malformed description, candidate or configuration
  InvalidState,    // the object is closed or not ready for this call
  Network,         // player or transport failure
  Internal,
};

class MediaError : public std::runtime_error {
public:
  MediaError(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  ErrorKind kind() const noexcept { return kind_; }

private:
  ErrorKind kind_;
};

enum class MediaKind { Audio, Video };

// One decoded picture, I420 planes laid out one after the other
// (Y: width*height, U and V: ((width+1)/2)*((height+1)/2) each).
struct VideoFrame {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> i420;
  std::int64_t timestampNs = 0; // running time of the frame in its pipeline
};

// An ICE candidate as the wire carries it: {"candidate", "sdpMid", "sdpMLineIndex"}.
struct IceCandidate {
  std::string candidate;
  std::optional<std::string> sdpMid;
  std::optional<int> sdpMLineIndex;

  std::string toJson() const;
  static IceCandidate fromJson(const std::string& json); // throws MediaError
};

enum class SdpType { Offer, Answer };

struct SessionDescription {
  SdpType type = SdpType::Offer;
  std::string sdp;
};

const char* toString(SdpType type);

} // namespace hollowmere::media
