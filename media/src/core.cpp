/*
 * Holds the shared media plumbing: one-time GStreamer setup, an element availability check, ICE
 * candidate JSON and helpers that parse, start and stop pipelines. A capture pipeline's appsink
 * calls onNewSample on the streaming thread, and TrackCore::deliver hands each sample, blanked
 * when the track is disabled, to every registered consumer. Consumers either restamp samples into
 * another pipeline's appsrc (feedAppSrc, used by AudioOutput to mix received audio) or convert
 * them to VideoFrames that VideoRenderer passes to an executor. MediaTrack and MediaStream are
 * thin handles over TrackCore; a track's stop runs once and ends delivery.
 */
#include "internal.h"

#include <nlohmann/json.hpp>

#include <gst/video/video.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>

namespace hollowmere::media {

namespace {
// Becomes true only after gst_init returns inside call_once; initialized() reads it without
// starting initialization.
std::atomic<bool> gstreamerReady{false};
}

void initialize() {
  static std::once_flag once;
  std::call_once(once, [] {
    gst_init(nullptr, nullptr);
    gstreamerReady = true;
  });
}

bool initialized() {
  return gstreamerReady;
}

// Any non-empty value other than "0" enables fake media, for example "1" or "no-microphone".
bool fakeMediaEnabled() {
  const char* v = std::getenv("HOLLOWMERE_FAKE_MEDIA");
  return v && *v && std::string(v) != "0";
}

// Looks up each factory in the registry without creating an element and returns the names not
// found, or an empty list when all are present.
std::vector<std::string> missingElements() {
  initialize();
  std::vector<std::string> needed = {
      "webrtcbin",
      "nicesrc",
      "nicesink",
      "rtpbin",
      "vp8enc",
      "vp8dec",
      "rtpvp8pay",
      "rtpvp8depay",
      "opusenc",
      "opusdec",
      "opusparse",
      "rtpopuspay",
      "rtpopusdepay",
      "input-selector",
      "videotestsrc",
      "audiotestsrc",
      "videoconvert",
      "videoscale",
      "videorate",
      "audioconvert",
      "audioresample",
      "audiomixer",
      "volume",
      "webrtcdsp",
      "webrtcechoprobe",
      "appsrc",
      "appsink",
      "webmmux",
      "filesink",
      "playbin",
      "souphttpsrc",
      "matroskademux",
      "qtdemux",
      "avdec_h264",
      "avdec_aac",
#ifdef _WIN32
      "d3d11screencapturesrc",
      "d3d11download",
      "wasapi2src",
      "mfvideosrc",
#else
      "ximagesrc",
#endif
  };
  std::vector<std::string> missing;
  for (auto& name : needed) {
    GstElementFactory* f = gst_element_factory_find(name.c_str());
    if (f)
      gst_object_unref(f);
    else
      missing.push_back(name);
  }
  return missing;
}

const char* toString(SdpType type) {
  return type == SdpType::Offer ? "offer" : "answer";
}

// Absent optional fields are written as JSON null rather than omitted.
std::string IceCandidate::toJson() const {
  nlohmann::json j;
  j["candidate"] = candidate;
  j["sdpMid"] = sdpMid ? nlohmann::json(*sdpMid) : nlohmann::json(nullptr);
  j["sdpMLineIndex"] = sdpMLineIndex ? nlohmann::json(*sdpMLineIndex) : nlohmann::json(nullptr);
  return j.dump();
}

// Parsing without exceptions yields a discarded value for malformed text, which fails is_object
// and becomes InvalidArgument. Optional fields of the wrong type, such as sdpMLineIndex given as
// "0", are left empty.
IceCandidate IceCandidate::fromJson(const std::string& json) {
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (!j.is_object() || !j.contains("candidate") || !j["candidate"].is_string())
    throw MediaError(ErrorKind::InvalidArgument, "An ICE candidate needs a \"candidate\" text.");
  IceCandidate c;
  c.candidate = j["candidate"].get<std::string>();
  if (j.contains("sdpMid") && j["sdpMid"].is_string()) c.sdpMid = j["sdpMid"].get<std::string>();
  if (j.contains("sdpMLineIndex") && j["sdpMLineIndex"].is_number_integer())
    c.sdpMLineIndex = j["sdpMLineIndex"].get<int>();
  return c;
}

namespace detail {

// The mutex guards the shared generator. Output is the prefix, a dash and 16 zero-padded hex
// digits, for example "audio-" followed by 16 hex characters.
std::string newId(const char* prefix) {
  static std::mutex m;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(m);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng()));
  return std::string(prefix) + "-" + buf;
}

// An empty value counts as unset and yields the fallback.
std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

// Takes ownership of the GError and frees it.
static std::string takeError(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// With ghostUnlinkedPads, the bin's open pads become ghost pads, so the bin links like one
// element. FATAL_ERRORS makes any error fail the parse instead of returning a partial bin.
GstElement* parseBin(const std::string& description, bool ghostUnlinkedPads) {
  initialize();
  GError* error = nullptr;
  GstElement* bin = gst_parse_bin_from_description_full(description.c_str(), ghostUnlinkedPads, nullptr,
                                                        GST_PARSE_FLAG_FATAL_ERRORS, &error);
  if (!bin) throw MediaError(ErrorKind::NotFound, "Media pipeline unavailable: " + takeError(error));
  if (error) g_error_free(error);
  return bin;
}

GstElement* parsePipeline(const std::string& description) {
  initialize();
  GError* error = nullptr;
  GstElement* p = gst_parse_launch_full(description.c_str(), nullptr, GST_PARSE_FLAG_FATAL_ERRORS, &error);
  if (!p) throw MediaError(ErrorKind::NotFound, "Media pipeline unavailable: " + takeError(error));
  if (error) g_error_free(error);
  // A description of one element parses to that element, not a pipeline.
  if (!GST_IS_PIPELINE(p)) {
    GstElement* pipeline = gst_pipeline_new(nullptr);
    gst_bin_add(GST_BIN(pipeline), p);
    p = pipeline;
  }
  return p;
}

// Throws NotFound naming the factory instead of returning null.
GstElement* makeElement(const char* factory, const char* name) {
  initialize();
  GstElement* e = gst_element_factory_make(factory, name);
  if (!e) throw MediaError(ErrorKind::NotFound, std::string("The GStreamer element ") + factory + " is missing.");
  return e;
}

// Requests PLAYING, then reads error, async-done and state-changed messages until the deadline. It
// stops at the first error or when the pipeline itself, not a child, reports PLAYING with no
// failure recorded. After a FAILURE return it keeps waiting so a bus error can replace the generic
// text. Reaching the deadline without an error returns empty.
std::string startPipeline(GstElement* pipeline, int timeoutMs) {
  GstStateChangeReturn r = gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipeline);
  std::string failure;
  if (r == GST_STATE_CHANGE_FAILURE) failure = "the pipeline did not start";
  gint64 deadline = g_get_monotonic_time() + gint64(timeoutMs) * 1000;
  while (true) {
    gint64 left = deadline - g_get_monotonic_time();
    if (left <= 0) break;
    // left is in microseconds and the pop takes nanoseconds: with 5000 ms, the first wait is about
    // 5,000,000 µs, or 5e9 ns.
    GstMessage* msg = gst_bus_timed_pop_filtered(
        bus, GstClockTime(left) * 1000,
        GstMessageType(GST_MESSAGE_ERROR | GST_MESSAGE_ASYNC_DONE | GST_MESSAGE_STATE_CHANGED));
    if (!msg) break;
    bool done = false;
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
      GError* err = nullptr;
      gst_message_parse_error(msg, &err, nullptr);
      failure = takeError(err);
      done = true;
    } else if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_STATE_CHANGED && GST_MESSAGE_SRC(msg) == GST_OBJECT(pipeline)) {
      GstState news;
      gst_message_parse_state_changed(msg, nullptr, &news, nullptr);
      done = news == GST_STATE_PLAYING && failure.empty();
    }
    gst_message_unref(msg);
    if (done) break;
  }
  gst_object_unref(bus);
  return failure;
}

// Replaces any sync handler already installed on the bus.
void dropBusMessages(GstElement* pipeline) {
  GstBus* bus = gst_element_get_bus(pipeline);
  // A sync handler that drops a message owns it: left alone, each message
  // would keep its source, and with it the whole pipeline, alive for good.
  gst_bus_set_sync_handler(
      bus,
      [](GstBus*, GstMessage* message, gpointer) {
        gst_message_unref(message);
        return GST_BUS_DROP;
      },
      nullptr, nullptr);
  gst_object_unref(bus);
}

// Setting NULL before the unref lets elements release devices and threads. Nulling the caller's
// pointer makes a repeated call a no-op.
void stopPipeline(GstElement*& pipeline) {
  if (!pipeline) return;
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  pipeline = nullptr;
}

TrackCore::TrackCore(MediaKind k, std::string lbl)
    : id(newId(k == MediaKind::Audio ? "audio" : "video")), kind(k), label(std::move(lbl)) {}

// stop() first, so the pipeline that feeds deliver is gone before the cache is freed.
TrackCore::~TrackCore() {
  stop();
  if (blankCache_) gst_buffer_unref(blankCache_);
}

// Ids start at 1 and are never reused, so callers can use 0 for "no consumer". Removing an unknown
// id does nothing.
uint64_t TrackCore::addConsumer(Consumer consumer) {
  std::lock_guard lock(mutex_);
  uint64_t id = nextConsumer_++;
  consumers_[id] = std::move(consumer);
  return id;
}

// Takes the same mutex deliver holds while calling consumers, so once this returns the consumer is
// never called again. A consumer must not add or remove consumers on its own track, or it would
// deadlock.
void TrackCore::removeConsumer(uint64_t consumerId) {
  std::lock_guard lock(mutex_);
  consumers_.erase(consumerId);
}

// The zeroed cache is rebuilt only when the buffer size changes; zero is silence for S16 audio.
// For I420 video at 640x480, the 460800 bytes are set to 128, then the 307200 luma bytes to 16.
// The returned copy shares the cache's memory, carries the input's timestamps and flags, and
// belongs to the caller.
GstBuffer* TrackCore::blank(GstSample* sample) {
  GstBuffer* in = gst_sample_get_buffer(sample);
  gsize size = gst_buffer_get_size(in);
  if (!blankCache_ || gst_buffer_get_size(blankCache_) != size) {
    if (blankCache_) gst_buffer_unref(blankCache_);
    blankCache_ = gst_buffer_new_allocate(nullptr, size, nullptr);
    GstMapInfo map;
    gst_buffer_map(blankCache_, &map, GST_MAP_WRITE);
    std::memset(map.data, 0, size);
    if (kind == MediaKind::Video) {
      GstVideoInfo info;
      if (gst_video_info_from_caps(&info, gst_sample_get_caps(sample))) {
        // Black in I420: luma 16, chroma 128.
        std::memset(map.data, 128, size);
        for (int row = 0; row < GST_VIDEO_INFO_HEIGHT(&info); ++row)
          std::memset(map.data + GST_VIDEO_INFO_PLANE_OFFSET(&info, 0) + row * GST_VIDEO_INFO_PLANE_STRIDE(&info, 0),
                      16, GST_VIDEO_INFO_PLANE_STRIDE(&info, 0));
      }
    }
    gst_buffer_unmap(blankCache_, &map);
  }
  GstBuffer* out = gst_buffer_copy(blankCache_);
  gst_buffer_copy_into(out, in, GstBufferCopyFlags(GST_BUFFER_COPY_TIMESTAMPS | GST_BUFFER_COPY_FLAGS), 0, -1);
  return out;
}

// Runs on the streaming thread. buffers counts disabled buffers too.
void TrackCore::deliver(GstSample* sample) {
  if (ended) return;
  buffers++;
  GstSample* out = sample;
  if (!enabled) {
    GstBuffer* b = blank(sample);
    out = gst_sample_new(b, gst_sample_get_caps(sample), gst_sample_get_segment(sample), nullptr);
    gst_buffer_unref(b);
  }
  // Level is taken from what consumers get, so a disabled audio track reads 0. Example: a peak
  // sample of -16384 gives 0.5, and -32768 gives 1.0.
  if (kind == MediaKind::Audio) {
    GstMapInfo map;
    GstBuffer* b = gst_sample_get_buffer(out);
    if (gst_buffer_map(b, &map, GST_MAP_READ)) {
      int peak = 0;
      auto* s = reinterpret_cast<const int16_t*>(map.data);
      for (gsize i = 0; i < map.size / 2; ++i)
        peak = std::max(peak, std::abs(int(s[i])));
      level = peak / 32768.0;
      gst_buffer_unmap(b, &map);
    }
  }
  {
    std::lock_guard lock(mutex_);
    for (auto& [cid, consumer] : consumers_)
      consumer(out);
  }
  // Only the blanked sample was created here; the caller still owns the original.
  if (out != sample) gst_sample_unref(out);
}

void TrackCore::stop() {
  // exchange lets only the first caller continue. onStop is moved out and cleared before it runs,
  // so it runs at most once.
  if (ended.exchange(true)) return;
  stopPipeline(pipeline);
  if (onStop) {
    auto f = std::move(onStop);
    onStop = nullptr;
    f();
  }
}

// Holds only a weak reference, so the sink does not keep the core alive. When the core is gone,
// the sample is dropped and the flow still reports OK.
static GstFlowReturn onNewSample(GstAppSink* sink, gpointer data) {
  auto* weak = static_cast<std::weak_ptr<TrackCore>*>(data);
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (!sample) return GST_FLOW_EOS;
  if (auto core = weak->lock()) core->deliver(sample);
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

void connectAppSink(GstElement* appsink, const std::shared_ptr<TrackCore>& core) {
  // With sync off, samples go out on arrival. With at most two queued and drop on, older samples
  // are discarded while consumers lag.
  g_object_set(appsink, "sync", FALSE, "max-buffers", 2u, "drop", TRUE, nullptr);
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = onNewSample;
  gst_app_sink_set_callbacks(GST_APP_SINK(appsink), &callbacks, new std::weak_ptr<TrackCore>(core),
                             [](gpointer p) { delete static_cast<std::weak_ptr<TrackCore>*>(p); });
}

// The core is connected before the pipeline starts, so samples from startup already reach it. Bus
// messages are dropped only after startPipeline has finished reading the bus.
std::shared_ptr<TrackCore> startCaptureTrack(MediaKind kind, const std::string& label, const std::string& description,
                                             GstElement* source, int startTimeoutMs) {
  GstElement* pipeline = nullptr;
  if (source) {
    GstElement* rest = nullptr;
    try {
      rest = parseBin(description, true);
    } catch (...) {
      // ref_sink then unref releases the caller's reference to the source, whether or not it was
      // floating.
      gst_object_unref(gst_object_ref_sink(source));
      throw;
    }
    pipeline = gst_pipeline_new(nullptr);
    gst_bin_add_many(GST_BIN(pipeline), source, rest, nullptr);
    if (!gst_element_link(source, rest)) {
      // Both elements now belong to the pipeline, so this one unref frees them all.
      gst_object_unref(pipeline);
      throw MediaError(ErrorKind::DeviceFailure, label + " delivers no usable format.");
    }
  } else {
    pipeline = parsePipeline(description);
  }
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  if (!sink) {
    gst_object_unref(pipeline);
    throw MediaError(ErrorKind::Internal, "capture pipeline without an output");
  }
  auto core = std::make_shared<TrackCore>(kind, label);
  connectAppSink(sink, core);
  gst_object_unref(sink);
  std::string failure = startPipeline(pipeline, startTimeoutMs);
  if (!failure.empty()) {
    stopPipeline(pipeline);
    throw MediaError(ErrorKind::DeviceFailure, "Could not start " + label + ": " + failure);
  }
  dropBusMessages(pipeline);
  core->pipeline = pipeline;
  return core;
}

void configureLiveAppSrc(GstElement* appsrc, const char* caps) {
  // do-timestamp is off because feedAppSrc stamps every buffer itself. A null caps argument leaves
  // caps unset.
  g_object_set(appsrc, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", FALSE, "max-buffers", guint64(8),
               "leaky-type", 2 /* downstream: drop the newest when full */, nullptr);
  if (caps) {
    GstCaps* c = gst_caps_from_string(caps);
    g_object_set(appsrc, "caps", c, nullptr);
    gst_caps_unref(c);
  }
}

// The holder keeps a reference to the appsrc for as long as the consumer closure exists. It is
// released when the consumer is removed and the last copy is destroyed.
uint64_t feedAppSrc(const std::shared_ptr<TrackCore>& core, GstElement* appsrc) {
  gst_object_ref(appsrc);
  auto holder = std::shared_ptr<GstElement>(appsrc, [](GstElement* e) { gst_object_unref(e); });
  return core->addConsumer([holder](GstSample* sample) {
    GstElement* src = holder.get();
    GstClock* clock = gst_element_get_clock(src);
    // Before the receiving pipeline has a clock, samples are dropped rather than queued.
    if (!clock) return; // not playing yet
    // Running time of the receiving pipeline: clock time minus its base time.
    GstClockTime now = gst_clock_get_time(clock) - gst_element_get_base_time(src);
    gst_object_unref(clock);
    // The producer's timestamps belong to another pipeline's clock: restamp on
    // arrival, sharing the memory.
    GstBuffer* b = gst_buffer_copy(gst_sample_get_buffer(sample));
    GST_BUFFER_PTS(b) = now;
    GST_BUFFER_DTS(b) = GST_CLOCK_TIME_NONE;
    GstSample* s = gst_sample_new(b, gst_sample_get_caps(sample), nullptr, nullptr);
    gst_buffer_unref(b);
    gst_app_src_push_sample(GST_APP_SRC(src), s);
    gst_sample_unref(s);
  });
}

// An explicit setting wins even under fake media.
std::string audioSinkDescription() {
  std::string configured = envOr("HOLLOWMERE_AUDIO_SINK", "");
  if (!configured.empty()) return configured;
  if (fakeMediaEnabled()) return "fakesink sync=true async=false";
  return "autoaudiosink async-handling=true";
}

// ---- AudioOutput ----

static std::mutex gOutputMutex;
// Weak, so the one AudioOutput lives only while someone holds it. The next acquire after the last
// release builds a new one.
static std::weak_ptr<AudioOutput> gOutput;

// The lock keeps two callers from each building an output. If the constructor throws, gOutput is
// left unchanged.
std::shared_ptr<AudioOutput> AudioOutput::acquire() {
  std::lock_guard lock(gOutputMutex);
  if (auto existing = gOutput.lock()) return existing;
  std::shared_ptr<AudioOutput> output(new AudioOutput());
  gOutput = output;
  return output;
}

// latency is 40 ms (40000000 ns). The silent source sends 480-sample, 10 ms buffers at 48 kHz.
AudioOutput::AudioOutput() {
  // The silent source keeps the mixer (and so the echo probe) running while
  // nothing is received.
  std::string description = std::string("audiomixer name=mix latency=40000000 ! audioconvert ! audioresample ! ") +
                            kTrackAudioCaps + " ! webrtcechoprobe name=" + kEchoProbeName + " ! " +
                            audioSinkDescription() + " audiotestsrc is-live=true wave=silence samplesperbuffer=480 ! " +
                            kTrackAudioCaps + " ! mix.";
  pipeline_ = parsePipeline(description);
  mixer_ = gst_bin_get_by_name(GST_BIN(pipeline_), "mix");
  std::string failure = startPipeline(pipeline_, 3000);
  if (!failure.empty()) {
    // Drops the reference gst_bin_get_by_name added.
    gst_object_unref(mixer_);
    stopPipeline(pipeline_);
    throw MediaError(ErrorKind::DeviceFailure, "The speaker could not be opened: " + failure);
  }
  dropBusMessages(pipeline_);
}

AudioOutput::~AudioOutput() {
  // The map is taken under the lock, and consumers are removed outside it. They are removed before
  // the pipeline stops, so no further samples are pushed into its appsrcs.
  std::map<uint64_t, Input> inputs;
  {
    std::lock_guard lock(mutex_);
    inputs.swap(inputs_);
  }
  for (auto& [h, in] : inputs)
    if (auto t = in.track.lock()) t->removeConsumer(in.consumer);
  stopPipeline(pipeline_);
  for (auto& [h, in] : inputs)
    if (in.mixerPad) gst_object_unref(in.mixerPad);
  if (mixer_) gst_object_unref(mixer_);
}

// Each input is its own bin: appsrc, conversion and a queue that holds 200 ms and leaks
// downstream, linked through the bin's ghost "src" pad to a new mixer request pad. The state sync
// lets the bin join the already running pipeline. The track is fed last, so samples arrive only
// after the path is linked. Handles count from 1.
uint64_t AudioOutput::play(const std::shared_ptr<TrackCore>& track) {
  GstElement* bin = parseBin(
      std::string("appsrc name=src ! audioconvert ! audioresample ! queue max-size-time=200000000 leaky=downstream"),
      true);
  GstElement* src = gst_bin_get_by_name(GST_BIN(bin), "src");
  configureLiveAppSrc(src, kTrackAudioCaps);
  gst_bin_add(GST_BIN(pipeline_), bin);
  GstPad* mixPad = gst_element_request_pad_simple(mixer_, "sink_%u");
  GstPad* out = gst_element_get_static_pad(bin, "src");
  gst_pad_link(out, mixPad);
  gst_object_unref(out);
  gst_element_sync_state_with_parent(bin);
  Input in;
  in.track = track;
  in.bin = bin;
  in.mixerPad = mixPad;
  in.consumer = feedAppSrc(track, src);
  gst_object_unref(src);
  std::lock_guard lock(mutex_);
  uint64_t handle = next_++;
  inputs_[handle] = in;
  return handle;
}

// An unknown or already removed handle does nothing. The consumer goes first so nothing is pushed
// while the bin is stopped, unlinked, its mixer pad released and the bin removed from the
// pipeline.
void AudioOutput::remove(uint64_t handle) {
  Input in;
  {
    std::lock_guard lock(mutex_);
    auto it = inputs_.find(handle);
    if (it == inputs_.end()) return;
    in = it->second;
    inputs_.erase(it);
  }
  if (auto t = in.track.lock()) t->removeConsumer(in.consumer);
  gst_element_set_state(in.bin, GST_STATE_NULL);
  GstPad* out = gst_element_get_static_pad(in.bin, "src");
  gst_pad_unlink(out, in.mixerPad);
  gst_object_unref(out);
  gst_element_release_request_pad(mixer_, in.mixerPad);
  gst_object_unref(in.mixerPad);
  gst_bin_remove(GST_BIN(pipeline_), in.bin);
}

} // namespace detail

// ---- MediaTrack / MediaStream ----

MediaTrack::MediaTrack(std::shared_ptr<detail::TrackCore> core) : core_(std::move(core)) {}
// The owner's last handle releases the device here, on the owner's thread;
// the core may live a little longer inside a streaming callback.
MediaTrack::~MediaTrack() {
  core_->stop();
}
const std::string& MediaTrack::id() const {
  return core_->id;
}
MediaKind MediaTrack::kind() const {
  return core_->kind;
}
const std::string& MediaTrack::label() const {
  return core_->label;
}
// Read by deliver on each buffer, so it takes effect from the next one.
void MediaTrack::setEnabled(bool enabled) {
  core_->enabled = enabled;
}
bool MediaTrack::enabled() const {
  return core_->enabled;
}
void MediaTrack::stop() {
  core_->stop();
}
bool MediaTrack::ended() const {
  return core_->ended;
}
double MediaTrack::audioLevel() const {
  return core_->level;
}
std::uint64_t MediaTrack::buffersDelivered() const {
  return core_->buffers;
}

// An empty id becomes a generated "stream-" id.
MediaStream::MediaStream(std::string id) : id_(id.empty() ? detail::newId("stream") : std::move(id)) {}
// Duplicates are not checked; a track added twice is listed twice.
void MediaStream::addTrack(TrackPtr track) {
  tracks_.push_back(std::move(track));
}
std::vector<TrackPtr> MediaStream::audioTracks() const {
  std::vector<TrackPtr> out;
  for (auto& t : tracks_)
    if (t->kind() == MediaKind::Audio) out.push_back(t);
  return out;
}
std::vector<TrackPtr> MediaStream::videoTracks() const {
  std::vector<TrackPtr> out;
  for (auto& t : tracks_)
    if (t->kind() == MediaKind::Video) out.push_back(t);
  return out;
}
// Tracks stay in the stream after stopping; they only report ended.
void MediaStream::stopAll() {
  for (auto& t : tracks_)
    t->stop();
}

// ---- VideoRenderer ----

struct VideoRenderer::Impl : std::enable_shared_from_this<VideoRenderer::Impl> {
  Executor executor;
  FrameCallback onFrame;
  std::mutex mutex;
  // The Impl's own handle to the source track; consumer is its id on that track's core, or 0 for
  // none.
  TrackPtr source;
  uint64_t consumer = 0;
  // The newest frame not yet handed over; posted tells whether an executor task is pending to take
  // it.
  std::optional<VideoFrame> latest;
  bool posted = false;
  // Cleared by the destructor so tasks still queued skip onFrame.
  bool alive = true;
  std::atomic<std::uint64_t> delivered{0};

  // Copies the three I420 planes into a tightly packed buffer without stride padding. For 641x481,
  // the chroma planes are 321x241, so the size is 308321 + 2 x 77361 = 463043 bytes. Samples whose
  // caps cannot be read or whose buffer cannot be mapped are skipped.
  void receive(GstSample* sample) {
    GstVideoInfo info;
    if (!gst_video_info_from_caps(&info, gst_sample_get_caps(sample))) return;
    GstVideoFrame vf;
    if (!gst_video_frame_map(&vf, &info, gst_sample_get_buffer(sample), GST_MAP_READ)) return;
    VideoFrame frame;
    frame.width = GST_VIDEO_INFO_WIDTH(&info);
    frame.height = GST_VIDEO_INFO_HEIGHT(&info);
    frame.timestampNs = GstClockTime(GST_BUFFER_PTS(gst_sample_get_buffer(sample)));
    int cw = (frame.width + 1) / 2, ch = (frame.height + 1) / 2;
    frame.i420.resize(size_t(frame.width) * frame.height + 2 * size_t(cw) * ch);
    uint8_t* dst = frame.i420.data();
    for (int plane = 0; plane < 3; ++plane) {
      int w = plane ? cw : frame.width, h = plane ? ch : frame.height;
      auto* src = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&vf, plane));
      int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&vf, plane);
      for (int row = 0; row < h; ++row, dst += w)
        std::memcpy(dst, src + size_t(row) * stride, w);
    }
    gst_video_frame_unmap(&vf);
    bool post = false;
    {
      std::lock_guard lock(mutex);
      latest = std::move(frame);
      // Only one task is queued at a time; frames arriving meanwhile overwrite latest, which gives
      // the coalescing the class promises.
      if (!posted) posted = post = true;
    }
    if (post) {
      auto self = shared_from_this();
      // The task holds a strong reference so the Impl outlives the renderer until it runs. posted
      // is cleared before the alive check, so a frame arriving during onFrame posts a fresh task.
      executor([self] {
        std::optional<VideoFrame> f;
        {
          std::lock_guard lock(self->mutex);
          self->posted = false;
          if (!self->alive) return;
          f.swap(self->latest);
        }
        if (f) {
          self->delivered++;
          self->onFrame(*f);
        }
      });
    }
  }
};

VideoRenderer::VideoRenderer(Executor executor, FrameCallback onFrame) : impl_(std::make_shared<Impl>()) {
  initialize();
  impl_->executor = std::move(executor);
  impl_->onFrame = std::move(onFrame);
}

// Removing the consumer first waits out any delivery in progress; clearing alive then stops queued
// tasks from calling onFrame.
VideoRenderer::~VideoRenderer() {
  setSource(nullptr);
  std::lock_guard lock(impl_->mutex);
  impl_->alive = false;
}

// An audio track is kept as the source but never subscribed, so no frames arrive and consumer
// stays 0.
void VideoRenderer::setSource(TrackPtr track) {
  if (impl_->source) impl_->source->core()->removeConsumer(impl_->consumer);
  impl_->source = std::move(track);
  impl_->consumer = 0;
  if (impl_->source && impl_->source->kind() == MediaKind::Video) {
    std::weak_ptr<Impl> weak = impl_;
    impl_->consumer = impl_->source->core()->addConsumer([weak](GstSample* s) {
      if (auto self = weak.lock()) self->receive(s);
    });
  }
}

TrackPtr VideoRenderer::source() const {
  return impl_->source;
}
std::uint64_t VideoRenderer::framesDelivered() const {
  return impl_->delivered;
}

} // namespace hollowmere::media

#if defined(__SANITIZE_ADDRESS__)
// GLib and GStreamer keep one-time allocations (the type system, the plugin
// registry, their thread pools) until the process ends; they are not ours to
// free. Every sanitized program that runs media links this file, so its leak
// check leaves them out without each test naming a suppressions file.
extern "C" const char* __lsan_default_suppressions() {
  // Each line is a LeakSanitizer "leak:" pattern matching one library.
  return "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgstreamer-1.0.so\n";
}
#endif
