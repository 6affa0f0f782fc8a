// Internal plumbing shared by the media sources; includes GStreamer.
#pragma once

#include "hollowmere/media/media.h"
#include "hollowmere/media/track.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace hollowmere::media {

// Raw formats that flow out of every track, so consumers need no caps talk.
inline constexpr const char* kTrackAudioCaps = "audio/x-raw,format=S16LE,layout=interleaved,rate=48000,channels=1";
inline constexpr const char* kTrackVideoFormat = "I420";

namespace detail {

std::string newId(const char* prefix);
std::string envOr(const char* name, const std::string& fallback);

// Parses a description; throws MediaError naming the missing element.
GstElement* parseBin(const std::string& description, bool ghostUnlinkedPads);
GstElement* parsePipeline(const std::string& description);
GstElement* makeElement(const char* factory, const char* name = nullptr);

// Waits for the first error message on the bus up to `timeoutMs` after a
// state change; returns the error text or empty.
std::string startPipeline(GstElement* pipeline, int timeoutMs);
void stopPipeline(GstElement*& pipeline);
// Nobody reads the bus of a running pipeline of ours; unread messages would
// pile up for the length of a call.
void dropBusMessages(GstElement* pipeline);

// The shared source of a track: samples come in on a streaming thread and go
// out to every consumer (peer connections, renderers, the speaker).
struct TrackCore {
  using Consumer = std::function<void(GstSample*)>;

  TrackCore(MediaKind k, std::string lbl);
  ~TrackCore();

  uint64_t addConsumer(Consumer consumer);
  void removeConsumer(uint64_t id);
  void deliver(GstSample* sample); // streaming thread
  void stop();

  std::string id;
  MediaKind kind;
  std::string label;
  std::atomic<bool> enabled{true};
  std::atomic<bool> ended{false};
  std::atomic<double> level{0.0};
  std::atomic<std::uint64_t> buffers{0};

  GstElement* pipeline = nullptr; // the capture pipeline a local track owns
  std::function<void()> onStop;   // releases shared helpers (speaker, probe)

private:
  GstBuffer* blank(GstSample* sample);

  std::mutex mutex_;
  std::map<uint64_t, Consumer> consumers_;
  uint64_t nextConsumer_ = 1;
  GstBuffer* blankCache_ = nullptr;
};

// Runs `description` (which must end in "appsink name=out") as the capture
// pipeline of a new track. Throws MediaError if it fails to start.
// With `source` (a device element), the description is what follows it.
std::shared_ptr<TrackCore> startCaptureTrack(MediaKind kind, const std::string& label, const std::string& description,
                                             GstElement* source = nullptr, int startTimeoutMs = 5000);

// Hooks an appsink of any pipeline to a track.
void connectAppSink(GstElement* appsink, const std::shared_ptr<TrackCore>& core);

// Pushes a track's samples into an appsrc of another pipeline, restamped on
// that pipeline's clock. Returns the consumer id.
uint64_t feedAppSrc(const std::shared_ptr<TrackCore>& core, GstElement* appsrc);
void configureLiveAppSrc(GstElement* appsrc, const char* caps);

// Process-wide playback of received audio. It carries the echo probe that
// echo-cancelled capture refers to, so it runs while either needs it.
class AudioOutput {
public:
  static std::shared_ptr<AudioOutput> acquire(); // throws MediaError
  ~AudioOutput();
  uint64_t play(const std::shared_ptr<TrackCore>& track);
  void remove(uint64_t handle);
  static constexpr const char* kEchoProbeName = "hollowmere_echo_probe";

private:
  AudioOutput();
  struct Input {
    std::weak_ptr<TrackCore> track;
    uint64_t consumer = 0;
    GstElement* bin = nullptr;
    GstPad* mixerPad = nullptr;
  };
  GstElement* pipeline_ = nullptr;
  GstElement* mixer_ = nullptr;
  std::mutex mutex_;
  std::map<uint64_t, Input> inputs_;
  uint64_t next_ = 1;
};

// Audio sink description for played audio: HOLLOWMERE_AUDIO_SINK, or a fake
// sink with test media, else the system's default.
std::string audioSinkDescription();

} // namespace detail
} // namespace hollowmere::media
