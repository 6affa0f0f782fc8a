/*
 * Checks the audio recorder against the test devices chosen by useTestMedia. It must deliver 16
 * kHz mono 16-bit PCM at about 32000 bytes per second in even-sized chunks, deliver nothing after
 * stop, and start again on the same object. A missing microphone must be reported as NotFound, and
 * recording must go on when the sink named by HOLLOWMERE_AUDIO_SINK cannot open. Each test pumps
 * its own Loop, whose executor runs the recorder's callbacks.
 */
#include "hollowmere/media/audio_recorder.h"

#include "support.h"

namespace {

TEST(AudioRecorder, Delivers32000BytesPerSecondOf16kMonoPcm) {
  useTestMedia();
  Loop loop;
  std::size_t bytes = 0, chunks = 0, oddChunks = 0;
  std::chrono::steady_clock::time_point first{};
  std::optional<std::string> error;
  hm::AudioRecorder recorder(loop.executor(), {[&](const std::vector<std::uint8_t>& pcm) {
                                                 // The first chunk only starts the clock, and its
                                                 // bytes are left out because they were captured
                                                 // before that moment. Over the 3 s run, about 96000
                                                 // bytes should follow it.
                                                 if (!chunks++)
                                                   first = std::chrono::steady_clock::now();
                                                 else
                                                   bytes += pcm.size(); // bytes after the first chunk's arrival
                                                 // 16-bit samples come in byte pairs, so an odd-sized
                                                 // chunk would split a sample.
                                                 oddChunks += pcm.size() % 2;
                                               },
                                               [&](const std::string& e) { error = e; }});
  ASSERT_TRUE(hm::AudioRecorder::hasPermission());
  recorder.start();
  EXPECT_TRUE(recorder.recording());
  ASSERT_TRUE(loop.runUntil([&] { return chunks > 0; }, 10s));
  loop.runFor(3s);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
  recorder.stop();
  EXPECT_FALSE(recorder.recording());
  double rate = double(bytes) / seconds;
  // The tolerance is 5% either way, which is 30400 to 33600 bytes per second.
  EXPECT_NEAR(rate, 32000.0, 32000.0 * 0.05) << bytes << " bytes in " << seconds << " s";
  EXPECT_EQ(oddChunks, 0u);
  EXPECT_FALSE(error.has_value());

  // Nothing arrives after stop, and a new start works on the same object.
  auto before = chunks;
  loop.runFor(300ms);
  EXPECT_EQ(chunks, before);
  recorder.start();
  ASSERT_TRUE(loop.runUntil([&] { return chunks > before + 10; }, 10s));
}

TEST(AudioRecorder, MissingMicrophoneIsReportedAsNotFound) {
  useTestMedia("no-microphone");
  Loop loop;
  hm::AudioRecorder recorder(loop.executor(), {});
  try {
    recorder.start();
    FAIL() << "started without a microphone";
  } catch (const hm::MediaError& e) {
    EXPECT_EQ(e.kind(), hm::ErrorKind::NotFound);
  }
  EXPECT_FALSE(recorder.recording());
}

} // namespace

namespace {

// Echo cancellation listens to the speaker; a machine whose speaker cannot be
// opened still records, only without it.
TEST(AudioRecorder, RecordsWhenTheSpeakerCannotBeOpened) {
  useTestMedia();
  setenv("HOLLOWMERE_AUDIO_SINK", "alsasink device=hollowmere-no-such-device", 1);
  Loop loop;
  std::size_t bytes = 0;
  hm::AudioRecorder recorder(loop.executor(), {[&](const std::vector<std::uint8_t>& pcm) { bytes += pcm.size(); }, {}});
  recorder.start();
  // 16000 bytes is half a second at 32000 bytes per second.
  bool got = loop.runUntil([&] { return bytes >= 16000; }, 10s);
  recorder.stop();
  // Unset here so that later tests in the same process open the default sink.
  unsetenv("HOLLOWMERE_AUDIO_SINK");
  EXPECT_TRUE(got);
}

} // namespace
