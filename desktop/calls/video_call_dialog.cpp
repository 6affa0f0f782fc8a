/*
 * Drives the call window from a CallService and a ChatState. It holds one connection to each, and
 * any change in either emits changed, so QML rereads properties computed fresh from the service,
 * mostly through a CallWindowFacts snapshot passed to static rules. Its own state is the
 * screen-share flow (list desktop sources, open the picker, await pickerAnswered from
 * chooseSource), a one-shot self-close when neither a preview nor a call remains, and the last
 * share or record error. close marks the window hidden and answers a waiting picker with an empty
 * choice.
 */
#include "video_call_dialog.h"

#include "call_window_texts.h"

#include <QImage>
#include <QCoroSignal>
#include <QTimer>

namespace hollowmere {

VideoCallDialogState::VideoCallDialogState(QObject* parent) : QObject(parent) {}

VideoCallDialogState::~VideoCallDialogState() {
  m_shown = false;
  disconnect(m_callsConnection);
  disconnect(m_chatConnection);
}

void VideoCallDialogState::setChat(ChatState* chat) {
  // Setting the same chat again neither reconnects nor emits changed.
  if (m_chat == chat) return;
  // The old connection is dropped first, so at most one chat feeds this object.
  disconnect(m_chatConnection);
  m_chat = chat;
  if (chat) m_chatConnection = connect(chat, &ChatState::changed, this, &VideoCallDialogState::notify);
  notify();
}

void VideoCallDialogState::setCalls(CallService* calls) {
  if (m_calls == calls) return;
  disconnect(m_callsConnection);
  m_calls = calls;
  // Service changes go through serviceChanged, which may also schedule the self-close.
  if (calls) m_callsConnection = connect(calls, &CallService::changed, this, &VideoCallDialogState::serviceChanged);
  notify();
}

CallWindowFacts VideoCallDialogState::facts() const {
  CallWindowFacts facts;
  // Without a service, every fact stays false and the duration stays empty.
  if (!m_calls) return facts;
  const auto call = m_calls->call();
  facts.solo = m_calls->soloPreview();
  facts.hasCall = call.has_value();
  // ringing needs a call record whose "state" is exactly "ringing".
  facts.ringing = call && call->value(QStringLiteral("state")).toString() == QLatin1String("ringing");
  facts.recording = m_calls->recording();
  facts.busy = m_calls->busy();
  facts.muted = m_calls->muted();
  facts.hasCamera = m_calls->hasCamera();
  facts.hasMicrophone = m_calls->hasMicrophone();
  facts.cameraOn = m_calls->cameraOn();
  facts.sharingScreen = m_calls->sharingScreen();
  facts.mediaConnected = m_calls->mediaConnected();
  facts.recordingEnabled = m_chat && m_chat->callRecordingEnabled();
  facts.duration = m_calls->durationLabel();
  return facts;
}

QString VideoCallDialogState::titleFor(const CallWindowFacts& facts) {
  // Solo without a record is only the camera preview; solo with a record is a recording and shows
  // its duration.
  if (facts.solo) return facts.hasCall ? texts::soloRecordingTitle + facts.duration : texts::cameraPreview;
  return texts::videoCallPrefix + facts.duration;
}

QString VideoCallDialogState::statusTextFor(const CallWindowFacts& facts) {
  // Checked in order: idle preview, solo recording, call recording, then ringing versus
  // connecting.
  if (facts.solo && !facts.hasCall) return texts::previewOnly;
  if (facts.recording && facts.solo)
    return texts::recordingSoloStart +
           (facts.hasMicrophone ? texts::recordingSoloWithSound : texts::recordingSoloSilent) + texts::recordingSoloEnd;
  if (facts.recording) return texts::recordingCall;
  return facts.ringing ? texts::waitingForPartner : texts::connectingRecording;
}

QString VideoCallDialogState::micLabelFor(const CallWindowFacts& facts) {
  if (facts.solo && !facts.hasMicrophone) return texts::noMicrophone;
  return facts.muted ? texts::unmute : texts::mute;
}

QString VideoCallDialogState::endLabelFor(const CallWindowFacts& facts) {
  if (facts.solo) return facts.hasCall ? texts::stopAndSave : texts::closePreview;
  return texts::endCall;
}

QString VideoCallDialogState::footerFor(const CallWindowFacts& facts) {
  // Only the idle solo preview reaches the other footers; any call or solo recording gets the
  // replay text.
  if (!(facts.solo && !facts.hasCall)) return texts::replayAfterProcessing;
  if (!facts.recordingEnabled) return texts::recordingUnavailableHere;
  // For example, with recording enabled, no camera and no share, the footer is shareToRecord,
  // matching recordEnabledFor being false.
  return facts.hasCamera || facts.sharingScreen ? texts::nothingSavedYet : texts::shareToRecord;
}

QString VideoCallDialogState::ownName() const {
  const QString name = m_chat && m_chat->user() ? m_chat->user()->value(QStringLiteral("name")).toString() : QString();
  return name.isEmpty() ? texts::youName : name;
}

QString VideoCallDialogState::partnerName() const {
  const auto partner = m_chat ? m_chat->partner() : std::nullopt;
  const QString name = partner ? partner->value(QStringLiteral("name")).toString() : QString();
  return name.isEmpty() ? texts::yourPartnerTile : name;
}

bool VideoCallDialogState::ownVideo() const {
  return m_calls && ownVideoFor(m_calls->localVideoSource(), m_calls->cameraOn(), m_calls->sharingScreen());
}

bool VideoCallDialogState::partnerVideo() const {
  return m_calls && partnerVideoFor(m_calls->remoteVideoSource(), m_calls->remoteMediaKnown(), m_calls->remoteCamera(),
                                    m_calls->remoteScreen());
}

QString VideoCallDialogState::ownLabel() const {
  // The sharing suffix appears only while the shared picture is actually shown.
  return ownName() + texts::tileYou + (sharing() && ownVideo() ? texts::tileSharing : QString());
}

void VideoCallDialogState::serviceChanged() {
  // Closes only once (m_closing stays true), only while shown, and only when the service has
  // neither a solo preview nor a call.
  if (m_calls && !m_calls->soloPreview() && !m_calls->call() && !m_closing && m_shown) {
    m_closing = true;
    // After the current frame, if the window is still shown.
    QTimer::singleShot(0, this, [this] {
      // Checked again because close may run before the timer fires.
      if (m_shown) emit closeRequested();
    });
  }
  notify();
}

void VideoCallDialogState::toggleMute() {
  if (m_calls) m_calls->toggleMute();
}

void VideoCallDialogState::toggleCamera() {
  if (m_calls) m_calls->toggleCamera();
}

void VideoCallDialogState::end() {
  if (m_calls) ChatState::reported(m_chat, m_calls->hangUp());
}

void VideoCallDialogState::chooseSource(const QString& sourceId) {
  // Only the first answer while the picker is open counts, so shareNow resumes exactly once.
  if (!m_pickerOpen) return;
  // The picker state is reset and changed is emitted before the answer, so the resumed shareNow
  // sees the picker closed.
  m_pickerOpen = false;
  m_sources.clear();
  notify();
  emit pickerAnswered(sourceId);
}

void VideoCallDialogState::close() {
  // A second close does nothing.
  if (!m_shown) return;
  m_shown = false;
  // A picker still waiting answers "no choice".
  chooseSource(QString());
}

void VideoCallDialogState::fail(std::exception_ptr error) {
  // The error line is set only while shown; the chat is told in either case.
  if (m_shown) {
    m_errorText = hollowmere::errorText(error);
    notify();
  }
  if (m_chat) m_chat->showError(error);
}

QCoro::Task<> VideoCallDialogState::shareNow() {
  // While a share step is running, repeated clicks do nothing.
  if (m_picking) co_return;
  QPointer<VideoCallDialogState> self(this);
  // The service is captured before any await, so calling setCalls mid-share does not redirect this
  // share.
  QPointer<CallService> calls = m_calls;
  if (!calls) co_return;
  m_picking = true;
  m_errorText.reset();
  notify();
  try {
    // While already sharing, the same action stops the share without opening a picker.
    if (calls->sharingScreen()) {
      calls->stopScreenShare();
    } else {
      const std::vector<media::DesktopSource> found = calls->screenSources();
      // An empty source list throws, and so reaches fail with the no-sources text.
      if (found.empty()) throw ApiException(texts::noScreenSources);
      // Checked again: the picker opens only if the window is still shown and a preview or call
      // still runs.
      if (m_shown && calls && (calls->soloPreview() || calls->call())) {
        QVariantList rows;
        for (const auto& source : found) {
          QImage thumbnail;
          // A thumbnail is built only if the RGBA buffer holds width*height*4 bytes; 160x90 needs
          // 57600. copy() detaches the image from the source's buffer, which is freed after this
          // step.
          if (source.thumbnailWidth > 0 && source.thumbnailHeight > 0 &&
              source.thumbnailRgba.size() >=
                  std::size_t(source.thumbnailWidth) * std::size_t(source.thumbnailHeight) * 4)
            thumbnail = QImage(source.thumbnailRgba.data(), source.thumbnailWidth, source.thumbnailHeight,
                               QImage::Format_RGBA8888)
                            .copy();
          const bool screen = source.kind == media::DesktopSourceKind::Screen;
          rows.append(QVariantMap{{QStringLiteral("id"), QString::fromStdString(source.id)},
                                  {QStringLiteral("name"), QString::fromStdString(source.name)},
                                  {QStringLiteral("screen"), screen},
                                  {QStringLiteral("kind"), screen ? texts::entireScreen : texts::applicationWindow},
                                  {QStringLiteral("thumbnail"), thumbnail},
                                  {QStringLiteral("hasThumbnail"), !thumbnail.isNull()}});
        }
        // Screens first, then windows, each in the order the desktop gave.
        std::stable_sort(rows.begin(), rows.end(), [](const QVariant& a, const QVariant& b) {
          return a.toMap().value(QStringLiteral("screen")).toBool() &&
                 !b.toMap().value(QStringLiteral("screen")).toBool();
        });
        m_sources = rows;
        m_pickerOpen = true;
        notify();
        emit pickerRequested();
        // Suspends until chooseSource emits pickerAnswered; an empty string means cancel.
        const QString chosen = co_await qCoro(this, &VideoCallDialogState::pickerAnswered);
        // The dialog may have been destroyed while the picker waited; if so, nothing else is
        // touched.
        if (!self) co_return;
        // The chosen source is shared only if a session still exists when the answer arrives.
        if (!chosen.isEmpty() && calls && (calls->soloPreview() || calls->call())) calls->shareScreen(chosen);
      }
    }
  } catch (...) {
    if (!self) co_return;
    fail(std::current_exception());
  }
  if (!self) co_return;
  // m_picking is cleared only while shown; after close it stays true, which keeps share disabled.
  if (m_shown) {
    m_picking = false;
    notify();
  }
}

QCoro::Task<> VideoCallDialogState::recordNow() {
  QPointer<VideoCallDialogState> self(this);
  QPointer<CallService> calls = m_calls;
  if (!calls) co_return;
  m_errorText.reset();
  notify();
  try {
    // A failure is passed to fail only if this object still exists.
    co_await calls->startSoloRecording();
  } catch (...) {
    if (self) fail(std::current_exception());
  }
}

}  // namespace hollowmere
