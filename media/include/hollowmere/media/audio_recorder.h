// A stream of microphone audio for local recordings: 16 kHz mono signed
// 16-bit little-endian PCM (32,000 bytes per second), with echo cancellation
// and noise suppression on and automatic gain off.
#pragma once

#include "hollowmere/media/media.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace hollowmere::media {

class AudioRecorder {
public:
  struct Callbacks {
    std::function<void(const std::vector<std::uint8_t>& pcm)> onData;
    // The stream broke after it started (the device went away).
    std::function<void(const std::string& error)> onError;
  };

  AudioRecorder(Executor executor, Callbacks callbacks);
  ~AudioRecorder(); // stops
  AudioRecorder(const AudioRecorder&) = delete;
  AudioRecorder& operator=(const AudioRecorder&) = delete;

  // Whether the system lets this program record the microphone. Desktop
  // Linux has no such permission, so only a missing device says no.
  static bool hasPermission();

  // Throws MediaError: NotFound without a microphone, NotAllowed when
  // refused, DeviceFailure when the device does not start.
  void start();
  // No callback of this recording runs after stop returns, even one that
  // was already queued on the executor.
  void stop();
  bool recording() const;

  static constexpr int kSampleRate = 16000;
  static constexpr int kBytesPerSecond = 32000;

  struct Impl; // internal

private:
  std::shared_ptr<Impl> impl_;
};

} // namespace hollowmere::media
