// Tracks, streams and renderers, shaped like a browser's MediaStream API.
#pragma once

#include "hollowmere/media/media.h"

#include <memory>
#include <string>
#include <vector>

namespace hollowmere::media {

namespace detail {
struct TrackCore;
}

// A live source of raw audio or video: a captured device, a shared screen,
// a test source, or what a peer receives. One track may feed several peer
// connections and renderers at once; it is shared by shared_ptr.
class MediaTrack {
public:
  ~MediaTrack();
  MediaTrack(const MediaTrack&) = delete;
  MediaTrack& operator=(const MediaTrack&) = delete;

  const std::string& id() const;
  MediaKind kind() const;
  const std::string& label() const; // device or source name

  // A disabled audio track delivers silence, a disabled video track black
  // frames, to every consumer; the timing goes on unchanged.
  void setEnabled(bool enabled);
  bool enabled() const;

  // Releases the device. Consumers keep their last state (a peer connection
  // falls back to its black picture). Idempotent.
  void stop();
  bool ended() const;

  // Peak level of the most recent audio buffer, 0..1 (0 for video tracks).
  double audioLevel() const;
  // Number of buffers delivered so far; lets callers see that media flows.
  std::uint64_t buffersDelivered() const;

  std::shared_ptr<detail::TrackCore> core() const { return core_; }
  explicit MediaTrack(std::shared_ptr<detail::TrackCore> core);

private:
  std::shared_ptr<detail::TrackCore> core_;
};

using TrackPtr = std::shared_ptr<MediaTrack>;

// A labelled group of tracks, e.g. microphone + camera from one capture.
class MediaStream {
public:
  explicit MediaStream(std::string id = {});

  const std::string& id() const { return id_; }
  void addTrack(TrackPtr track);
  const std::vector<TrackPtr>& tracks() const { return tracks_; }
  std::vector<TrackPtr> audioTracks() const;
  std::vector<TrackPtr> videoTracks() const;
  bool hasAudio() const { return !audioTracks().empty(); }
  bool hasVideo() const { return !videoTracks().empty(); }
  void stopAll();

private:
  std::string id_;
  std::vector<TrackPtr> tracks_;
};

using StreamPtr = std::shared_ptr<MediaStream>;

// Delivers the pictures of one video track to the owner's thread. Frames that
// arrive while the owner is still busy with an earlier one replace it, so a
// slow owner sees fewer frames instead of a growing backlog.
class VideoRenderer {
public:
  using FrameCallback = std::function<void(const VideoFrame&)>;

  VideoRenderer(Executor executor, FrameCallback onFrame);
  ~VideoRenderer();
  VideoRenderer(const VideoRenderer&) = delete;
  VideoRenderer& operator=(const VideoRenderer&) = delete;

  // Switches to another track, or to none.
  void setSource(TrackPtr track);
  TrackPtr source() const;
  std::uint64_t framesDelivered() const;

private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

} // namespace hollowmere::media
