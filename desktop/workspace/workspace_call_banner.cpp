// The workspace screen's face of the calls: the banner's texts and choices,
// the "Camera & calls" step, answering, and the hook of the call window.
#include "workspace_screen.h"

namespace hollowmere {

// Cases are tried in a fixed order and the first match wins: solo, incoming, outgoing ringing,
// media connected, then connecting. For example, a solo recording with duration "0:12" gives
// soloRecordingTitle followed by "0:12". An incoming call whose partner is unknown uses
// yourPartnerCalling before isCalling.
QString WorkspaceScreenState::bannerTitleFor(const CallBannerFacts& facts) {
  if (facts.solo) return facts.hasCall ? texts::soloRecordingTitle + facts.duration : texts::cameraPreviewTitle;
  if (facts.incoming) return facts.partnerName.value_or(texts::yourPartnerCalling) + texts::isCalling;
  if (facts.outgoingRinging)
    return texts::calling + facts.partnerName.value_or(texts::yourPartner) + QStringLiteral("…");
  if (facts.mediaConnected)
    return (facts.video ? texts::videoCallTitle : texts::voiceCallTitle) + QStringLiteral(" · ") + facts.duration;
  return texts::connectingAudio;
}

QString WorkspaceScreenState::bannerSubtitleFor(const CallBannerFacts& facts) {
  if (facts.solo && !facts.hasCall) return texts::previewSubtitle;
  // An active recording outranks a mere record request. A solo session that already has a call
  // also reaches this check.
  if (facts.recording) return facts.video ? texts::recordingVideo : texts::recordingTranscript;
  if (facts.incoming && facts.recordRequested)
    return facts.video ? texts::recordedVideoCall : texts::transcriptRequested;
  return texts::privateConversation;
}

// Nobody forgets a screen that is still shown to the partner or recorded
// while the call window is minimised.
QString WorkspaceScreenState::bannerSharing() const {
  return m_calls && m_calls->sharingScreen() ? texts::sharingYourScreen : QString();
}

QString WorkspaceScreenState::answerLabelFor(bool video, bool recordRequested) {
  if (!recordRequested) return texts::answerPlain;
  return video ? texts::answerAndRecord : texts::answerAndTranscribe;
}

bool WorkspaceScreenState::recordRequested() const {
  const auto call = m_calls ? m_calls->call() : std::nullopt;
  // A missing record_requested key converts to 0, so only an explicit 1 counts as a request.
  return call && call->value(QStringLiteral("record_requested")).toInt() == 1;
}

// Collects the call and partner state into a plain struct, so the static title and subtitle
// functions read nothing else. Without a call service, every fact keeps its default.
CallBannerFacts WorkspaceScreenState::bannerFacts() const {
  CallBannerFacts facts;
  if (!m_calls) return facts;
  const auto call = m_calls->call();
  facts.solo = m_calls->isSolo();
  facts.hasCall = call.has_value();
  facts.incoming = m_calls->incoming();
  // This checks only the state field, not the direction. An incoming call that is ringing still
  // gets the incoming title, because bannerTitleFor tests incoming first.
  facts.outgoingRinging = call && call->value(QStringLiteral("state")).toString() == QLatin1String("ringing");
  facts.mediaConnected = m_calls->mediaConnected();
  facts.video = m_calls->isVideo();
  facts.recording = m_calls->recording();
  facts.recordRequested = recordRequested();
  // With no chat or no partner, partnerName stays unset, and the titles fall back through
  // value_or.
  if (const auto partner = m_chat ? m_chat->partner() : std::nullopt)
    facts.partnerName = partner->value(QStringLiteral("name")).toString();
  facts.duration = m_calls->durationLabel();
  return facts;
}

QString WorkspaceScreenState::bannerVideoTip() const {
  return m_calls && m_calls->isSolo() ? texts::openCameraRecording : texts::openVideoCall;
}

QString WorkspaceScreenState::answerLabel() const {
  return answerLabelFor(m_calls && m_calls->isVideo(), recordRequested());
}

bool WorkspaceScreenState::offersWithoutRecording() const {
  return withoutRecordingFor(m_calls && m_calls->isVideo(), recordRequested());
}

QString WorkspaceScreenState::cameraCallsPartnerText() const {
  const auto partner = m_chat ? m_chat->partner() : std::nullopt;
  const QString name = partner ? partner->value(QStringLiteral("name")).toString() : texts::yourPartner;
  return texts::orCall + name + texts::orCallRest;
}

// Starts nothing itself: it only asks the view to show the "Camera & calls" step. It is refused
// while a solo preview or a call already exists.
void WorkspaceScreenState::startCall() {
  if (!m_calls || m_calls->soloPreview() || m_calls->call()) return;
  emit cameraCallsRequested();
}

QCoro::Task<> WorkspaceScreenState::startChosen(QString choice) {
  QPointer<WorkspaceScreenState> self(this);
  QPointer<CallService> calls = m_calls;
  QPointer<ChatState> chat = m_chat;
  if (!calls || !chat) co_return;
  chat->clearError();
  try {
    // Only the exact choice "solo" starts a preview; any other value starts a real call.
    if (choice == QLatin1String("solo")) co_await calls->startSoloPreview();
    else co_await calls->start();
  } catch (...) {
    if (chat) chat->showError(std::current_exception());
    co_return;
  }
  // openVideo checks again that a preview or call exists and that it uses video.
  if (self) openVideo();
}

QCoro::Task<> WorkspaceScreenState::answerCall(bool recordConsent) {
  QPointer<WorkspaceScreenState> self(this);
  QPointer<CallService> calls = m_calls;
  QPointer<ChatState> chat = m_chat;
  if (!calls) co_return;
  try {
    co_await calls->answer(recordConsent);
  } catch (...) {
    if (chat) chat->showError(std::current_exception());
    co_return;
  }
  // A voice call that has been answered stays in the banner; only video calls open the call
  // window.
  if (self && calls && calls->isVideo()) openVideo();
}

void WorkspaceScreenState::answerWithoutRecording() {
  // The answer task goes to ChatState::reported with the chat and is not awaited here.
  if (m_calls) ChatState::reported(m_chat, m_calls->answer(false));
}

void WorkspaceScreenState::hangUpNow() {
  if (m_calls) ChatState::reported(m_chat, m_calls->hangUp());
}

void WorkspaceScreenState::toggleMute() {
  if (m_calls) m_calls->toggleMute();
}

void WorkspaceScreenState::openVideo() {
  if (m_disposed || !m_calls || (!m_calls->soloPreview() && !m_calls->call())) return;
  if (m_calls->isVideo()) emit videoCallRequested();
}

}  // namespace hollowmere
