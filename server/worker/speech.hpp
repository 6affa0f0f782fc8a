#pragma once
// The speech engines of the media worker behind one small interface: each
// turns a WAV file of 16 kHz mono 16-bit speech into timed utterances.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace hollowmere::worker {

struct Utterance {
  std::int64_t startMs = 0;  // from the start of the file
  std::string text;
};

class SpeechEngine {
 public:
  virtual ~SpeechEngine() = default;
  // What was said, in time order, split at pauses. Blocks; throws std::runtime_error.
  virtual std::vector<Utterance> transcribe(const std::string& wavPath) = 0;
};

// pocketsphinx with the model in modelDir (hmm "en-us", "en-us.lm.bin",
// "cmudict-en-us.dict"). nullptr, with the reason in whyNot, when it is missing.
std::unique_ptr<SpeechEngine> makePocketsphinx(const std::string& modelDir, std::string& whyNot);

// A whisper.cpp program run as `command -m model -f wav -oj -of base`.
std::unique_ptr<SpeechEngine> makeWhisper(const std::string& command, const std::string& model, std::string& whyNot);

// The 16-bit samples of a 16 kHz mono WAV file; throws when it is not one.
std::vector<std::int16_t> readSpeechWav(const std::string& path);

// Stretches of speech between pauses of at least minPauseMs, as sample ranges.
struct Span {
  std::size_t begin = 0, end = 0;
};
std::vector<Span> speechSpans(const std::vector<std::int16_t>& samples, int minPauseMs = 350);

}  // namespace hollowmere::worker
