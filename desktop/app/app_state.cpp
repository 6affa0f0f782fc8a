/*
 * Wires the run's single ChatState to a CallService built on it, and passes each ChatState change
 * on twice: as this object's own changed signal, and as a check of the pinned certificate. The pin
 * goes to the media player only when its server or fingerprint differs from the last one shared.
 * start and end each act at most once. start restores the session unless the run has already
 * started or ended, and end disposes the call service before the chat state.
 */
#include "app_state.h"

#include "hollowmere/media/player.h"

namespace hollowmere {

HollowmereAppState::HollowmereAppState(ChatStateOptions options, QObject* parent) : QObject(parent) {
  m_chat = new ChatState(options, this);
  m_calls = new CallService(m_chat, this);
  connect(m_chat, &ChatState::changed, this, &HollowmereAppState::sharePinnedCertificate);
  connect(m_chat, &ChatState::changed, this, &HollowmereAppState::changed);
}

void HollowmereAppState::sharePinnedCertificate() {
  const CertificatePin now = m_chat->pinnedCertificate().value_or(CertificatePin{});
  if (now.server == m_sharedPin.server && now.fingerprint == m_sharedPin.fingerprint) return;
  // The old server's trust is withdrawn with an empty fingerprint before the new pin is given, so
  // the player never keeps a pin for a server that is no longer pinned.
  if (!m_sharedPin.server.isEmpty()) media::Player::trustCertificate(m_sharedPin.server.toStdString(), std::string());
  if (!now.server.isEmpty()) media::Player::trustCertificate(now.server.toStdString(), now.fingerprint.toStdString());
  m_sharedPin = now;
}

HollowmereAppState::~HollowmereAppState() { end(); }

QString HollowmereAppState::screenFor(bool loading, bool signedIn) {
  if (loading) return QStringLiteral("starting");
  return signedIn ? QStringLiteral("signedIn") : QStringLiteral("signedOut");
}

QString HollowmereAppState::screen() const {
  // m_chat is a QPointer, so once the ChatState is destroyed this reads as "starting" and does not
  // touch a dangling object.
  return m_chat ? screenFor(m_chat->loading(), m_chat->user().has_value()) : screenFor(true, false);
}

bool HollowmereAppState::workspaceReady() const {
  return m_chat && !m_chat->loading() && m_chat->user() && !m_chat->channels().isEmpty() && m_chat->connected();
}

void HollowmereAppState::start() {
  if (m_started || m_ended) return;
  m_started = true;
  m_chat->restore();
}

void HollowmereAppState::end() {
  if (m_ended) return;
  m_ended = true;
  if (m_calls) m_calls->dispose();
  if (m_chat) m_chat->dispose();
}

}  // namespace hollowmere
