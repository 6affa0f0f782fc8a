/*
 * Plays one URL at a time through a GStreamer playbin. Decoded video is converted to I420 and
 * pushed into a TrackCore, which a VideoRenderer reads to call onFrame. A bus sync handler on
 * GStreamer's threads turns pipeline messages into PlayerState changes and error reports, and
 * every callback runs on the caller's executor. A generation counter, bumped by each open and
 * close, lets posted tasks and bus messages from a replaced pipeline be recognised and dropped.
 * play, pause, seek and the position queries do nothing, or return -1, until open has built a
 * pipeline.
 */
#include "hollowmere/media/player.h"

#include "internal.h"
#include "tls_database.h"

#include <gst/video/video.h>

#include <cstring>

namespace hollowmere::media {

using namespace detail;

// A value outside the listed enumerators falls out of the switch and is reported as "idle".
const char* toString(PlayerState state) {
  switch (state) {
  case PlayerState::Idle: return "idle";
  case PlayerState::Loading: return "loading";
  case PlayerState::Playing: return "playing";
  case PlayerState::Paused: return "paused";
  case PlayerState::Ended: return "ended";
  case PlayerState::Failed: return "failed";
  }
  return "idle";
}

namespace {
// Owned by the bus sync handler. The weak pointer lets messages that arrive after the Impl is gone
// be ignored, and the generation recorded at open identifies the pipeline this handler belongs to.
struct BusRef {
  std::weak_ptr<Player::Impl> impl;
  std::uint64_t generation;
};
} // namespace

// Shared by the caller's thread, GStreamer's threads and executor tasks; deriving from
// enable_shared_from_this lets tasks and signal handlers hold weak references instead of keeping
// it alive.
struct Player::Impl : std::enable_shared_from_this<Player::Impl> {
  Executor executor;
  Callbacks callbacks;
  GstElement* playbin = nullptr;
  std::map<std::string, std::string> headers;
  std::string url;
  // Each open and close increments this, so anything tagged with an older value belongs to a
  // pipeline that has been replaced or closed.
  std::atomic<std::uint64_t> generation{0};
  // Kept as an int in an atomic because the bus handler on streaming threads and the caller's
  // thread both read and write it.
  std::atomic<int> state{int(PlayerState::Idle)};
  double volume = 1.0;
  // The picture path reuses the renderer's latest-frame-wins delivery.
  std::shared_ptr<TrackCore> frames;
  std::unique_ptr<VideoRenderer> renderer;
  TrackPtr framesTrack;

  // The generation is captured at posting time. A task posted at generation 3 is skipped if a
  // close or open has moved it to 4 before the executor runs it, or if the Impl no longer exists.
  void post(std::function<void(Impl&)> task) {
    std::weak_ptr<Impl> weak = weak_from_this();
    std::uint64_t gen = generation;
    executor([weak, gen, task = std::move(task)] {
      auto self = weak.lock();
      if (self && self->generation == gen) task(*self);
    });
  }

  // exchange stores the new state and returns the old one in one step, so concurrent callers
  // setting the same state trigger a single onState.
  void setState(PlayerState s) {
    if (state.exchange(int(s)) == int(s)) return;
    post([s](Impl& p) {
      if (p.callbacks.onState) p.callbacks.onState(s);
    });
  }
};

Player::Player(Executor executor, Callbacks callbacks) : impl_(std::make_shared<Impl>()) {
  initialize();
  impl_->executor = std::move(executor);
  impl_->callbacks = std::move(callbacks);
}

// Closing here bumps the generation, so any onState, onError or frame task still queued on the
// executor is skipped.
Player::~Player() {
  close();
}

// close runs first, so the previous pipeline is stopped before the generation is bumped for the
// new one. The audio chain names its volume element vol, and the video chain ends in an appsink
// named out, which is looked up below.
void Player::open(const std::string& url, const std::map<std::string, std::string>& headers) {
  close();
  impl_->generation++;
  impl_->headers = headers;
  impl_->url = url;
  GstElement* playbin = makeElement("playbin");
  GstElement* videoSink = parseBin("videoconvert ! capsfilter caps=video/x-raw,format=I420 ! appsink name=out", true);
  GstElement* audioSink = parseBin("audioconvert ! audioresample ! volume name=vol ! " + audioSinkDescription(), true);
  g_object_set(playbin, "uri", url.c_str(), "video-sink", videoSink, "audio-sink", audioSink, "volume", impl_->volume,
               nullptr);

  // A fresh track per open: the appsink writes into frames, and the renderer reads framesTrack.
  // Its callback holds only a weak pointer, so a frame delivered after the Impl is gone is
  // ignored.
  impl_->frames = std::make_shared<TrackCore>(MediaKind::Video, "Player");
  impl_->framesTrack = std::make_shared<MediaTrack>(impl_->frames);
  std::weak_ptr<Impl> weak = impl_;
  impl_->renderer = std::make_unique<VideoRenderer>(impl_->executor, [weak](const VideoFrame& f) {
    if (auto self = weak.lock())
      if (self->callbacks.onFrame) self->callbacks.onFrame(f);
  });
  impl_->renderer->setSource(impl_->framesTrack);
  GstElement* appsink = gst_bin_get_by_name(GST_BIN(videoSink), "out");
  connectAppSink(appsink, impl_->frames);
  // Only this one reference from gst_bin_get_by_name is released; the bin keeps the element.
  g_object_set(appsink, "sync", TRUE, "max-buffers", 1u, nullptr); // paced like a real video sink
  gst_object_unref(appsink);

  // The token goes on the request of whatever HTTP source playbin picks, and
  // the source trusts what the person trusted for this server.
  g_signal_connect_data(
      playbin, "source-setup", G_CALLBACK(+[](GstElement*, GstElement* source, gpointer data) {
        // data is the heap weak_ptr passed below, and the destroy notify deletes it when the
        // handler is disconnected.
        auto self = static_cast<std::weak_ptr<Impl>*>(data)->lock();
        if (!self) return;
        // Only sources that expose a tls-database property get one. The unref releases the
        // reference returned by sourceTlsDatabase once the property has been set.
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(source), "tls-database")) {
          if (GTlsDatabase* database = sourceTlsDatabase(self->url)) {
            g_object_set(source, "tls-database", database, nullptr);
            g_object_unref(database);
          }
        }
        // Each header becomes a string field of one extra-headers structure, for example
        // {"Authorization": "Bearer x"}. Sources without that property get none, and the structure
        // is freed right after it is set.
        if (self->headers.empty()) return;
        if (!g_object_class_find_property(G_OBJECT_GET_CLASS(source), "extra-headers")) return;
        GstStructure* s = gst_structure_new_empty("extra-headers");
        for (auto& [k, v] : self->headers)
          gst_structure_set(s, k.c_str(), G_TYPE_STRING, v.c_str(), nullptr);
        g_object_set(source, "extra-headers", s, nullptr);
        gst_structure_free(s);
      }),
      new std::weak_ptr<Impl>(impl_), [](gpointer p, GClosure*) { delete static_cast<std::weak_ptr<Impl>*>(p); },
      GConnectFlags(0));

  GstBus* bus = gst_element_get_bus(playbin);
  gst_bus_set_sync_handler(
      bus,
      [](GstBus*, GstMessage* msg, gpointer data) -> GstBusSyncReply {
        // Every message is dropped here, and a dropped message is ours to
        // release: one left alive keeps its source, and the pipeline, alive.
        std::unique_ptr<GstMessage, decltype(&gst_message_unref)> dropped(msg, gst_message_unref);
        auto* ref = static_cast<BusRef*>(data);
        auto self = ref->impl.lock();
        // Messages of a pipeline that a later open replaced are stale.
        if (self && self->generation != ref->generation) return GST_BUS_DROP;
        if (!self) return GST_BUS_DROP;
        switch (GST_MESSAGE_TYPE(msg)) {
        case GST_MESSAGE_ERROR: {
          GError* err = nullptr;
          gst_message_parse_error(msg, &err, nullptr);
          std::string text = err ? err->message : "The recording could not be played.";
          if (err) g_error_free(err);
          self->setState(PlayerState::Failed);
          self->post([text](Impl& p) {
            if (p.callbacks.onError) p.callbacks.onError(text);
          });
          break;
        }
        case GST_MESSAGE_EOS: self->setState(PlayerState::Ended); break;
        // Failed and Ended are kept until play, seek or open resets them. While Loading, a move to
        // PAUSED is not reported, because prerolling passes through PAUSED on the way to PLAYING.
        case GST_MESSAGE_STATE_CHANGED:
          if (GST_IS_PIPELINE(GST_MESSAGE_SRC(msg))) { // playbin itself, not one of its children
            GstState news;
            gst_message_parse_state_changed(msg, nullptr, &news, nullptr);
            auto current = PlayerState(self->state.load());
            if (current == PlayerState::Failed || current == PlayerState::Ended) break;
            if (news == GST_STATE_PLAYING)
              self->setState(PlayerState::Playing);
            else if (news == GST_STATE_PAUSED && current != PlayerState::Loading)
              self->setState(PlayerState::Paused);
          }
          break;
        // If the pipeline finished an async change while still Loading and has settled in PAUSED,
        // for example after pause was called during loading, Paused is reported. A timeout of 0
        // makes get_state return without waiting.
        case GST_MESSAGE_ASYNC_DONE:
          if (PlayerState(self->state.load()) == PlayerState::Loading) {
            GstState current;
            gst_element_get_state(GST_ELEMENT(GST_MESSAGE_SRC(msg)), &current, nullptr, 0);
            if (current == GST_STATE_PAUSED) self->setState(PlayerState::Paused);
          }
          break;
        default: break;
        }
        return GST_BUS_DROP;
      },
      new BusRef{impl_, impl_->generation}, [](gpointer p) { delete static_cast<BusRef*>(p); });
  gst_object_unref(bus);

  impl_->playbin = playbin;
  // The state is set directly, without a callback, so the following setState(Loading) always
  // differs from it and is reported.
  impl_->state = int(PlayerState::Idle);
  impl_->setState(PlayerState::Loading);
  // The change completes asynchronously; progress and errors arrive through the bus handler.
  gst_element_set_state(playbin, GST_STATE_PLAYING);
}

void Player::play() {
  if (!impl_->playbin) return;
  // After Ended, the state is set to Paused without a callback so the bus handler stops ignoring
  // pipeline state changes. A flushing key-unit seek then rewinds to 0 before playing.
  if (impl_->state == int(PlayerState::Ended)) {
    impl_->state = int(PlayerState::Paused);
    gst_element_seek_simple(impl_->playbin, GST_FORMAT_TIME, GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT),
                            0);
  }
  gst_element_set_state(impl_->playbin, GST_STATE_PLAYING);
}

void Player::pause() {
  if (impl_->playbin) gst_element_set_state(impl_->playbin, GST_STATE_PAUSED);
}

void Player::seek(std::int64_t positionMs) {
  if (!impl_->playbin) return;
  // Clearing Ended lets later state changes be reported again. A negative position is clamped to
  // 0, and milliseconds become nanoseconds: 1500 becomes 1 500 000 000.
  if (impl_->state == int(PlayerState::Ended)) impl_->state = int(PlayerState::Paused);
  gst_element_seek_simple(impl_->playbin, GST_FORMAT_TIME, GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
                          std::max<std::int64_t>(0, positionMs) * GST_MSECOND);
}

void Player::setVolume(double volume) {
  // The value is stored even without a pipeline, so the next open applies it: 1.7 becomes 1.0 and
  // -0.2 becomes 0.0.
  impl_->volume = std::clamp(volume, 0.0, 1.0);
  if (impl_->playbin) g_object_set(impl_->playbin, "volume", impl_->volume, nullptr);
}

double Player::volume() const {
  return impl_->volume;
}

std::int64_t Player::positionMs() const {
  gint64 pos = -1;
  // Returns -1 without a pipeline, when the query fails, or when the position is negative. Integer
  // division truncates: 2 999 999 999 ns gives 2999 ms.
  if (!impl_->playbin || !gst_element_query_position(impl_->playbin, GST_FORMAT_TIME, &pos) || pos < 0) return -1;
  return pos / GST_MSECOND;
}

std::int64_t Player::durationMs() const {
  gint64 d = -1;
  if (!impl_->playbin || !gst_element_query_duration(impl_->playbin, GST_FORMAT_TIME, &d) || d < 0) return -1;
  return d / GST_MSECOND;
}

void Player::trustCertificate(const std::string& server, const std::string& sha256) {
  setPinnedCertificate(server, sha256);
}

PlayerState Player::state() const {
  return PlayerState(impl_->state.load());
}

// The generation is bumped first, so queued tasks and bus messages of this pipeline are dropped.
// The renderer is detached from its source before the pipeline stops, then released with the
// track. The state returns to Idle without an onState call.
void Player::close() {
  impl_->generation++;
  if (impl_->renderer) impl_->renderer->setSource(nullptr);
  stopPipeline(impl_->playbin);
  impl_->renderer.reset();
  impl_->framesTrack.reset();
  impl_->frames.reset();
  impl_->state = int(PlayerState::Idle);
}

} // namespace hollowmere::media
