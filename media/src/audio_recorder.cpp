/*
 * Records the microphone, or a test tone under fake media, and hands 16 kHz mono 16-bit PCM chunks
 * and error texts to the owner's executor. A GStreamer pipeline ends in an appsink whose
 * streaming-thread callback copies each buffer and posts it through Impl::post. Its bus handler
 * posts errors the same way. Echo cancellation needs the process-wide AudioOutput, which is held
 * while recording. start builds, starts and keeps one pipeline; stop tears it down, and queued
 * tasks from that run are then discarded.
 */
#include "hollowmere/media/audio_recorder.h"

#include "internal.h"

namespace hollowmere::media {

using namespace detail;

// Lives on the heap and is shared so streaming callbacks can hold weak references and do nothing
// once the recorder is gone.
struct AudioRecorder::Impl : std::enable_shared_from_this<AudioRecorder::Impl> {
  Executor executor;
  Callbacks callbacks;
  GstElement* pipeline = nullptr;
  std::shared_ptr<AudioOutput> output;
  // running gates posted tasks; started is set only after startPipeline returns, and the bus
  // handler drops messages only from then on.
  std::atomic<bool> running{false};
  std::atomic<bool> started{false};
  std::atomic<std::uint64_t> generation{0};

  // The task runs only if the recorder still exists, is running and has not been restarted since
  // the post, so stop() discards everything still queued.
  void post(std::function<void(Impl&)> task) {
    std::weak_ptr<Impl> weak = weak_from_this();
    std::uint64_t gen = generation;
    executor([weak, gen, task = std::move(task)] {
      auto self = weak.lock();
      // Chunks and errors of an earlier start are stale.
      if (self && self->running && self->generation == gen) task(*self);
    });
  }
};

AudioRecorder::AudioRecorder(Executor executor, Callbacks callbacks) : impl_(std::make_shared<Impl>()) {
  initialize();
  impl_->executor = std::move(executor);
  impl_->callbacks = std::move(callbacks);
}

AudioRecorder::~AudioRecorder() {
  stop();
}

bool AudioRecorder::hasPermission() {
  return true;
}

// Does nothing if already recording. The loop makes at most two attempts: first with echo
// cancellation, then without it if the speaker's echo probe was refused.
void AudioRecorder::start() {
  if (impl_->running) return;
  for (bool echoCancel : {true, false}) {
    std::string source;
    GstElement* device = nullptr;
    if (fakeMediaEnabled()) {
      std::string mode = envOr("HOLLOWMERE_FAKE_MEDIA", "");
      if (mode == "no-microphone" || mode == "none") throw MediaError(ErrorKind::NotFound, "No microphone was found.");
      source = "audiotestsrc is-live=true wave=sine freq=440 volume=0.3 samplesperbuffer=480 ! ";
    } else {
      // Takes the first audio source the monitor lists; with none, the attempt throws NotFound.
      GstDeviceMonitor* monitor = gst_device_monitor_new();
      gst_device_monitor_add_filter(monitor, "Audio/Source", nullptr);
      GList* list = gst_device_monitor_get_devices(monitor);
      if (list) device = gst_device_create_element(GST_DEVICE(list->data), nullptr);
      g_list_free_full(list, gst_object_unref);
      gst_object_unref(monitor);
      if (!device) throw MediaError(ErrorKind::NotFound, "No microphone was found.");
    }
    // The echo canceller needs the speaker's probe running before it starts;
    // without a speaker there is no echo to cancel.
    impl_->output.reset();
    if (echoCancel) {
      try {
        impl_->output = AudioOutput::acquire();
      } catch (const MediaError&) {
        impl_->output.reset();
      }
    }
    // Converts to the track caps for the DSP, then to 16 kHz mono S16LE. A 480-sample test buffer
    // is 10 ms at 48 kHz, so it ends up as about 160 samples, or 320 bytes.
    std::string chain = std::string("audioconvert ! audioresample ! capsfilter caps=") + kTrackAudioCaps +
                        " ! webrtcdsp probe=" + AudioOutput::kEchoProbeName +
                        " echo-cancel=" + (impl_->output ? "true" : "false") +
                        " noise-suppression=true gain-control=false ! audioconvert ! audioresample ! "
                        "capsfilter caps=audio/x-raw,format=S16LE,layout=interleaved,rate=16000,channels=1 ! "
                        "appsink name=out sync=false";
    GstElement* pipeline = nullptr;
    // A device element cannot be named in a description, so the rest is parsed as a bin with ghost
    // pads and linked to it by hand.
    if (device) {
      GstElement* rest = parseBin(chain, true);
      pipeline = gst_pipeline_new(nullptr);
      gst_bin_add_many(GST_BIN(pipeline), device, rest, nullptr);
      gst_element_link(device, rest);
    } else {
      pipeline = parsePipeline(source + chain);
    }
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    GstAppSinkCallbacks cbs{};
    // Copies the mapped bytes because the sample is released before the posted task runs.
    cbs.new_sample = [](GstAppSink* appsink, gpointer data) -> GstFlowReturn {
      GstSample* sample = gst_app_sink_pull_sample(appsink);
      if (!sample) return GST_FLOW_EOS;
      auto self = static_cast<std::weak_ptr<Impl>*>(data)->lock();
      GstBuffer* b = gst_sample_get_buffer(sample);
      GstMapInfo map;
      if (self && gst_buffer_map(b, &map, GST_MAP_READ)) {
        std::vector<std::uint8_t> chunk(map.data, map.data + map.size);
        gst_buffer_unmap(b, &map);
        self->post([chunk = std::move(chunk)](Impl& r) {
          if (r.callbacks.onData) r.callbacks.onData(chunk);
        });
      }
      gst_sample_unref(sample);
      return GST_FLOW_OK;
    };
    // The heap weak_ptr is deleted by the destroy notify when the callbacks are replaced or the
    // sink is freed.
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &cbs, new std::weak_ptr<Impl>(impl_),
                               [](gpointer p) { delete static_cast<std::weak_ptr<Impl>*>(p); });
    gst_object_unref(sink);

    GstBus* bus = gst_element_get_bus(pipeline);
    gst_bus_set_sync_handler(
        bus,
        [](GstBus*, GstMessage* msg, gpointer data) -> GstBusSyncReply {
          if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
            if (auto self = static_cast<std::weak_ptr<Impl>*>(data)->lock()) {
              GError* err = nullptr;
              gst_message_parse_error(msg, &err, nullptr);
              std::string text = err ? err->message : "The microphone stopped.";
              if (err) g_error_free(err);
              self->post([text](Impl& r) {
                if (r.callbacks.onError) r.callbacks.onError(text);
              });
            }
          }
          // While starting, the starter reads the bus itself. A dropped
          // message is ours to release, or it keeps the pipeline alive.
          auto self = static_cast<std::weak_ptr<Impl>*>(data)->lock();
          if (!self || !self->started) return GST_BUS_PASS;
          gst_message_unref(msg);
          return GST_BUS_DROP;
        },
        new std::weak_ptr<Impl>(impl_), [](gpointer p) { delete static_cast<std::weak_ptr<Impl>*>(p); });
    gst_object_unref(bus);

    // Bumped before running is set, so tasks posted under the previous generation fail the check
    // in post.
    impl_->generation++;
    impl_->running = true;
    std::string failure = startPipeline(pipeline, 5000);
    if (!failure.empty()) {
      impl_->running = false;
      stopPipeline(pipeline);
      impl_->output.reset();
      // The speaker's echo probe serves one canceller at a time: a second
      // recording in the same process records without echo cancellation.
      if (echoCancel && failure.find("echo probe") != std::string::npos) continue;
      // Matching "ermission" catches both "Permission" and "permission" in the failure text.
      throw MediaError(failure.find("ermission") != std::string::npos ? ErrorKind::NotAllowed
                                                                      : ErrorKind::DeviceFailure,
                       "The microphone could not be recorded: " + failure);
    }
    impl_->pipeline = pipeline;
    impl_->started = true;
    return;
  }
}

// Safe to repeat: stopPipeline nulls the pointer, so the destructor's call after an explicit stop
// does nothing. Releasing output closes the speaker only if no one else holds it.
void AudioRecorder::stop() {
  impl_->running = false;
  impl_->started = false;
  stopPipeline(impl_->pipeline);
  impl_->output.reset();
}

bool AudioRecorder::recording() const {
  return impl_->running;
}

} // namespace hollowmere::media
