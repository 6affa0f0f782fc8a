// The capture recorder. The muxer pads are requested per m-line before the
// remote description is applied: requested later, inside pad-added, the
// muxer refuses them. webrtcbin's internal sinks never post EOS on the
// pipeline, so the end of the file is seen with a probe on the file sink.
#include "hollowmere/media/recorder.h"

#include "webrtc_util.h"

#include <chrono>
#include <climits>
#include <condition_variable>
#include <thread>

namespace hollowmere::media {

using namespace detail;

namespace {

// Wall-clock time, used for startedAt. steadyMs below measures inactivity, because the steady
// clock does not jump when the system time is changed.
std::int64_t wallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Recurses into every element inside webrtcbin and sets buffer-mode 0 on each rtpbin.
// g_value_reset releases the reference to each element that the iterator handed out.
void setJitterBufferModeNone(GstElement* webrtc) {
  // The default "slave" mode squeezes timestamps: the file would come out
  // shorter than the call.
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(webrtc));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* e = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* f = gst_element_get_factory(e);
    if (f && std::string(GST_OBJECT_NAME(f)) == "rtpbin") g_object_set(e, "buffer-mode", 0, nullptr);
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
}

} // namespace

// Shared by the caller, webrtcbin's signal threads, the streaming-thread probes and the watchdog.
// The fields from gathering to stopRan are read and written under mutex, while stopping,
// lastMediaMs and inactivityLimitMs are atomics so the buffer probe can read them without locking.
struct Recorder::Impl : std::enable_shared_from_this<Recorder::Impl> {
  PeerConfiguration config;
  std::string path;
  Executor executor;
  Callbacks callbacks;
  GstElement* pipeline = nullptr;
  // Drained by the watchdog: a sync handler that drops the messages keeps
  // references to the pipeline, and with them all of webrtcbin, for ever.
  GstBus* bus = nullptr;
  GstElement* webrtc = nullptr;
  GstElement* mux = nullptr;
  GstElement* file = nullptr;

  // One per audio or video m-line of the offer. linked becomes true once a webrtcbin pad has been
  // attached, so each branch takes at most one pad.
  struct Branch {
    MediaKind kind;
    GstElement* bin = nullptr;
    bool linked = false;
  };
  std::vector<Branch> branches;

  mutable std::mutex mutex;
  std::condition_variable cv;
  IceGatheringState gathering = IceGatheringState::New;
  ConnectionState connection = ConnectionState::New;
  std::optional<std::int64_t> startedAt;
  // Set by finalise. From then on the buffer probes drop incoming media.
  std::atomic<bool> stopping{false};
  std::atomic<std::int64_t> lastMediaMs{0}; // steady clock
  std::atomic<std::int64_t> inactivityLimitMs{10000};
  std::thread watchdog;
  bool watchdogStop = false;
  bool connectionFailed = false; // seen on a webrtcbin thread; finalised by the watchdog
  bool fileStarted = false;
  bool eos = false;
  bool finished = false;
  bool stopRan = false;
  // Held for the whole of an answer: finalising waits for it, so the branches
  // are never torn down while they are being built.
  std::mutex answerMutex;

  // Unlike the player's post, there is no generation check: a task runs whenever the Impl is still
  // alive.
  void post(std::function<void(Impl&)> task) {
    std::weak_ptr<Impl> weak = weak_from_this();
    executor([weak, task = std::move(task)] {
      if (auto self = weak.lock()) task(*self);
    });
  }

  // index counts per kind, so an offer with audio, video, audio requests audio_0, video_0, audio_1
  // from the muxer. On a failed request or link, the references are released and MediaError is
  // thrown.
  void addBranch(MediaKind kind, int index) {
    std::string description =
        kind == MediaKind::Audio
            ? "queue max-size-time=0 max-size-buffers=0 max-size-bytes=0 ! rtpopusdepay ! opusparse"
            : "queue max-size-time=0 max-size-buffers=0 max-size-bytes=0 ! rtpvp8depay request-keyframe=true "
              "wait-for-keyframe=true";
    GstElement* bin = parseBin(description, true);
    gst_bin_add(GST_BIN(pipeline), bin);
    GstPad* muxPad = gst_element_request_pad_simple(
        mux, (std::string(kind == MediaKind::Audio ? "audio_" : "video_") + std::to_string(index)).c_str());
    GstPad* src = gst_element_get_static_pad(bin, "src");
    if (!muxPad || gst_pad_link(src, muxPad) != GST_PAD_LINK_OK) {
      gst_object_unref(src);
      if (muxPad) gst_object_unref(muxPad);
      throw MediaError(ErrorKind::Internal, "The recording file cannot take this stream.");
    }
    gst_object_unref(src);
    gst_object_unref(muxPad);
    GstPad* sink = gst_element_get_static_pad(bin, "sink");
    gst_pad_add_probe(
        sink, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
          auto* self = static_cast<Impl*>(data);
          // Once finalising has started, buffers are dropped here so no new media follows the EOS
          // sent to each branch.
          if (self->stopping) return GST_PAD_PROBE_DROP;
          // Activity is recorded before the timestamp check, so even buffers without a PTS keep
          // the inactivity watchdog quiet.
          self->lastMediaMs = steadyMs();
          GstClockTime pts = GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info));
          if (!GST_CLOCK_TIME_IS_VALID(pts)) return GST_PAD_PROBE_OK;
          std::lock_guard lock(self->mutex);
          self->noteMedia(std::int64_t(pts / GST_MSECOND));
          return GST_PAD_PROBE_OK;
        },
        this, nullptr);
    gst_object_unref(sink);
    gst_element_sync_state_with_parent(bin);
    branches.push_back({kind, bin, false});
  }

  // The kind comes from encoding-name: VP8 is video and anything else is audio, but only VP8 and
  // OPUS count as known. A known pad goes to the first unlinked branch of its kind. If the pad has
  // no current caps yet, the caps query is used instead.
  void onPadAdded(GstPad* pad) {
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (!caps) caps = gst_pad_query_caps(pad, nullptr);
    const char* enc = gst_structure_get_string(gst_caps_get_structure(caps, 0), "encoding-name");
    MediaKind kind = enc && std::string(enc) == "VP8" ? MediaKind::Video : MediaKind::Audio;
    bool known = enc && (std::string(enc) == "VP8" || std::string(enc) == "OPUS");
    gst_caps_unref(caps);
    std::lock_guard lock(mutex);
    for (auto& b : branches) {
      if (!known || b.kind != kind || b.linked) continue;
      GstPad* sink = gst_element_get_static_pad(b.bin, "sink");
      gst_pad_link(pad, sink);
      gst_object_unref(sink);
      b.linked = true;
      return;
    }
    // A stream the offer did not announce: drain it.
    GstElement* drain = makeElement("fakesink");
    g_object_set(drain, "async", FALSE, "sync", FALSE, nullptr);
    gst_bin_add(GST_BIN(pipeline), drain);
    GstPad* sink = gst_element_get_static_pad(drain, "sink");
    gst_pad_link(pad, sink);
    gst_object_unref(sink);
    gst_element_sync_state_with_parent(drain);
  }

  // Returns an error text, empty when the file was closed properly. The
  // pipeline is always released, also when no offer was ever answered: its
  // webrtcbin holds threads and sockets until then.
  std::string finalise() {
    {
      // stopRan makes the teardown run once; a second call returns an empty error. Setting
      // stopping and notifying wakes the gathering wait in answer and the watchdog.
      std::lock_guard lock(mutex);
      if (stopRan) return {};
      stopRan = true;
      stopping = true;
      cv.notify_all();
    }
    // If answer is running, this blocks until it returns.
    std::lock_guard answering(answerMutex);
    std::string error;
    bool started;
    {
      std::lock_guard lock(mutex);
      started = fileStarted;
    }
    // EOS goes to every branch only when the file sink was started. The wait ends when the
    // file-sink probe sets eos, or after 5 seconds with an error text.
    if (pipeline && started && !branches.empty()) {
      for (auto& b : branches) {
        GstPad* sink = gst_element_get_static_pad(b.bin, "sink");
        gst_pad_send_event(sink, gst_event_new_eos());
        gst_object_unref(sink);
      }
      std::unique_lock lock(mutex);
      if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return eos; }))
        error = "The recording did not end cleanly; the file may be incomplete.";
    }
    // Runs on every path, including when no answer ever started the file.
    stopPipeline(pipeline);
    std::lock_guard lock(mutex);
    finished = true;
    return error;
  }

  // Media captured before the connection came up arrives in a burst, stamped
  // with its capture times, so the file begins before the first packet
  // arrived. No packet arrives before it was sent: the smallest "arrival
  // minus media time" over all packets is when media time zero happened.
  std::int64_t wallMinusPts = INT64_MAX;
  std::int64_t firstPts = INT64_MAX;
  // Called with mutex held. Example: PTS 0 arrives at wall time 1000 and PTS 20 at 1010 within a
  // burst. wallMinusPts becomes min(1000, 990) = 990 and firstPts becomes 0, so startedAt = 990.
  void noteMedia(std::int64_t ptsMs) {
    wallMinusPts = std::min(wallMinusPts, wallClockMs() - ptsMs);
    firstPts = std::min(firstPts, ptsMs);
    startedAt = wallMinusPts + firstPts;
  }

  // Also finalises after a failed connection: never from webrtcbin's own
  // thread, and on a thread the recorder joins.
  void watch() {
    // Wakes at least every 250 ms and drains the bus each round. It ends when the destructor or a
    // finalise stops it, or after finalising itself following a failed connection or inactivity.
    std::unique_lock lock(mutex);
    while (!watchdogStop && !stopRan) {
      cv.wait_for(lock, std::chrono::milliseconds(250));
      drainBus();
      if (watchdogStop || stopRan) continue;
      if (connectionFailed) {
        lock.unlock();
        finishAndReport();
        return;
      }
      if (connection != ConnectionState::Connected || !startedAt) continue;
      // Inactivity is judged only once connected and some media has been timestamped. With the
      // default limit, media last seen 10 000 ms ago or more ends the recording.
      if (steadyMs() - lastMediaMs < inactivityLimitMs) continue;
      // The connection is marked Failed under the lock before the callback is posted, and finalise
      // runs without the lock because it takes mutex itself.
      connection = ConnectionState::Failed;
      lock.unlock();
      post([](Impl& r) {
        if (r.callbacks.onConnectionState) r.callbacks.onConnectionState(ConnectionState::Failed);
      });
      finishAndReport();
      return;
    }
  }

  // gst_bus_pop does not wait; each queued message is released.
  void drainBus() {
    while (GstMessage* message = gst_bus_pop(bus))
      gst_message_unref(message);
  }

  // Whatever the error text, including an empty one for a clean file, it reaches onFinished
  // through the executor.
  void finishAndReport() {
    std::string error = finalise();
    post([error](Impl& self) {
      if (self.callbacks.onFinished) self.callbacks.onFinished(error);
    });
  }
};

// Builds webrtcbin, webmmux and filesink, with mux linked to the file. The depayload branches are
// added later by answer. The pipeline is started and the watchdog thread is launched last.
Recorder::Recorder(PeerConfiguration config, std::string outputPath, Executor executor, Callbacks callbacks)
    : impl_(std::make_shared<Impl>()) {
  initialize();
  impl_->config = std::move(config);
  impl_->path = std::move(outputPath);
  impl_->executor = std::move(executor);
  impl_->callbacks = std::move(callbacks);
  impl_->pipeline = gst_pipeline_new(nullptr);
  impl_->bus = gst_element_get_bus(impl_->pipeline);
  impl_->webrtc = makeElement("webrtcbin", "webrtc");
  g_object_set(impl_->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  setJitterBufferModeNone(impl_->webrtc);
  impl_->mux = makeElement("webmmux", "mux");
  GstElement* sink = makeElement("filesink", "file");
  // async FALSE keeps the file sink from holding up the pipeline's state change while it waits to
  // preroll.
  g_object_set(sink, "location", impl_->path.c_str(), "async", FALSE, nullptr);
  // Written through as it arrives: when the recording is never closed properly
  // (the worker killed or hung), the file holds everything up to that moment.
  gst_util_set_object_arg(G_OBJECT(sink), "buffer-mode", "unbuffered");
  // The file is created only once an offer was answered.
  gst_element_set_locked_state(sink, TRUE);
  impl_->file = sink;
  gst_bin_add_many(GST_BIN(impl_->pipeline), impl_->webrtc, impl_->mux, sink, nullptr);
  gst_element_link(impl_->mux, sink);
  configureIce(impl_->webrtc, impl_->config);

  GstPad* filePad = gst_element_get_static_pad(sink, "sink");
  // Sets eos when the end-of-stream event reaches the file sink; finalise waits on this.
  gst_pad_add_probe(
      filePad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
      [](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
        if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_EOS) {
          auto* self = static_cast<Impl*>(data);
          std::lock_guard lock(self->mutex);
          self->eos = true;
          self->cv.notify_all();
        }
        return GST_PAD_PROBE_OK;
      },
      impl_.get(), nullptr);
  gst_object_unref(filePad);

  // Each signal connection owns its own heap weak_ptr, and this deletes it when that connection is
  // destroyed.
  auto destroy = [](gpointer p, GClosure*) { delete static_cast<std::weak_ptr<Impl>*>(p); };
  g_signal_connect_data(impl_->webrtc, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer data) {
                          if (auto self = static_cast<std::weak_ptr<Impl>*>(data)->lock()) self->onPadAdded(pad);
                        }),
                        new std::weak_ptr<Impl>(impl_), destroy, GConnectFlags(0));
  g_signal_connect_data(impl_->webrtc, "notify::ice-gathering-state",
                        G_CALLBACK(+[](GstElement* webrtc, GParamSpec*, gpointer data) {
                          auto self = static_cast<std::weak_ptr<Impl>*>(data)->lock();
                          if (!self) return;
                          GstWebRTCICEGatheringState s;
                          g_object_get(webrtc, "ice-gathering-state", &s, nullptr);
                          std::lock_guard lock(self->mutex);
                          self->gathering = mapGatheringState(s);
                          self->cv.notify_all();
                        }),
                        new std::weak_ptr<Impl>(impl_), destroy, GConnectFlags(0));
  g_signal_connect_data(impl_->webrtc, "notify::connection-state",
                        G_CALLBACK(+[](GstElement* webrtc, GParamSpec*, gpointer data) {
                          auto self = static_cast<std::weak_ptr<Impl>*>(data)->lock();
                          if (!self) return;
                          GstWebRTCPeerConnectionState s;
                          g_object_get(webrtc, "connection-state", &s, nullptr);
                          ConnectionState state = mapConnectionState(s);
                          {
                            std::lock_guard lock(self->mutex);
                            // Repeated notifications of the same state are ignored. A failure is
                            // only flagged here, and the watchdog does the finalising.
                            if (state == self->connection) return;
                            self->connection = state;
                            if (state == ConnectionState::Failed) {
                              self->connectionFailed = true;
                              self->cv.notify_all();
                            }
                          }
                          self->post([state](Impl& r) {
                            if (r.callbacks.onConnectionState) r.callbacks.onConnectionState(state);
                          });
                        }),
                        new std::weak_ptr<Impl>(impl_), destroy, GConnectFlags(0));

  // If the pipeline fails to start, it is stopped and the bus is drained and released before
  // throwing. The watchdog has not been started yet.
  if (gst_element_set_state(impl_->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    stopPipeline(impl_->pipeline);
    impl_->drainBus();
    gst_object_unref(impl_->bus);
    throw MediaError(ErrorKind::Internal, "The recorder could not start.");
  }
  // The thread gets a raw pointer; the destructor joins it before impl_ is released.
  impl_->watchdog = std::thread([impl = impl_.get()] { impl->watch(); });
}

// finalise does nothing if it has already run. The watchdog is then stopped and joined, and the
// remaining messages are drained before the bus reference is dropped.
Recorder::~Recorder() {
  impl_->finalise();
  {
    std::lock_guard lock(impl_->mutex);
    impl_->watchdogStop = true;
    impl_->cv.notify_all();
  }
  if (impl_->watchdog.joinable()) impl_->watchdog.join();
  impl_->drainBus();
  gst_object_unref(impl_->bus);
}

// Read by the watchdog on its next check, at most about 250 ms later.
void Recorder::setInactivityLimit(std::chrono::milliseconds limit) {
  impl_->inactivityLimitMs = limit.count();
}

// Only one answer is accepted per recorder. Branches are created for each m-line, the file sink is
// unlocked, and then the remote description is set, the answer is created and set locally, and ICE
// gathering is awaited. The finished local description is read back and rewritten for
// HOLLOWMERE_PUBLIC_ADDRESS.
std::string Recorder::answer(const std::string& offerSdp, std::chrono::milliseconds gatherLimit) {
  std::lock_guard answering(impl_->answerMutex);
  SessionDescription offer{SdpType::Offer, offerSdp};
  GstWebRTCSessionDescription* d = toGst(offer);
  {
    std::lock_guard lock(impl_->mutex);
    // A recorder that already has branches, or that has already been finalised, refuses a new
    // offer.
    if (impl_->stopRan || !impl_->branches.empty()) {
      gst_webrtc_session_description_free(d);
      throw MediaError(ErrorKind::InvalidState, "This recorder has already answered.");
    }
  }
  int audio = 0, video = 0;
  try {
    for (guint i = 0; i < gst_sdp_message_medias_len(d->sdp); ++i) {
      std::string media = gst_sdp_media_get_media(gst_sdp_message_get_media(d->sdp, i));
      // Other m-lines, such as application, get no transceiver and no branch.
      if (media != "audio" && media != "video") continue;
      MediaKind kind = media == "audio" ? MediaKind::Audio : MediaKind::Video;
      GstCaps* caps = gst_caps_from_string(kind == MediaKind::Audio ? kOpusRtpCaps : kVp8RtpCaps);
      GstWebRTCRTPTransceiver* t = nullptr;
      g_signal_emit_by_name(impl_->webrtc, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps, &t);
      gst_caps_unref(caps);
      if (t) gst_object_unref(t);
      // The post-increment passes the current count as the index, then advances it for the next
      // m-line of that kind.
      impl_->addBranch(kind, kind == MediaKind::Audio ? audio++ : video++);
    }
    if (audio + video == 0) throw MediaError(ErrorKind::InvalidArgument, "The offer carries no audio or video.");
    // fileStarted is recorded under the lock before syncing, so a finalise after this point sends
    // EOS through the branches.
    gst_element_set_locked_state(impl_->file, FALSE);
    {
      std::lock_guard lock(impl_->mutex);
      impl_->fileStarted = true;
    }
    if (!gst_element_sync_state_with_parent(impl_->file))
      throw MediaError(ErrorKind::DeviceFailure, "The recording file cannot be written: " + impl_->path);
    GstStructure* reply =
        runPromise([&](GstPromise* p) { g_signal_emit_by_name(impl_->webrtc, "set-remote-description", d, p); },
                   "Setting the capture offer");
    if (reply) gst_structure_free(reply);
  } catch (...) {
    gst_webrtc_session_description_free(d);
    throw;
  }
  gst_webrtc_session_description_free(d);

  GstStructure* reply = runPromise(
      [&](GstPromise* p) { g_signal_emit_by_name(impl_->webrtc, "create-answer", nullptr, p); }, "Creating the answer");
  GstWebRTCSessionDescription* answer = nullptr;
  if (reply) gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
  if (reply) gst_structure_free(reply);
  if (!answer) throw MediaError(ErrorKind::InvalidState, "Creating the answer failed.");
  reply = runPromise([&](GstPromise* p) { g_signal_emit_by_name(impl_->webrtc, "set-local-description", answer, p); },
                     "Setting the answer");
  gst_webrtc_session_description_free(answer);
  if (reply) gst_structure_free(reply);

  {
    // A slow or unreachable STUN server must not hold the answer forever:
    // what has been gathered by then goes out.
    std::unique_lock lock(impl_->mutex);
    // Returns when gathering completes, when finalising starts, or after gatherLimit. On timeout,
    // the local description carries only the candidates gathered so far.
    impl_->cv.wait_for(lock, gatherLimit,
                       [&] { return impl_->gathering == IceGatheringState::Complete || impl_->stopping; });
    if (impl_->stopping) throw MediaError(ErrorKind::InvalidState, "The recording was stopped while answering.");
  }
  GstWebRTCSessionDescription* local = nullptr;
  g_object_get(impl_->webrtc, "local-description", &local, nullptr);
  if (!local) throw MediaError(ErrorKind::InvalidState, "The answer was lost.");
  std::string sdp = fromGst(local).sdp;
  gst_webrtc_session_description_free(local);
  // With the variable unset or empty, withPublicAddress returns the SDP unchanged.
  return withPublicAddress(sdp, envOr("HOLLOWMERE_PUBLIC_ADDRESS", ""));
}

// Empty until the probe has seen a buffer with a valid PTS.
std::optional<std::int64_t> Recorder::startedAtMs() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->startedAt;
}

ConnectionState Recorder::connectionState() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connection;
}

// Returns at once if finalise has already run. Otherwise it finalises on the caller's thread and
// reports through onFinished.
void Recorder::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopRan) return;
  }
  impl_->finishAndReport();
}

// Becomes true only after finalise has stopped the pipeline.
bool Recorder::finished() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->finished;
}

const std::string& Recorder::outputPath() const {
  return impl_->path;
}

} // namespace hollowmere::media
