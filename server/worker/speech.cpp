/*
 * Turns a 16 kHz mono 16-bit WAV recording into timed utterances through one of two engines behind
 * the SpeechEngine interface. readSpeechWav checks and loads the samples. speechSpans cuts them at
 * quiet stretches by frame loudness. Pocketsphinx decodes each span in process. Whisper first runs
 * readSpeechWav to refuse other files, then runs an external program and reads back its JSON. The
 * factories return nullptr with a reason in whyNot when the model or program is absent.
 */
#include "speech.hpp"

#include <pocketsphinx.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

extern char** environ;

namespace hollowmere::worker {

namespace {
// Frames are 10 ms, so every millisecond constant below is turned into frames by dividing by 10.
constexpr int kRate = 16000;
constexpr int kFrameSamples = kRate / 100;  // 10 ms
constexpr int kPadMs = 150;                 // kept around each stretch so no word is clipped
constexpr int kShortestSpeechMs = 150;

// Little-endian reads, the byte order of WAV headers and samples.
std::uint32_t le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24; }
std::uint16_t le16(const unsigned char* p) { return std::uint16_t(p[0] | p[1] << 8); }

class Pocketsphinx : public SpeechEngine {
 public:
  explicit Pocketsphinx(ps_decoder_t* decoder) : decoder_(decoder) {}
  ~Pocketsphinx() override { ps_free(decoder_); }

  // Each speech span is decoded as its own utterance, so the decoder starts from a clean utterance
  // each time.
  std::vector<Utterance> transcribe(const std::string& wavPath) override {
    const auto samples = readSpeechWav(wavPath);
    std::vector<Utterance> out;
    for (const Span& span : speechSpans(samples)) {
      if (ps_start_utt(decoder_) < 0) throw std::runtime_error("pocketsphinx could not start an utterance");
      // TRUE as the last argument hands the whole span over as one complete utterance.
      ps_process_raw(decoder_, samples.data() + span.begin, span.end - span.begin, FALSE, TRUE);
      ps_end_utt(decoder_);
      std::int32_t score = 0;
      const char* hyp = ps_get_hyp(decoder_, &score);
      // Spans the decoder heard nothing in, such as a cough, give no Utterance.
      if (!hyp || !*hyp) continue;
      // Start time comes from the padded span start: a span beginning at sample 13600 gives 13600
      // * 1000 / 16000 = 850 ms.
      out.push_back({std::int64_t(span.begin) * 1000 / kRate, hyp});
    }
    return out;
  }

 private:
  ps_decoder_t* decoder_;
};

class Whisper : public SpeechEngine {
 public:
  Whisper(std::string command, std::string model) : command_(std::move(command)), model_(std::move(model)) {}

  std::vector<Utterance> transcribe(const std::string& wavPath) override {
    readSpeechWav(wavPath);  // refuses anything else before the program runs
    const std::string base = wavPath + ".whisper";
    // The JSON lands at base + ".json", next to the WAV file.
    std::vector<std::string> args = {command_, "-m", model_, "-f", wavPath, "-oj", "-of", base, "-np"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdin and stdout go to /dev/null; stderr stays inherited.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // posix_spawn does no PATH search, so command_ must be a path, which is what makeWhisper
    // checks with access.
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + command_ + ": " + std::strerror(rc));
    int status = 0;
    // Retries only when a signal interrupts the wait.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::ifstream in(base + ".json");
    // With exceptions off, a missing or broken file yields a value that is not an object, caught
    // below.
    nlohmann::json result = nlohmann::json::parse(in, nullptr, false);
    in.close();
    // Removed before the status check, so a failed run leaves no JSON behind either.
    std::filesystem::remove(base + ".json");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !result.is_object())
      throw std::runtime_error(command_ + " did not transcribe the recording");
    std::vector<Utterance> out;
    for (const auto& s : result.value("transcription", nlohmann::json::array())) {
      std::string text = s.value("text", "");
      // Segment text is stripped of leading spaces; a segment that is only spaces becomes empty
      // and is skipped.
      text.erase(0, text.find_first_not_of(' '));
      if (text.empty()) continue;
      out.push_back({s["offsets"].value("from", std::int64_t(0)), text});
    }
    return out;
  }

 private:
  std::string command_, model_;
};
}  // namespace

// Walks the RIFF chunks in order; a "data" chunk before any acceptable "fmt " chunk is refused.
std::vector<std::int16_t> readSpeechWav(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char riff[12];
  if (!in.read(reinterpret_cast<char*>(riff), 12) || std::memcmp(riff, "RIFF", 4) || std::memcmp(riff + 8, "WAVE", 4))
    throw std::runtime_error("not a WAV file");
  bool format = false;
  while (true) {
    unsigned char head[8];
    if (!in.read(reinterpret_cast<char*>(head), 8)) throw std::runtime_error("a WAV file without data");
    const std::uint32_t size = le32(head + 4);
    if (!std::memcmp(head, "fmt ", 4)) {
      unsigned char fmt[16];
      if (size < 16 || !in.read(reinterpret_cast<char*>(fmt), 16)) throw std::runtime_error("a broken WAV header");
      // Checks one channel, 16000 Hz and 16 bits per sample.
      format = le16(fmt + 2) == 1 && le32(fmt + 4) == kRate && le16(fmt + 14) == 16;
      // Chunks of odd size carry one pad byte, hence size & 1 in both skips.
      in.seekg(std::streamoff(size - 16 + (size & 1)), std::ios::cur);
    } else if (!std::memcmp(head, "data", 4)) {
      if (!format) throw std::runtime_error("not 16 kHz mono 16-bit audio");
      std::vector<std::int16_t> samples;
      std::vector<char> bytes(1 << 16);
      // The size may be wrong (a recording cut short): read what is there.
      while (in.read(bytes.data(), long(bytes.size())) || in.gcount() > 0) {
        // A trailing odd byte is dropped.
        const auto n = std::size_t(in.gcount()) / 2;
        for (std::size_t i = 0; i < n; ++i)
          samples.push_back(std::int16_t(le16(reinterpret_cast<unsigned char*>(bytes.data()) + 2 * i)));
      }
      return samples;
    } else {
      in.seekg(std::streamoff(size + (size & 1)), std::ios::cur);
    }
  }
}

std::vector<Span> speechSpans(const std::vector<std::int16_t>& samples, int minPauseMs) {
  // Samples after the last whole 160-sample frame are ignored.
  const std::size_t frames = samples.size() / kFrameSamples;
  if (frames == 0) return {};
  std::vector<double> level(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    double sum = 0;
    for (int i = 0; i < kFrameSamples; ++i) {
      const double v = samples[f * kFrameSamples + i];
      sum += v * v;
    }
    level[f] = std::sqrt(sum / kFrameSamples);
  }
  // Speech stands well above the room's own noise, whatever the microphone's gain.
  std::vector<double> sorted = level;
  std::nth_element(sorted.begin(), sorted.begin() + long(frames / 10), sorted.end());
  // Four times the 10th-percentile frame level, never below 200: if that level is 80, the
  // threshold is 320.
  const double threshold = std::max(200.0, sorted[frames / 10] * 4);

  std::vector<Span> spans;
  const std::size_t pauseFrames = std::size_t(minPauseMs / 10);
  std::size_t f = 0;
  while (f < frames) {
    if (level[f] < threshold) {
      ++f;
      continue;
    }
    std::size_t last = f, g = f;
    // Extends the stretch until pauseFrames quiet frames follow its last loud frame, or the
    // samples end.
    while (g < frames && g - last < pauseFrames) {
      if (level[g] >= threshold) last = g;
      ++g;
    }
    // Frames 100 to 140 loud then silence: last = 140, g stops at 175, 41 frames is 410 ms, so it
    // is kept.
    if ((last - f + 1) * 10 >= kShortestSpeechMs) {
      const std::size_t pad = kPadMs / 10;
      // Padded by 15 frames each side and clamped: frames 85 to 156, samples 13600 to 24960.
      const std::size_t begin = f > pad ? f - pad : 0, end = std::min(frames, last + 1 + pad);
      spans.push_back({begin * kFrameSamples, end * kFrameSamples});
    }
    // Resumes after the pause, so padded spans may overlap but a loud frame never starts two
    // spans.
    f = g;
  }
  return spans;
}

std::unique_ptr<SpeechEngine> makePocketsphinx(const std::string& modelDir, std::string& whyNot) {
  const std::string hmm = modelDir + "/en-us", lm = modelDir + "/en-us.lm.bin", dict = modelDir + "/cmudict-en-us.dict";
  for (const auto& p : {hmm, lm, dict})
    if (!std::filesystem::exists(p)) {
      whyNot = "the pocketsphinx model is missing (" + p + "; Debian package pocketsphinx-en-us)";
      return nullptr;
    }
  cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict",
                                 dict.c_str(), "-logfn", "/dev/null", nullptr);
  ps_decoder_t* decoder = config ? ps_init(config) : nullptr;
  // config is released here whether or not a decoder was built from it.
  if (config) cmd_ln_free_r(config);
  if (!decoder) {
    whyNot = "pocketsphinx could not load its model from " + modelDir;
    return nullptr;
  }
  return std::make_unique<Pocketsphinx>(decoder);
}

std::unique_ptr<SpeechEngine> makeWhisper(const std::string& command, const std::string& model, std::string& whyNot) {
  // Checked up front so a missing program is reported once, not on every transcribe call.
  if (access(command.c_str(), X_OK) != 0) {
    whyNot = "the whisper command " + command + " cannot be run";
    return nullptr;
  }
  if (!std::filesystem::exists(model)) {
    whyNot = "the whisper model " + model + " is missing";
    return nullptr;
  }
  return std::make_unique<Whisper>(command, model);
}

}  // namespace hollowmere::worker
