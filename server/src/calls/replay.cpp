/*
 * Turns the members' recordings of a call into a single MP4 replay with FFmpeg. probeMedia asks
 * ffprobe whether a file has audio, video and a picture size. composeReplay takes probed inputs
 * with their start times and builds one filter graph that places each on the call's time line,
 * sets pictures side by side and mixes the sound. It writes to a temporary file and renames it
 * over the output. Both block while their child program runs.
 */
#include "calls/replay.hpp"

#include "calls/process.hpp"
#include "common/util.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

namespace hm {

namespace {
constexpr int kFps = 15;
constexpr auto kProbeLimit = std::chrono::seconds(30);

// Example: 1500 becomes "1.500", the seconds form taken by the filters and by -t.
std::string seconds(std::int64_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", double(ms) / 1000.0);
  return text;
}

// Rounds down to even, e.g. 641 to 640; yuv420p output needs even sizes.
int even(int v) { return v - v % 2; }

// Moves an input on the call's time line: a late start is padded, an early
// one (media from before the call was answered) is cut.
std::string place(bool video, std::int64_t offsetMs) {
  // Example: an offset of 2500 pads video with 2.5 seconds of black or delays every audio channel
  // 2500 ms; -1200 cuts the first 1.2 seconds and restarts timestamps at zero.
  if (offsetMs >= 0)
    return video ? ",tpad=start_duration=" + seconds(offsetMs) + ":color=black"
                 : ",adelay=" + std::to_string(offsetMs) + ":all=1";
  return video ? ",trim=start=" + seconds(-offsetMs) + ",setpts=PTS-STARTPTS"
               : ",atrim=start=" + seconds(-offsetMs) + ",asetpts=PTS-STARTPTS";
}

}  // namespace

std::optional<ProbedMedia> probeMedia(const MediaTools& tools, const std::string& path) {
  std::error_code ec;
  // An empty or unreadable file is rejected before ffprobe runs.
  if (std::filesystem::file_size(path, ec) == 0 || ec) return std::nullopt;
  auto result =
      runProgram({tools.ffprobe, "-v", "error", "-show_entries", "stream=codec_type,width,height", "-of", "json", path},
                 kProbeLimit);
  if (result.exitCode != 0) return std::nullopt;
  const auto probe = nlohmann::json::parse(result.out, nullptr, false);
  if (!probe.is_object() || !probe.contains("streams")) return std::nullopt;
  ProbedMedia media;
  for (const auto& s : probe["streams"]) {
    const std::string type = s.value("codec_type", "");
    if (type == "audio") media.audio = true;
    // Only the first video stream with a positive size gives the dimensions.
    if (type == "video" && s.value("width", 0) > 0 && s.value("height", 0) > 0 && !media.video) {
      media.video = true;
      media.width = s["width"];
      media.height = s["height"];
    }
  }
  if (!media.audio && !media.video) return std::nullopt;
  return media;
}

std::string composeReplay(const MediaTools& tools, const std::vector<ReplayInput>& inputs, const std::string& output,
                          std::int64_t fromMs, std::int64_t toMs, const std::atomic<bool>* cancel) {
  // An empty return means success; anything else is the error text.
  if (inputs.empty()) return "no recording to compose";
  if (toMs <= fromMs) return "the call has no length";
  // Every picture takes the size of the first one, so two of them make twice its width.
  int width = 0, height = 0;
  for (const auto& in : inputs)
    if (in.media.video && width == 0) {
      // Example: a first picture of 641 by 481 gives a 640 by 480 box for every input, so three
      // videos stack into 1920 by 480.
      width = std::max(2, even(in.media.width));
      height = std::max(2, even(in.media.height));
    }

  std::vector<std::string> args = {tools.ffmpeg, "-nostdin", "-v", "error", "-y"};
  for (const auto& in : inputs) {
    args.push_back("-i");
    args.push_back(in.path);
  }
  std::string graph, videos, audios;
  int videoCount = 0, audioCount = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const auto& in = inputs[i];
    const std::int64_t offset = in.startedAtMs - fromMs;
    const std::string n = std::to_string(i);
    if (in.media.video) {
      // Each picture is scaled to fit the box, centred on padding, given square pixels and a fixed
      // rate, then placed in time.
      graph += "[" + n + ":v]setpts=PTS-STARTPTS,scale=" + std::to_string(width) + ":" + std::to_string(height) +
               ":force_original_aspect_ratio=decrease,pad=" + std::to_string(width) + ":" + std::to_string(height) +
               ":(ow-iw)/2:(oh-ih)/2,setsar=1,fps=" + std::to_string(kFps) + place(true, offset) + "[v" + n + "];";
      videos += "[v" + n + "]";
      ++videoCount;
    }
    if (in.media.audio) {
      // Audio is resampled to 48 kHz with drift corrected, then placed in time.
      graph += "[" + n + ":a]aresample=48000:async=1,asetpts=PTS-STARTPTS" + place(false, offset) + "[a" + n + "];";
      audios += "[a" + n + "]";
      ++audioCount;
    }
  }
  if (videoCount > 1) graph += videos + "hstack=inputs=" + std::to_string(videoCount) + "[v];";
  else if (videoCount == 1) graph += videos + "null[v];";
  if (audioCount > 1)
    graph += audios + "amix=inputs=" + std::to_string(audioCount) + ":duration=longest:normalize=0[a];";
  else if (audioCount == 1) graph += audios + "anull[a];";
  // Drops the trailing semicolon left by the last filter chain.
  graph.pop_back();
  args.insert(args.end(), {"-filter_complex", graph});
  if (videoCount > 0)
    args.insert(args.end(),
                {"-map", "[v]", "-c:v", "libx264", "-preset", "veryfast", "-crf", "23", "-pix_fmt", "yuv420p"});
  if (audioCount > 0) args.insert(args.end(), {"-map", "[a]", "-c:a", "aac", "-b:a", "128k"});

  const std::filesystem::path target(output);
  // A name of its own: an FFmpeg left running by a crashed server may still write its old one.
  const std::filesystem::path temporary =
      target.parent_path() / (target.filename().string() + "." + std::to_string(::getpid()) + "-" +
                              std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".part");
  // -t cuts the output to the call's length; faststart moves the index to the front of the file.
  args.insert(args.end(), {"-t", seconds(toMs - fromMs), "-movflags", "+faststart", "-f", "mp4", temporary.string()});

  // Generous, yet bounded: encoding takes a fraction of the call's length.
  const auto limit = std::chrono::seconds(120) + std::chrono::milliseconds(2 * (toMs - fromMs));
  const auto result = runProgram(args, limit, cancel);
  std::error_code ec;
  // A timed-out run also has exitCode -1, so it takes this path and its partial file is removed.
  if (result.exitCode != 0) {
    std::filesystem::remove(temporary, ec);
    if (result.timedOut) return "FFmpeg took too long";
    return "FFmpeg failed: " + result.err;
  }
  try {
    syncToDisk(temporary, false);
    // The rename happens only after a complete, synced file, so the output path never holds a
    // partial replay.
    std::filesystem::rename(temporary, target, ec);
    if (ec) return "cannot rename the replay: " + ec.message();
    syncToDisk(target.parent_path(), true);
  } catch (const std::exception& e) {
    std::filesystem::remove(temporary, ec);
    return e.what();
  }
  return {};
}

}  // namespace hm
