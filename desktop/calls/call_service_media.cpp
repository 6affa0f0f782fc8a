// Call media: capture with fallbacks, the tracks put on a connection, mute,
// camera, screen sharing by track swap, and the release of it all.
#include "call_service.h"
#include "media_layer.h"
#include "screen_capture_policy.h"

namespace hollowmere {

namespace {

// With audio, the microphone asks for echo cancellation, noise suppression and automatic gain.
// With video, the camera asks for 1280×720 at 15 frames a second. A kind passed as false is left
// unset in the result.
media::MediaConstraints captureConstraints(bool audio, bool video) {
  media::MediaConstraints constraints;
  if (audio) {
    media::AudioConstraints microphone;
    microphone.echoCancellation = true;
    microphone.noiseSuppression = true;
    microphone.autoGainControl = true;
    constraints.audio = microphone;
  }
  if (video) {
    media::VideoConstraints camera;
    camera.width = 1280;
    camera.height = 720;
    camera.frameRate = 15;
    constraints.video = camera;
  }
  return constraints;
}

// Frame rate handed to getDisplayMedia for every screen share.
constexpr int screenFrameRate = 15;

}  // namespace

bool CallService::usesSystemScreenPicker() const { return screen_capture_policy::usesSystemScreenPicker(); }

// prepareMediaLayer runs before each listing, so the sources are listed only after that call.
std::vector<media::DesktopSource> CallService::screenSources() const {
  prepareMediaLayer();
  return media::LocalMedia::screenSources();
}

// Each delivered frame is copied into a shared const frame and stored as the latest remote or
// local picture, chosen by the remote flag. That side's counter is bumped and frame() is emitted.
// The lambda holds this, and releaseMedia resets the renderers together with the frames.
std::unique_ptr<media::VideoRenderer> CallService::makeRenderer(bool remote) {
  return std::make_unique<media::VideoRenderer>(executor(), [this, remote](const media::VideoFrame& picture) {
    auto copy = std::make_shared<const media::VideoFrame>(picture);
    if (remote) {
      m_remoteFrame = std::move(copy);
      ++m_remoteFrameCount;
    } else {
      m_localFrame = std::move(copy);
      ++m_localFrameCount;
    }
    emit frame();
  });
}

// Capture falls back in a fixed order: microphone with camera, then microphone alone, then camera
// alone, then an empty stream named "solo-preview". With video false, the first failure is
// rethrown. With allowSilent false, a failed microphone-only capture is rethrown. An existing
// local stream is kept without capturing again.
void CallService::openMicrophone(bool video, bool allowSilent) {
  if (!m_localStream) {
    bool fellBack = false;
    try {
      m_localStream = media::LocalMedia::getUserMedia(captureConstraints(true, video));
    } catch (const media::MediaError&) {
      if (!video) throw;
      fellBack = true;
      try {
        m_localStream = media::LocalMedia::getUserMedia(captureConstraints(true, false));
      } catch (const media::MediaError&) {
        if (!allowSilent) throw;
        try {
          m_localStream = media::LocalMedia::getUserMedia(captureConstraints(false, true));
        } catch (const media::MediaError&) {
          m_localStream = std::make_shared<media::MediaStream>("solo-preview");
        }
      }
    }
    // The message is shown only after a fallback. A stream without video reports the camera; one
    // with video but no audio reports the microphone. The empty stream therefore reports the
    // camera.
    if (fellBack && m_chat) {
      if (!m_localStream->hasVideo()) m_chat->showError(texts::cameraUnavailable);
      else if (!m_localStream->hasAudio()) m_chat->showError(texts::microphoneUnavailable);
    }
  }
  // The camera state follows what was really captured, so a fallback to audio alone starts with
  // the camera off.
  m_cameraOn = m_localStream->hasVideo();
  // Each call with video replaces the local renderer. With no camera track, its source is null.
  if (video) {
    m_localRenderer = makeRenderer(false);
    const auto cameras = m_localStream->videoTracks();
    m_localRenderer->setSource(cameras.empty() ? nullptr : cameras.front());
  }
}

// Every local audio track goes under the local stream's id. For a video call, one video track
// follows: the screen track while sharing, else the first camera track. The return value is the
// video sender, or null when the call is not a video call.
media::SenderPtr CallService::addOutgoingTracks(media::PeerConnection& peer, bool sendOnly) {
  const std::string streamId = m_localStream ? m_localStream->id() : std::string();
  if (m_localStream)
    for (const media::TrackPtr& track : m_localStream->audioTracks()) peer.addTrack(track, streamId);
  if (!isVideo()) return nullptr;
  media::TrackPtr video;
  // The screen track travels under the screen stream's own id; a camera track keeps the local id.
  std::string videoStream = streamId;
  if (m_sharingScreen && m_screenStream && m_screenStream->hasVideo()) {
    video = m_screenStream->videoTracks().front();
    videoStream = m_screenStream->id();
  } else if (m_localStream && m_localStream->hasVideo()) {
    video = m_localStream->videoTracks().front();
  }
  if (video) return peer.addTrack(video, videoStream);
  // Always a video sender, so a screen can take its place without renegotiating.
  return peer.addTransceiver(media::MediaKind::Video,
                             sendOnly ? media::Direction::SendOnly : media::Direction::SendRecv, streamId);
}

// Nothing is sent unless the call record's state is "active". Camera, screen and mute go out
// together, so each message carries the whole state.
void CallService::publishMediaState() {
  if (!m_call || m_call->value(QStringLiteral("state")).toString() != QLatin1String("active")) return;
  signal({{QStringLiteral("type"), QStringLiteral("media-state")},
          {QStringLiteral("camera"), m_cameraOn},
          {QStringLiteral("screen"), m_sharingScreen},
          {QStringLiteral("muted"), m_muted}});
}

// Muting disables the audio tracks rather than removing them, so they stay on the connection and
// unmuting re-enables them.
void CallService::toggleMute() {
  m_muted = !m_muted;
  if (m_localStream)
    for (const media::TrackPtr& track : m_localStream->audioTracks()) track->setEnabled(!m_muted);
  // The partner's tile marks a muted microphone.
  if (isVideo()) publishMediaState();
  notify();
}

// Without a camera track this returns at once, so m_cameraOn cannot turn on for a stream that has
// no video.
void CallService::toggleCamera() {
  if (!m_localStream || !m_localStream->hasVideo()) return;
  m_cameraOn = !m_cameraOn;
  publishMediaState();
  for (const media::TrackPtr& track : m_localStream->videoTracks()) track->setEnabled(m_cameraOn);
  notify();
}

void CallService::shareScreen(const QString& sourceId) {
  // Sharing needs a connected video call, and a second share is refused while one is running.
  if (!isVideo() || !m_mediaConnected || m_sharingScreen) return;
  media::StreamPtr stream = media::LocalMedia::getDisplayMedia(sourceId.toStdString(), screenFrameRate);
  // If neither a solo preview nor a call is left, the service is finishing, or no stream came
  // back, the new capture is stopped and nothing changes.
  if ((!m_soloPreview && !m_call) || m_finishing || !stream) {
    if (stream) stream->stopAll();
    return;
  }
  try {
    const auto tracks = stream->videoTracks();
    if (tracks.empty()) throw media::MediaError(media::ErrorKind::NotFound, "The shared screen gave no picture.");
    // The screen's first track replaces the video on both the call sender and the capture sender,
    // whichever exist. The recorder therefore gets the same picture as the partner.
    for (const media::SenderPtr& sender : {m_callVideoSender, m_captureVideoSender})
      if (sender) sender->replaceTrack(tracks.front());
    m_screenStream = stream;
    m_sharingScreen = true;
    publishMediaState();
    if (m_localRenderer) m_localRenderer->setSource(tracks.front());
    notify();
  } catch (...) {
    stream->stopAll();
    throw;
  }
}

void CallService::stopScreenShare() {
  // m_stoppingShare refuses a nested call while the senders are being swapped back.
  if (m_stoppingShare || m_finishing || !m_screenStream) return;
  m_stoppingShare = true;
  const media::StreamPtr old = m_screenStream;
  std::exception_ptr failure;
  try {
    const auto cameras = m_localStream ? m_localStream->videoTracks() : std::vector<media::TrackPtr>();
    // With no camera the senders get a null track and send no picture.
    const media::TrackPtr camera = cameras.empty() ? nullptr : cameras.front();
    for (const media::SenderPtr& sender : {m_callVideoSender, m_captureVideoSender})
      if (sender) sender->replaceTrack(camera);
    m_screenStream.reset();
    m_sharingScreen = false;
    publishMediaState();
    if (m_localRenderer) m_localRenderer->setSource(camera);
    // The old screen is stopped only after every sender has moved off it.
    old->stopAll();
  } catch (...) {
    // The failure is held so that m_stoppingShare is cleared and notify runs before it is
    // rethrown.
    failure = std::current_exception();
  }
  m_stoppingShare = false;
  notify();
  if (failure) std::rethrow_exception(failure);
}

// Teardown runs in this order: the capture connection, the senders, the screen, the call
// connection, the local capture, then the renderers and frames.
void CallService::releaseMedia() {
  if (m_capturePeer) {
    // Bumping the tag before closing makes captureChanged ignore any state change still arriving
    // from this connection.
    ++m_captureTag;
    m_capturePeer->close();
    m_capturePeer.reset();
  }
  m_captureVideoSender.reset();
  m_callVideoSender.reset();
  if (m_screenStream) {
    m_screenStream->stopAll();
    m_screenStream.reset();
  }
  m_sharingScreen = false;
  if (m_callPeer) {
    ++m_peerTag;
    m_callPeer->close();
    m_callPeer.reset();
  }
  if (m_localStream) {
    m_localStream->stopAll();
    m_localStream.reset();
  }
  m_remoteRenderer.reset();
  m_localRenderer.reset();
  m_remoteFrame.reset();
  m_localFrame.reset();
  // The frame counters restart at zero for the next call.
  m_remoteFrameCount = 0;
  m_localFrameCount = 0;
}

}  // namespace hollowmere
