// PeerConnection over webrtcbin. Each sender is an input-selector whose
// first input is a black picture (or silence) that never stops: a video
// transceiver always has something to send, and swapping the sent track is a
// change of the selector's active pad, never a renegotiation.
#include "webrtc_util.h"

#include <gst/video/video.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <vector>

namespace hollowmere::media {

using namespace detail;

namespace {

// Applies the same scaling as the capture side, plus a three-buffer leaky queue that drops the
// oldest frames when the encoder falls behind. With 640x480 at 15 fps, every input reaches the
// selector as 640x480 I420 at 15/1.
std::string normalise(const PeerConfiguration& c) {
  return "videoconvert ! videoscale add-borders=true ! videorate skip-to-first=true ! "
         "capsfilter caps=video/x-raw,format=I420,width=" +
         std::to_string(c.videoWidth) + ",height=" + std::to_string(c.videoHeight) +
         ",framerate=" + std::to_string(c.videoFps) +
         "/1,pixel-aspect-ratio=1/1 ! queue max-size-buffers=3 leaky=downstream";
}

// Keeps the newest 200 ms when webrtcbin does not take data yet.
constexpr const char* kOutputQueue =
    "queue leaky=downstream max-size-buffers=0 max-size-bytes=0 max-size-time=200000000";

GstWebRTCRTPTransceiverDirection toGst(Direction d) {
  switch (d) {
  case Direction::SendRecv: return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV;
  case Direction::SendOnly: return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY;
  case Direction::RecvOnly: return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY;
  case Direction::Inactive: return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE;
  }
  // Reached only with a value outside the enum; every listed case returns above.
  return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV;
}

} // namespace

class Sender;

// Holds the shared state of one connection, which the owner's thread, webrtcbin's signal handlers
// and the watchdog all reach. mutex guards closed, the sender and remote-track lists, output,
// playHandles, transportState, reported and livenessFailed. connection and gathering are written
// only inside tasks run through post.
struct PeerConnection::Impl : std::enable_shared_from_this<PeerConnection::Impl> {
  PeerConfiguration config;
  Executor executor;
  Callbacks callbacks;
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  std::mutex mutex;
  bool closed = false;
  std::vector<std::shared_ptr<Sender>> senders;
  std::vector<TrackPtr> remoteTracks;
  std::shared_ptr<AudioOutput> output;
  // Handles returned by output->play for each remote audio track; close passes each back to
  // output->remove.
  std::vector<uint64_t> playHandles;
  ConnectionState connection = ConnectionState::New; // as last delivered to the owner
  IceGatheringState gathering = IceGatheringState::New;

  // Liveness: webrtcbin's own state, combined with how long the transport
  // has been silent, gives the state reported to the owner.
  std::atomic<std::int64_t> lastPacketMs{0};
  // The last state webrtcbin itself announced, before silence is taken into account.
  ConnectionState transportState = ConnectionState::New;
  // The last state evaluate decided on; compared under mutex so each change is posted once.
  ConnectionState reported = ConnectionState::New;
  // Once set, it stays set, so while the transport stays Connected the result is Failed even if
  // packets come back.
  bool livenessFailed = false;
  // Runs watch(); started at the end of the constructor and joined in close.
  std::thread watchdog;
  std::condition_variable watchCv;

  // Uses the steady clock, so changes to the wall clock neither fake silence nor fake activity.
  static std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  // Combines webrtcbin's state with packet silence, and posts to the owner only on change. Silence
  // counts only while the transport says Connected. With disconnectedAfterMs 2000 and
  // failedAfterMs 8000, 3 s without packets reports Disconnected, and a packet at 5 s brings it
  // back to Connected. Reaching 8 s reports Failed for good.
  void evaluate() {
    ConnectionState effective;
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      effective = transportState;
      if (effective == ConnectionState::Connected) {
        auto silent = nowMs() - lastPacketMs;
        if (livenessFailed || silent >= config.failedAfterMs) {
          livenessFailed = true;
          effective = ConnectionState::Failed;
        } else if (silent >= config.disconnectedAfterMs) {
          effective = ConnectionState::Disconnected;
        }
      }
      // An unchanged result posts nothing, so the 250 ms watchdog ticks cost the owner no
      // callbacks.
      if (effective == reported) return;
      reported = effective;
    }
    // connection is updated in the same owner-thread task that calls onConnectionState, just
    // before it.
    post([effective](Impl& pc) {
      pc.connection = effective;
      if (pc.callbacks.onConnectionState) pc.callbacks.onConnectionState(effective);
    });
  }

  // Wakes every 250 ms, or at once when close notifies watchCv. The lock is dropped around
  // evaluate because evaluate takes the same non-recursive mutex.
  void watch() {
    std::unique_lock lock(mutex);
    while (!closed) {
      watchCv.wait_for(lock, std::chrono::milliseconds(250));
      if (closed) break;
      lock.unlock();
      evaluate();
      lock.lock();
    }
  }

  // Runs `task` on the owner's thread unless the connection closed meanwhile.
  void post(std::function<void(Impl&)> task) {
    // A weak reference, so a queued task does nothing once Impl is destroyed; closed is checked
    // when the task runs, not when it is queued.
    std::weak_ptr<Impl> weak = weak_from_this();
    executor([weak, task = std::move(task)] {
      auto self = weak.lock();
      if (!self) return;
      {
        std::lock_guard lock(self->mutex);
        if (self->closed) return;
      }
      task(*self);
    });
  }

  void onPadAdded(GstPad* pad);
  void awaitSenderCaps();
  std::vector<GstWebRTCRTPTransceiver*> transceivers();
  void applyOfferOptions(const OfferOptions& options);
};

// One sending transceiver: a bin ending in a payloader that feeds one webrtcbin sink pad. Its
// input-selector chooses between the blank source and at most one track branch at a time.
class Sender : public RtpSender {
public:
  Sender(PeerConnection::Impl& pc, MediaKind kind) : kind_(kind), pipeline_(pc.pipeline), config_(pc.config) {
    // The leaky queue in front of webrtcbin keeps its pre-negotiation block
    // from reaching back to the inputs, so a track can be swapped or removed
    // at any time.
    std::string description;
    if (kind == MediaKind::Video) {
      // Bits per second are pixels per second divided by 14, clamped to 150000–2500000. For
      // example, 640x480 at 15 fps gives 4608000/14 = 329142, while 1920x1080 at 30 gives about
      // 4.4 million and is clamped to 2500000.
      int bitrate = std::clamp(config_.videoWidth * config_.videoHeight * config_.videoFps / 14, 150000, 2500000);
      description = "input-selector name=sel sync-streams=false ! vp8enc name=enc deadline=1 cpu-used=8 "
                    "lag-in-frames=0 end-usage=cbr error-resilient=partitions keyframe-max-dist=150 target-bitrate=" +
                    std::to_string(bitrate) +
                    " ! rtpvp8pay pt=96 mtu=1200 picture-id-mode=15-bit ! capsfilter caps=\"" + kVp8RtpCaps + "\" ! " +
                    kOutputQueue + " videotestsrc is-live=true pattern=black ! " + normalise(config_) + " ! sel.";
    } else {
      description =
          std::string("input-selector name=sel sync-streams=false ! audioconvert ! audioresample ! "
                      "opusenc name=enc ! rtpopuspay pt=111 ! capsfilter caps=\"") +
          kOpusRtpCaps + "\" ! " + kOutputQueue +
          " audiotestsrc is-live=true wave=silence samplesperbuffer=960 ! capsfilter caps=" + kTrackAudioCaps +
          " ! queue max-size-time=200000000 leaky=downstream ! sel.";
    }
    bin_ = parseBin(description, true);
    selector_ = gst_bin_get_by_name(GST_BIN(bin_), "sel");
    encoder_ = gst_bin_get_by_name(GST_BIN(bin_), "enc");
    // sink_0 is the blank branch, the only input linked when the bin is parsed; it stays
    // selectable for the sender's whole life.
    blankPad_ = gst_element_get_static_pad(selector_, "sink_0");
    g_object_set(selector_, "active-pad", blankPad_, nullptr);
  }

  // Detaches first, so any track branch is released while selector_ is still referenced, then
  // drops the references taken in the constructor and in link.
  ~Sender() override {
    detach();
    if (blankPad_) gst_object_unref(blankPad_);
    if (selector_) gst_object_unref(selector_);
    if (encoder_) gst_object_unref(encoder_);
    if (transceiver_) gst_object_unref(transceiver_);
    if (sinkPad_) gst_object_unref(sinkPad_);
  }

  // webrtcbin names the stream ("a=ssrc:N msid:...") only once the caps of
  // the payloader have reached it; a description made before that lacks it.
  void waitForCaps(std::chrono::milliseconds limit) {
    // Polls every 5 ms until the payloader's caps reach webrtcbin or the limit passes. Before
    // link, sinkPad_ is null and the loop does not run. A timeout is not reported, so the
    // description is simply made without the stream name.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (sinkPad_ && !gst_pad_has_current_caps(sinkPad_) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // Links into webrtcbin; the transceiver exists from here on.
  void link(GstElement* webrtc, Direction direction, const std::string& streamId) {
    // From here bin_ belongs to the pipeline, which the constructor already set playing.
    gst_bin_add(GST_BIN(pipeline_), bin_);
    // Requested with its caps, the transceiver knows its kind before the first
    // buffer reaches it: an offer may be applied right after this call.
    GstCaps* padCaps = gst_caps_from_string(kind_ == MediaKind::Video ? kVp8RtpCaps : kOpusRtpCaps);
    GstPad* sinkPad = gst_element_request_pad(
        webrtc, gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(webrtc), "sink_%u"), nullptr, padCaps);
    gst_caps_unref(padCaps);
    // Set only when the pad class has an msid property; otherwise the stream id is silently not
    // used.
    if (!streamId.empty() && g_object_class_find_property(G_OBJECT_GET_CLASS(sinkPad), "msid"))
      g_object_set(sinkPad, "msid", streamId.c_str(), nullptr);
    GstPad* src = gst_element_get_static_pad(bin_, "src");
    gst_pad_link(src, sinkPad);
    gst_object_unref(src);
    // g_object_get hands back a new reference, released in the destructor; sinkPad_ keeps the
    // reference from the pad request.
    g_object_get(sinkPad, "transceiver", &transceiver_, nullptr);
    sinkPad_ = sinkPad;
    if (transceiver_) {
      GstCaps* caps = gst_caps_from_string(kind_ == MediaKind::Video ? kVp8RtpCaps : kOpusRtpCaps);
      // The codec preference limits the transceiver to the one codec this bin produces, and also
      // names its kind for applyOfferOptions before any data flows.
      g_object_set(transceiver_, "direction", toGst(direction), "codec-preferences", caps, nullptr);
      gst_caps_unref(caps);
    }
    // Brings the new bin up to the pipeline's state; otherwise it would sit in NULL inside a
    // playing pipeline.
    gst_element_sync_state_with_parent(bin_);
  }

  MediaKind kind() const override { return kind_; }
  // Locked because replaceTrack may swap track_ from another thread.
  TrackPtr track() const override {
    std::lock_guard lock(mutex_);
    return track_;
  }

  void replaceTrack(TrackPtr track) override {
    // Checked before locking; a null track is always accepted and switches back to the blank
    // input.
    if (track && track->kind() != kind_)
      throw MediaError(ErrorKind::InvalidArgument, "A sender only takes a track of its own kind.");
    std::lock_guard lock(mutex_);
    // Replacing a track with itself, or null with null, changes nothing and sends no key frame.
    if (track == track_) return;
    // The old branch stays linked until the selector has moved to the new pad, so the active pad
    // never points at a released one.
    Input old = input_;
    input_ = {};
    if (track) {
      std::string description = kind_ == MediaKind::Video
                                    ? "appsrc name=src ! " + normalise(config_)
                                    : std::string("appsrc name=src ! audioconvert ! audioresample ! capsfilter caps=") +
                                          kTrackAudioCaps + " ! queue max-size-time=200000000 leaky=downstream";
      // Each track gets its own branch, an appsrc fed from the track's core and converted to the
      // sender's fixed format.
      GstElement* branch = parseBin(description, true);
      GstElement* src = gst_bin_get_by_name(GST_BIN(branch), "src");
      configureLiveAppSrc(src, nullptr);
      gst_bin_add(GST_BIN(bin_), branch);
      GstPad* selPad = gst_element_request_pad_simple(selector_, "sink_%u");
      GstPad* out = gst_element_get_static_pad(branch, "src");
      gst_pad_link(out, selPad);
      gst_object_unref(out);
      gst_element_sync_state_with_parent(branch);
      // feedAppSrc returns a consumer id, which release later hands to removeConsumer so the track
      // stops pushing into this appsrc.
      input_ = {branch, selPad, feedAppSrc(track->core(), src), track};
      gst_object_unref(src);
      g_object_set(selector_, "active-pad", selPad, nullptr);
    } else {
      g_object_set(selector_, "active-pad", blankPad_, nullptr);
    }
    track_ = std::move(track);
    // The receiver would otherwise wait for the next periodic key frame.
    forceKeyFrame();
    // Released last, after the switch and the key-frame request, while mutex_ is still held.
    release(old);
  }

  // The key frames sent while webrtcbin still held its inputs are lost; the
  // far end would wait for the next one.
  void forceKeyFrame() {
    // The event is sent upstream from the encoder's source pad, so vp8enc itself receives the
    // request; audio has no key frames to ask for.
    if (kind_ != MediaKind::Video) return;
    GstPad* encSrc = gst_element_get_static_pad(encoder_, "src");
    gst_pad_send_event(encSrc, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
    gst_object_unref(encSrc);
  }

  // Unlike replaceTrack(nullptr), it neither switches to the blank input nor forces a key frame;
  // close calls it after the pipeline has stopped.
  void detach() {
    std::lock_guard lock(mutex_);
    release(input_);
    input_ = {};
    track_.reset();
  }

private:
  // Everything one track branch holds: the bin inside bin_, the selector pad it requested, the
  // consumer id from feedAppSrc, and the track needed to call removeConsumer.
  struct Input {
    GstElement* bin = nullptr;
    GstPad* selectorPad = nullptr;
    uint64_t consumer = 0;
    TrackPtr track;
  };

  // Resets in to empty at the end, so releasing the same Input again does nothing.
  void release(Input& in) {
    if (in.track) in.track->core()->removeConsumer(in.consumer);
    if (!in.bin) return;
    // Set to NULL before unlinking, so no buffer is still passing into the selector pad about to
    // be released.
    gst_element_set_state(in.bin, GST_STATE_NULL);
    GstPad* out = gst_element_get_static_pad(in.bin, "src");
    gst_pad_unlink(out, in.selectorPad);
    gst_object_unref(out);
    gst_element_release_request_pad(selector_, in.selectorPad);
    // Drops the reference that gst_element_request_pad_simple returned in replaceTrack.
    gst_object_unref(in.selectorPad);
    // Removing the branch from bin_ drops bin_'s reference to it.
    gst_bin_remove(GST_BIN(bin_), in.bin);
    in = {};
  }

  MediaKind kind_;
  GstElement* pipeline_;
  PeerConfiguration config_;
  GstElement* bin_ = nullptr;
  GstElement* selector_ = nullptr;
  GstElement* encoder_ = nullptr;
  GstPad* blankPad_ = nullptr;
  GstWebRTCRTPTransceiver* transceiver_ = nullptr;
  GstPad* sinkPad_ = nullptr;
  mutable std::mutex mutex_;
  Input input_;
  TrackPtr track_;

public:
  // The reference stays owned by the Sender; callers must not unref it.
  GstWebRTCRTPTransceiver* transceiver() const { return transceiver_; }
};

// ---- receiving ----

void PeerConnection::Impl::onPadAdded(GstPad* pad) {
  // Only webrtcbin's outgoing pads carry received media.
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  GstCaps* caps = gst_pad_get_current_caps(pad);
  // Falls back to the pad's possible caps when none are set yet.
  if (!caps) caps = gst_pad_query_caps(pad, nullptr);
  const GstStructure* s = gst_caps_get_structure(caps, 0);
  const char* encoding = gst_structure_get_string(s, "encoding-name");
  std::string enc = encoding ? encoding : "";
  gst_caps_unref(caps);
  MediaKind kind = MediaKind::Audio;
  std::string description;
  // The encoding picks both the decode chain and the track kind. request-keyframe and
  // wait-for-keyframe make the depayloader drop video until a key frame and ask the sender for
  // one.
  if (enc == "VP8") {
    kind = MediaKind::Video;
    description = "queue ! rtpvp8depay request-keyframe=true wait-for-keyframe=true ! vp8dec ! videoconvert ! "
                  "capsfilter caps=video/x-raw,format=I420 ! appsink name=out";
  } else if (enc == "OPUS") {
    kind = MediaKind::Audio;
    description =
        std::string("queue ! rtpopusdepay ! opusdec plc=true ! audioconvert ! audioresample ! capsfilter caps=") +
        kTrackAudioCaps + " ! appsink name=out";
  } else {
    // Something we did not offer: drain it so the session keeps running.
    description = "fakesink sync=false async=false";
  }
  // Linked here, synchronously: webrtcbin drops what arrives on an unlinked pad.
  GstElement* bin = parseBin(description, true);
  gst_bin_add(GST_BIN(pipeline), bin);
  GstPad* sink = gst_element_get_static_pad(bin, "sink");
  gst_pad_link(pad, sink);
  gst_object_unref(sink);
  // A drained stream gets no track and no callback.
  if (enc != "VP8" && enc != "OPUS") {
    gst_element_sync_state_with_parent(bin);
    return;
  }
  // connectAppSink runs before the bin is brought to the pipeline's state, so the sink is wired
  // before data can flow.
  auto core = std::make_shared<TrackCore>(kind, kind == MediaKind::Video ? "Remote video" : "Remote audio");
  GstElement* appsink = gst_bin_get_by_name(GST_BIN(bin), "out");
  connectAppSink(appsink, core);
  gst_object_unref(appsink);
  gst_element_sync_state_with_parent(bin);

  auto track = std::make_shared<MediaTrack>(core);
  std::string mid;
  GstWebRTCRTPTransceiver* trans = nullptr;
  // The mid comes from the pad's transceiver and stays empty if there is none or no mid is set
  // yet.
  g_object_get(pad, "transceiver", &trans, nullptr);
  if (trans) {
    gchar* m = nullptr;
    g_object_get(trans, "mid", &m, nullptr);
    if (m) mid = m;
    g_free(m);
    gst_object_unref(trans);
  }
  {
    std::lock_guard lock(mutex);
    // After close, the track is not registered, played or announced.
    if (closed) return;
    remoteTracks.push_back(track);
  }
  // Remote audio is played only if setRemoteDescription managed to acquire the output; the handle
  // is kept so close can remove it.
  if (kind == MediaKind::Audio) {
    std::shared_ptr<AudioOutput> out;
    {
      std::lock_guard lock(mutex);
      out = output;
    }
    // Without a speaker the call goes on; the track still reports its level.
    if (out) {
      uint64_t handle = out->play(core);
      std::lock_guard lock(mutex);
      playHandles.push_back(handle);
    }
  }
  // The stream id is looked up by mid from the remote description on the owner's thread; when none
  // is found, streamIds stays empty.
  post([track, mid](Impl& self) {
    TrackEvent event;
    event.track = track;
    event.mid = mid;
    GstWebRTCSessionDescription* remote = nullptr;
    g_object_get(self.webrtc, "remote-description", &remote, nullptr);
    std::string stream = streamIdForMid(remote, mid);
    if (remote) gst_webrtc_session_description_free(remote);
    if (!stream.empty()) event.streamIds.push_back(stream);
    if (self.callbacks.onTrack) self.callbacks.onTrack(event);
  });
}

// Copies the list under the lock and waits outside it, so signal handlers are not held up. Each
// sender waits up to one second in turn, so three senders still without caps can delay an offer by
// about three seconds.
void PeerConnection::Impl::awaitSenderCaps() {
  std::vector<std::shared_ptr<Sender>> copy;
  {
    std::lock_guard lock(mutex);
    copy = senders;
  }
  for (auto& s : copy)
    s->waitForCaps(std::chrono::seconds(1));
}

// Each returned transceiver carries its own reference, which the caller must unref, as
// applyOfferOptions does.
std::vector<GstWebRTCRTPTransceiver*> PeerConnection::Impl::transceivers() {
  GArray* array = nullptr;
  g_signal_emit_by_name(webrtc, "get-transceivers", &array);
  std::vector<GstWebRTCRTPTransceiver*> out;
  if (!array) return out;
  for (guint i = 0; i < array->len; ++i)
    out.push_back(GST_WEBRTC_RTP_TRANSCEIVER(gst_object_ref(g_array_index(array, GstWebRTCRTPTransceiver*, i))));
  g_array_unref(array);
  return out;
}

// The legacy constraints of a browser: "false" turns receiving off on the
// existing transceivers of that kind, "true" adds a receive-only one when
// there is none.
void PeerConnection::Impl::applyOfferOptions(const OfferOptions& options) {
  // An unset option skips that kind. A false option makes a sendrecv transceiver sendonly and a
  // recvonly one inactive. A true option turns sendonly into sendrecv. Other directions are left
  // alone.
  for (auto [wanted, kind] : {std::pair{options.offerToReceiveAudio, GST_WEBRTC_KIND_AUDIO},
                              std::pair{options.offerToReceiveVideo, GST_WEBRTC_KIND_VIDEO}}) {
    if (!wanted) continue;
    bool found = false;
    for (auto* t : transceivers()) {
      GstWebRTCKind k = GST_WEBRTC_KIND_UNKNOWN;
      GstWebRTCRTPTransceiverDirection d;
      GstCaps* prefs = nullptr;
      g_object_get(t, "kind", &k, "direction", &d, "codec-preferences", &prefs, nullptr);
      // A transceiver made from a sink pad learns its kind only from data;
      // ours carry codec preferences that name it from the start.
      if (k == GST_WEBRTC_KIND_UNKNOWN && prefs && !gst_caps_is_empty(prefs)) {
        const char* media = gst_structure_get_string(gst_caps_get_structure(prefs, 0), "media");
        // Any media value other than audio is taken as video.
        if (media) k = std::string(media) == "audio" ? GST_WEBRTC_KIND_AUDIO : GST_WEBRTC_KIND_VIDEO;
      }
      if (prefs) gst_caps_unref(prefs);
      if (k == kind) {
        found = true;
        if (!*wanted && d == GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV)
          g_object_set(t, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
        else if (!*wanted && d == GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY)
          g_object_set(t, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE, nullptr);
        else if (*wanted && d == GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY)
          g_object_set(t, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV, nullptr);
      }
      gst_object_unref(t);
    }
    // A true option adds a receive-only transceiver only when no transceiver of that kind exists
    // at all.
    if (*wanted && !found) {
      GstCaps* caps = gst_caps_from_string(kind == GST_WEBRTC_KIND_AUDIO ? kOpusRtpCaps : kVp8RtpCaps);
      GstWebRTCRTPTransceiver* t = nullptr;
      g_signal_emit_by_name(webrtc, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps, &t);
      gst_caps_unref(caps);
      if (t) gst_object_unref(t);
    }
  }
}

// ---- PeerConnection ----

PeerConnection::PeerConnection(PeerConfiguration config, Executor executor, Callbacks callbacks)
    : impl_(std::make_shared<Impl>()) {
  initialize();
  impl_->config = std::move(config);
  impl_->executor = std::move(executor);
  impl_->callbacks = std::move(callbacks);
  impl_->pipeline = gst_pipeline_new(nullptr);
  dropBusMessages(impl_->pipeline);
  impl_->webrtc = makeElement("webrtcbin", "webrtc");
  // Max-bundle puts every media line on a single ICE transport.
  g_object_set(impl_->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  gst_bin_add(GST_BIN(impl_->pipeline), impl_->webrtc);
  configureIce(impl_->webrtc, impl_->config);

  // Signal handlers get a weak reference so a late callback after close is harmless.
  auto* weak = new std::weak_ptr<Impl>(impl_);
  // Each handler gets its own heap weak_ptr, and GLib calls destroy to delete it when the handler
  // is disconnected.
  auto destroy = [](gpointer p, GClosure*) { delete static_cast<std::weak_ptr<Impl>*>(p); };
  g_signal_connect_data(impl_->webrtc, "on-ice-candidate",
                        G_CALLBACK(+[](GstElement*, guint mline, gchar* candidate, gpointer data) {
                          // May run on any thread webrtcbin emits from, so all owner-facing work
                          // is pushed through post.
                          auto self = static_cast<std::weak_ptr<Impl>*>(data)->lock();
                          if (!self) return;
                          std::string text = candidate ? candidate : "";
                          self->post([mline, text](Impl& pc) {
                            IceCandidate c;
                            c.candidate = text;
                            c.sdpMLineIndex = int(mline);
                            GstWebRTCSessionDescription* local = nullptr;
                            g_object_get(pc.webrtc, "local-description", &local, nullptr);
                            // The mid is looked up from the local description current when the
                            // task runs; if none is found, sdpMid stays unset and only the index
                            // is sent.
                            std::string mid = midForMline(local, int(mline));
                            if (local) gst_webrtc_session_description_free(local);
                            if (!mid.empty()) c.sdpMid = mid;
                            if (pc.callbacks.onIceCandidate) pc.callbacks.onIceCandidate(c);
                          });
                        }),
                        weak, destroy, GConnectFlags(0));
  g_signal_connect_data(impl_->webrtc, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer data) {
                          if (auto self = static_cast<std::weak_ptr<Impl>*>(data)->lock()) self->onPadAdded(pad);
                        }),
                        new std::weak_ptr<Impl>(impl_), destroy, GConnectFlags(0));
  g_signal_connect_data(impl_->webrtc, "notify::connection-state",
                        G_CALLBACK(+[](GstElement* webrtc, GParamSpec*, gpointer data) {
                          auto self = static_cast<std::weak_ptr<Impl>*>(data)->lock();
                          if (!self) return;
                          GstWebRTCPeerConnectionState s;
                          g_object_get(webrtc, "connection-state", &s, nullptr);
                          ConnectionState state = mapConnectionState(s);
                          std::vector<std::shared_ptr<Sender>> senders;
                          {
                            std::lock_guard lock(self->mutex);
                            // On entering Connected, the silence clock restarts now. Left at its
                            // old value, such as the initial 0, nowMs() minus it would already
                            // exceed failedAfterMs and report Failed at once.
                            if (state == ConnectionState::Connected && self->transportState != state) {
                              self->lastPacketMs = Impl::nowMs();
                              senders = self->senders;
                            }
                            self->transportState = state;
                          }
                          // Key frames sent before the transport came up were lost, so every
                          // sender asks for a fresh one, outside the lock.
                          for (auto& sender : senders)
                            sender->forceKeyFrame();
                          self->evaluate();
                        }),
                        new std::weak_ptr<Impl>(impl_), destroy, GConnectFlags(0));
  g_signal_connect_data(impl_->webrtc, "notify::ice-gathering-state",
                        G_CALLBACK(+[](GstElement* webrtc, GParamSpec*, gpointer data) {
                          auto self = static_cast<std::weak_ptr<Impl>*>(data)->lock();
                          if (!self) return;
                          GstWebRTCICEGatheringState s;
                          g_object_get(webrtc, "ice-gathering-state", &s, nullptr);
                          IceGatheringState state = mapGatheringState(s);
                          self->post([state](Impl& pc) {
                            // Repeated notifications of the same state are dropped on the owner's
                            // thread.
                            if (pc.gathering == state) return;
                            pc.gathering = state;
                            if (pc.callbacks.onIceGatheringState) pc.callbacks.onIceGatheringState(state);
                          });
                        }),
                        new std::weak_ptr<Impl>(impl_), destroy, GConnectFlags(0));
  // Whatever arrives on the ICE transport proves the far end is alive.
  g_signal_connect(impl_->pipeline, "deep-element-added",
                   G_CALLBACK(+[](GstBin*, GstBin*, GstElement* element, gpointer data) {
                     GstElementFactory* f = gst_element_get_factory(element);
                     // Only nicesrc elements are probed; elements without a factory are skipped
                     // too.
                     if (!f || std::string(GST_OBJECT_NAME(f)) != "nicesrc") return;
                     GstPad* src = gst_element_get_static_pad(element, "src");
                     gst_pad_add_probe(
                         src, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                         [](GstPad*, GstPadProbeInfo*, gpointer d) -> GstPadProbeReturn {
                           // Any buffer or buffer list counts, and the probe passes it on
                           // untouched.
                           static_cast<Impl*>(d)->lastPacketMs = Impl::nowMs();
                           return GST_PAD_PROBE_OK;
                         },
                         data, nullptr);
                     gst_object_unref(src);
                   }),
                   impl_.get());
  // Started before any transceiver exists, so senders added later are synced into a playing
  // pipeline.
  if (gst_element_set_state(impl_->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    stopPipeline(impl_->pipeline);
    throw MediaError(ErrorKind::Internal, "The peer connection could not start.");
  }
  // Started last, so a throw above leaves no thread to join.
  impl_->watchdog = std::thread([impl = impl_.get()] { impl->watch(); });
}

PeerConnection::~PeerConnection() {
  // close returns early when already closed, so an earlier explicit close makes this a no-op.
  close();
}

static void requireOpen(PeerConnection::Impl& impl) {
  std::lock_guard lock(impl.mutex);
  // Throws InvalidState once closed; the negotiation calls below start with this check.
  if (impl.closed) throw MediaError(ErrorKind::InvalidState, "The peer connection is closed.");
}

SenderPtr PeerConnection::addTrack(TrackPtr track, const std::string& streamId) {
  // A null track is rejected before any transceiver is made.
  if (!track) throw MediaError(ErrorKind::InvalidArgument, "No track to add.");
  // SendRecv always yields a Sender, so the cast holds; the track replaces the blank input right
  // after linking.
  auto sender = std::static_pointer_cast<Sender>(addTransceiver(track->kind(), Direction::SendRecv, streamId));
  sender->replaceTrack(std::move(track));
  return sender;
}

SenderPtr PeerConnection::addTransceiver(MediaKind kind, Direction direction, const std::string& streamId) {
  requireOpen(*impl_);
  // Receive-only and inactive transceivers have nothing to send, so no Sender is built and nullptr
  // is returned.
  if (direction == Direction::RecvOnly || direction == Direction::Inactive) {
    GstCaps* caps = gst_caps_from_string(kind == MediaKind::Audio ? kOpusRtpCaps : kVp8RtpCaps);
    GstWebRTCRTPTransceiver* t = nullptr;
    g_signal_emit_by_name(impl_->webrtc, "add-transceiver", toGst(direction), caps, &t);
    gst_caps_unref(caps);
    if (t) gst_object_unref(t);
    return nullptr;
  }
  auto sender = std::make_shared<Sender>(*impl_, kind);
  // Linked before being listed, so every sender awaitSenderCaps sees already has its sink pad.
  sender->link(impl_->webrtc, direction, streamId);
  std::lock_guard lock(impl_->mutex);
  impl_->senders.push_back(sender);
  return sender;
}

SessionDescription PeerConnection::createOffer(const OfferOptions& options) {
  requireOpen(*impl_);
  // Waits for sender caps so the offer carries stream names, then applies the receive options,
  // which may add transceivers the offer must include.
  impl_->awaitSenderCaps();
  impl_->applyOfferOptions(options);
  GstStructure* reply = runPromise(
      [&](GstPromise* p) { g_signal_emit_by_name(impl_->webrtc, "create-offer", nullptr, p); }, "Creating the offer");
  GstWebRTCSessionDescription* offer = nullptr;
  // A missing reply, or one without an offer field, becomes InvalidState.
  if (reply) gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
  if (reply) gst_structure_free(reply);
  if (!offer) throw MediaError(ErrorKind::InvalidState, "Creating the offer failed.");
  SessionDescription out = fromGst(offer);
  gst_webrtc_session_description_free(offer);
  return out;
}

SessionDescription PeerConnection::createAnswer(const OfferOptions&) {
  requireOpen(*impl_);
  impl_->awaitSenderCaps();
  // The options argument is not used for answers.
  GstStructure* reply = runPromise(
      [&](GstPromise* p) { g_signal_emit_by_name(impl_->webrtc, "create-answer", nullptr, p); }, "Creating the answer");
  GstWebRTCSessionDescription* answer = nullptr;
  if (reply) gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
  if (reply) gst_structure_free(reply);
  if (!answer) throw MediaError(ErrorKind::InvalidState, "Creating the answer failed.");
  SessionDescription out = fromGst(answer);
  gst_webrtc_session_description_free(answer);
  return out;
}

void PeerConnection::setLocalDescription(const SessionDescription& description) {
  requireOpen(*impl_);
  GstWebRTCSessionDescription* d = toGst(description);
  GstStructure* reply =
      runPromise([&](GstPromise* p) { g_signal_emit_by_name(impl_->webrtc, "set-local-description", d, p); },
                 "Setting the local description");
  gst_webrtc_session_description_free(d);
  if (reply) gst_structure_free(reply);
}

void PeerConnection::setRemoteDescription(const SessionDescription& description) {
  requireOpen(*impl_);
  // Opening the speaker can take a while; done here, on the owner's thread,
  // it does not hold up the streaming thread that delivers the first frames.
  if (description.sdp.find("m=audio") != std::string::npos) {
    // The lock is held while acquiring, so onPadAdded waits rather than reading a half-set output.
    // A failure leaves output empty and remote audio unplayed.
    std::lock_guard lock(impl_->mutex);
    if (!impl_->output) {
      try {
        impl_->output = AudioOutput::acquire();
      } catch (const MediaError&) {
      }
    }
  }
  GstWebRTCSessionDescription* d = toGst(description);
  GstStructure* reply =
      runPromise([&](GstPromise* p) { g_signal_emit_by_name(impl_->webrtc, "set-remote-description", d, p); },
                 "Setting the remote description");
  gst_webrtc_session_description_free(d);
  if (reply) gst_structure_free(reply);
}

void PeerConnection::addIceCandidate(const IceCandidate& candidate) {
  requireOpen(*impl_);
  if (candidate.candidate.empty()) return; // end of candidates
  // Without an index, the mid is resolved against the remote description, so a candidate naming
  // only a mid needs that description set first.
  int mline = candidate.sdpMLineIndex.value_or(-1);
  if (mline < 0 && candidate.sdpMid) {
    GstWebRTCSessionDescription* remote = nullptr;
    g_object_get(impl_->webrtc, "remote-description", &remote, nullptr);
    mline = mlineForMid(remote, *candidate.sdpMid);
    if (remote) gst_webrtc_session_description_free(remote);
  }
  if (mline < 0) throw MediaError(ErrorKind::InvalidArgument, "The ICE candidate names no media line.");
  std::string text = candidate.candidate;
  // rfind at position 0 is a prefix test: "a=candidate:1 1 UDP ..." becomes "candidate:1 1 UDP
  // ...".
  if (text.rfind("a=", 0) == 0) text.erase(0, 2);
  g_signal_emit_by_name(impl_->webrtc, "add-ice-candidate", guint(mline), text.c_str());
}

static std::optional<SessionDescription> readDescription(GstElement* webrtc, const char* property) {
  GstWebRTCSessionDescription* d = nullptr;
  g_object_get(webrtc, property, &d, nullptr);
  // Returns nullopt until that description has been set.
  if (!d) return std::nullopt;
  SessionDescription out = fromGst(d);
  gst_webrtc_session_description_free(d);
  return out;
}

std::optional<SessionDescription> PeerConnection::localDescription() const {
  requireOpen(*impl_);
  return readDescription(impl_->webrtc, "local-description");
}

std::optional<SessionDescription> PeerConnection::remoteDescription() const {
  requireOpen(*impl_);
  return readDescription(impl_->webrtc, "remote-description");
}

ConnectionState PeerConnection::connectionState() const {
  std::lock_guard lock(impl_->mutex);
  // After close this always reads Closed, whatever state was last delivered.
  return impl_->closed ? ConnectionState::Closed : impl_->connection;
}

IceGatheringState PeerConnection::iceGatheringState() const {
  return impl_->gathering;
}

void PeerConnection::close() {
  std::vector<std::shared_ptr<Sender>> senders;
  std::vector<TrackPtr> remote;
  std::shared_ptr<AudioOutput> output;
  std::vector<uint64_t> handles;
  {
    std::lock_guard lock(impl_->mutex);
    // A second call returns here, so the destructor after an explicit close does nothing more.
    if (impl_->closed) return;
    impl_->closed = true;
    // Lists are swapped out under the lock and handled after it is released, so tasks and handlers
    // that take mutex cannot block teardown.
    senders.swap(impl_->senders);
    remote.swap(impl_->remoteTracks);
    output.swap(impl_->output);
    handles.swap(impl_->playHandles);
    impl_->watchCv.notify_all();
  }
  // Joined outside the lock, since watch needs mutex to wake and see closed.
  if (impl_->watchdog.joinable()) impl_->watchdog.join();
  for (auto& t : remote)
    t->stop();
  if (output)
    for (auto h : handles)
      output->remove(h);
  // Stopped before the senders let go of their tracks: until negotiation
  // completes webrtcbin holds its inputs blocked, and a blocked branch cannot
  // be taken down on its own.
  gst_element_set_state(impl_->pipeline, GST_STATE_NULL);
  // Each sender releases its track branch now that nothing streams; the Sender objects themselves
  // go when their last shared_ptr is dropped.
  for (auto& s : senders)
    s->detach();
  stopPipeline(impl_->pipeline);
}

} // namespace hollowmere::media
