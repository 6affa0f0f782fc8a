/*
 * Opens local capture sources (microphone, camera and screen) as tracks, and lists the devices
 * that can be opened. When fake media is enabled, each capture builds a GStreamer test source
 * instead, and HOLLOWMERE_FAKE_MEDIA can hide the camera, the microphone or both. Otherwise a
 * device monitor finds the real device, and its element goes to detail::startCaptureTrack with a
 * conversion chain ending in an appsink named out. The ids that devices() reports come from the
 * same deviceIdOf lookup that createDeviceSource matches against, so a listed id passed back as a
 * constraint opens that device.
 */
#include "hollowmere/media/local_media.h"

#include "internal.h"
#include "screen_sources.h"

#include <cstdlib>

namespace hollowmere::media {

using detail::envOr;

namespace {

std::string fakeMode() {
  return envOr("HOLLOWMERE_FAKE_MEDIA", "");
}
// The camera counts as present for every mode except no-camera and none, so no-microphone still
// leaves a camera, and the microphone check below mirrors this.
bool fakeHasCamera() {
  auto m = fakeMode();
  return m != "no-camera" && m != "none";
}
bool fakeHasMicrophone() {
  auto m = fakeMode();
  return m != "no-microphone" && m != "none";
}

// Turns any source into fixed-size I420 at a fixed rate: add-borders letterboxes instead of
// stretching, and skip-to-first starts output at the first real frame. For 1280, 720 and 30 the
// caps end in width=1280,height=720,framerate=30/1.
std::string normaliseVideo(int width, int height, int fps) {
  return "videoconvert ! videoscale add-borders=true ! videorate skip-to-first=true ! "
         "capsfilter caps=video/x-raw,format=I420,width=" +
         std::to_string(width) + ",height=" + std::to_string(height) + ",framerate=" + std::to_string(fps) +
         "/1,pixel-aspect-ratio=1/1";
}

// The device holds a reference taken in listDevices, and whoever consumes the vector must unref
// it, as createDeviceSource and devices() do.
struct FoundDevice {
  GstDevice* device = nullptr; // owned
  std::string label;
};

// Queries one class, "Audio/Source" or "Video/Source", from a one-off monitor that is never
// started. Each entry gets its own reference before the list is freed, and a device without a
// display name is labelled "device".
std::vector<FoundDevice> listDevices(const char* klass) {
  GstDeviceMonitor* monitor = gst_device_monitor_new();
  gst_device_monitor_add_filter(monitor, klass, nullptr);
  std::vector<FoundDevice> out;
  GList* list = gst_device_monitor_get_devices(monitor);
  for (GList* l = list; l; l = l->next) {
    auto* dev = GST_DEVICE(l->data);
    gchar* name = gst_device_get_display_name(dev);
    out.push_back({GST_DEVICE(gst_object_ref(dev)), name ? name : "device"});
    g_free(name);
  }
  g_list_free_full(list, gst_object_unref);
  gst_object_unref(monitor);
  return out;
}

// Takes the first of these properties the device reports and falls back to the display label when
// none is present, so two such devices with the same label share an id.
std::string deviceIdOf(GstDevice* dev, const std::string& label) {
  std::string id;
  if (GstStructure* props = gst_device_get_properties(dev)) {
    for (const char* key :
         {"device.path", "object.path", "api.v4l2.path", "node.name", "device.strid", "device.api.wasapi2.id"}) {
      if (const char* v = gst_structure_get_string(props, key)) {
        id = v;
        break;
      }
    }
    gst_structure_free(props);
  }
  return id.empty() ? label : id;
}

// Picks the requested device (by id or label), or the first one.
GstElement* createDeviceSource(const char* klass, const std::string& wanted, const char* what, std::string& label) {
  // Every listed device is unreffed in the loop below, matched or not, so none of the listing's
  // references outlive this call.
  auto devices = listDevices(klass);
  GstElement* element = nullptr;
#ifdef _WIN32
  // Without a device provider, the system's default device still opens
  // through the element itself.
  if (devices.empty() && wanted.empty()) {
    bool audio = std::string(klass) == "Audio/Source";
    element = gst_element_factory_make(audio ? "wasapi2src" : "mfvideosrc", nullptr);
    if (element) {
      label = audio ? "Default microphone" : "Default camera";
      return element;
    }
  }
#endif
  for (auto& d : devices) {
    // The first device matching the wanted id or label wins, and an empty wanted takes the first
    // device listed. Later matches are skipped because element is already set.
    if (!element && (wanted.empty() || deviceIdOf(d.device, d.label) == wanted || d.label == wanted)) {
      element = gst_device_create_element(d.device, nullptr);
      label = d.label;
    }
    gst_object_unref(d.device);
  }
  // Both cases are NotFound but the text differs: with no devices at all it reads "No camera was
  // found.", and with devices but no match it reads "The selected camera is not connected."
  if (!element)
    throw MediaError(ErrorKind::NotFound, std::string(devices.empty() ? "No " : "The selected ") + what +
                                              (devices.empty() ? " was found." : " is not connected."));
  return element;
}

TrackPtr captureMicrophone(const AudioConstraints& c) {
  // The test tone is converted to kTrackAudioCaps just as a real microphone is; deviceId is not
  // consulted in this mode.
  if (fakeMediaEnabled()) {
    if (!fakeHasMicrophone()) throw MediaError(ErrorKind::NotFound, "No microphone was found.");
    auto core = detail::startCaptureTrack(
        MediaKind::Audio, "Test microphone",
        std::string("audiotestsrc is-live=true wave=sine freq=440 volume=0.3 samplesperbuffer=480 ! audioconvert ! "
                    "audioresample ! capsfilter caps=") +
            kTrackAudioCaps + " ! appsink name=out");
    return std::make_shared<MediaTrack>(core);
  }
  std::string label;
  GstElement* src = createDeviceSource("Audio/Source", c.deviceId, "microphone", label);
  std::string chain = std::string("audioconvert ! audioresample ! capsfilter caps=") + kTrackAudioCaps;
  std::shared_ptr<detail::AudioOutput> output;
  // The processor is inserted only when at least one feature is asked for; with all three off the
  // chain goes straight to the appsink.
  if (c.echoCancellation || c.noiseSuppression || c.autoGainControl) {
    // Echo cancellation compares with what the speaker plays, through the
    // shared output's echo probe: it must run before the processor starts.
    // Without a speaker there is no echo to cancel.
    if (c.echoCancellation) {
      // A failure to open the speaker is swallowed: the microphone still opens with
      // echo-cancel=false, while noise suppression and gain control keep their requested values.
      try {
        output = detail::AudioOutput::acquire();
      } catch (const MediaError&) {
      }
    }
    chain += std::string(" ! webrtcdsp probe=") + detail::AudioOutput::kEchoProbeName +
             " echo-cancel=" + (output ? "true" : "false") +
             " noise-suppression=" + (c.noiseSuppression ? "true" : "false") +
             " gain-control=" + (c.autoGainControl ? "true" : "false");
  }
  chain += " ! appsink name=out";
  auto core = detail::startCaptureTrack(MediaKind::Audio, label, chain, src);
  if (output) core->onStop = [output] {}; // keeps the echo probe alive as long as the microphone
  return std::make_shared<MediaTrack>(core);
}

TrackPtr captureCamera(const VideoConstraints& c) {
  // A frame rate of zero or less falls back to 15; width and height are used as given.
  int fps = c.frameRate > 0 ? c.frameRate : 15;
  if (fakeMediaEnabled()) {
    if (!fakeHasCamera()) throw MediaError(ErrorKind::NotFound, "No camera was found.");
    // The test pattern is made at the requested size and rate and still passes through
    // normaliseVideo, so its output caps match a real camera's.
    auto core = detail::startCaptureTrack(
        MediaKind::Video, "Test camera",
        "videotestsrc is-live=true pattern=ball ! video/x-raw,width=" + std::to_string(c.width) +
            ",height=" + std::to_string(c.height) + ",framerate=" + std::to_string(fps) + "/1 ! " +
            normaliseVideo(c.width, c.height, fps) + " ! appsink name=out");
    return std::make_shared<MediaTrack>(core);
  }
  std::string label;
  GstElement* src = createDeviceSource("Video/Source", c.deviceId, "camera", label);
  auto core = detail::startCaptureTrack(MediaKind::Video, label,
                                        normaliseVideo(c.width, c.height, fps) + " ! appsink name=out", src);
  return std::make_shared<MediaTrack>(core);
}

} // namespace

StreamPtr LocalMedia::getUserMedia(const MediaConstraints& constraints) {
  initialize();
  if (!constraints.audio && !constraints.video)
    throw MediaError(ErrorKind::InvalidArgument, "At least one of audio and video must be requested.");
  auto stream = std::make_shared<MediaStream>();
  // If the camera throws after the microphone opened, the microphone track is stopped before the
  // error propagates, so a failed call leaves no track from it running.
  try {
    if (constraints.audio) stream->addTrack(captureMicrophone(*constraints.audio));
    if (constraints.video) stream->addTrack(captureCamera(*constraints.video));
  } catch (...) {
    stream->stopAll();
    throw;
  }
  return stream;
}

StreamPtr LocalMedia::getDisplayMedia(const std::string& sourceId, int frameRate) {
  initialize();
  int fps = frameRate > 0 ? frameRate : 15;
  // sourceId is resolved by detail helpers into a capture description and a label; the chain below
  // fixes format and rate but applies no scaling.
  std::string capture = detail::screenCaptureDescription(sourceId);
  std::string label = detail::screenSourceName(sourceId);
  // Windows change size while captured; consumers normalise, the track keeps
  // the native size so the preview stays sharp.
  auto core = detail::startCaptureTrack(
      MediaKind::Video, label,
      capture + " ! videoconvert ! videorate skip-to-first=true ! capsfilter caps=video/x-raw,format=I420,framerate=" +
          std::to_string(fps) + "/1 ! appsink name=out");
  auto stream = std::make_shared<MediaStream>();
  stream->addTrack(std::make_shared<MediaTrack>(core));
  return stream;
}

std::vector<MediaDeviceInfo> LocalMedia::devices() {
  initialize();
  std::vector<MediaDeviceInfo> out;
  if (fakeMediaEnabled()) {
    // Fake ids are fixed strings, and the fake capture paths ignore deviceId.
    if (fakeHasMicrophone()) out.push_back({"fake-microphone", "Test microphone", MediaKind::Audio});
    if (fakeHasCamera()) out.push_back({"fake-camera", "Test camera", MediaKind::Video});
    return out;
  }
  for (auto [klass, kind] :
       {std::pair{"Audio/Source", MediaKind::Audio}, std::pair{"Video/Source", MediaKind::Video}}) {
    // Ids come from deviceIdOf, the same lookup createDeviceSource matches, so an id listed here
    // selects that device when passed back in the constraints.
    for (auto& d : listDevices(klass)) {
      out.push_back({deviceIdOf(d.device, d.label), d.label, kind});
      gst_object_unref(d.device);
    }
  }
  return out;
}

// A fixed list: both kinds are returned whatever sources exist.
std::vector<DesktopSourceKind> LocalMedia::desktopSourceTypes() {
  return {DesktopSourceKind::Screen, DesktopSourceKind::Window};
}

std::vector<DesktopSource> LocalMedia::screenSources(int thumbnailWidth, int thumbnailHeight) {
  initialize();
  return detail::listScreenSources(thumbnailWidth, thumbnailHeight);
}

} // namespace hollowmere::media
