#pragma once
// The replay of a video call: each member's capture recording, side by side
// with both voices mixed, composed by FFmpeg into one MP4.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hm {

struct MediaTools {
  std::string ffmpeg, ffprobe;  // full paths; empty when not installed
};

struct ProbedMedia {
  bool video = false, audio = false;
  int width = 0, height = 0;
};

// What FFmpeg can read of a file; nullopt when nothing (missing, empty, cut off before any media).
std::optional<ProbedMedia> probeMedia(const MediaTools& tools, const std::string& path);

struct ReplayInput {
  std::string path;
  std::int64_t startedAtMs = 0;  // wall-clock time of the file's first media
  ProbedMedia media;
};

// Composes the inputs (one or two) into `output`, the span fromMs..toMs of the
// call, each input placed at its own start. Writes a temporary file beside the
// output and renames it only when complete. Blocks (a child process, bounded);
// returns an empty text on success, else what went wrong.
std::string composeReplay(const MediaTools& tools, const std::vector<ReplayInput>& inputs, const std::string& output,
                          std::int64_t fromMs, std::int64_t toMs, const std::atomic<bool>* cancel);

}  // namespace hm
