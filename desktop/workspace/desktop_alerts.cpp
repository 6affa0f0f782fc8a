#include "desktop_alerts.h"

#include "message_format.h"
#include "platform/desktop_notifications.h"
#include "texts.h"
#include "client/record_id.h"

namespace hollowmere {

namespace {
const QString callKey = QStringLiteral("call");
const QString channelPrefix = QStringLiteral("channel:");
}  // namespace

DesktopAlerts::DesktopAlerts(QObject* parent) : QObject(parent) { setNotifications(new DesktopNotifications(this)); }

DesktopAlerts::~DesktopAlerts() = default;

void DesktopAlerts::setNotifications(DesktopNotifications* notifications) {
  if (m_notifications) disconnect(m_notifications, nullptr, this, nullptr);
  m_notifications = notifications;
  connect(m_notifications, &DesktopNotifications::activated, this, &DesktopAlerts::onActivated);
}

void DesktopAlerts::setChat(ChatState* chat) {
  if (chat == m_chat) return;
  m_events.reset();
  disconnect(m_chatConnection);
  m_chat = chat;
  if (chat) {
    QPointer<DesktopAlerts> self(this);
    m_events = chat->events()->subscribe([self](const QJsonObject& event) {
      if (self) self->onEvent(event);
    });
    m_chatConnection = connect(chat, &ChatState::changed, this, &DesktopAlerts::closeRead);
  }
  emit changed();
}

QString DesktopAlerts::userId() const {
  return m_chat && m_chat->user() ? idText(m_chat->user()->value(QStringLiteral("id"))) : QString();
}

bool DesktopAlerts::windowActive() const { return m_window && m_window->isActive(); }

QString DesktopAlerts::messageTitle(const QJsonObject& message) {
  const QString name = message.value(QStringLiteral("user_name")).toString().trimmed();
  return name.isEmpty() ? texts::yourPartnerCalling : name;
}

QString DesktopAlerts::messageText(const QJsonObject& message) {
  QString line = message.value(QStringLiteral("body")).toString().trimmed().section(QLatin1Char('\n'), 0, 0).trimmed();
  if (line.isEmpty()) line = message.value(QStringLiteral("file_name")).toString();
  if (line.size() > textLimit) line = line.left(textLimit - 1).trimmed() + QStringLiteral("…");
  return line;
}

void DesktopAlerts::onEvent(const QJsonObject& event) {
  if (!m_chat || event.value(QStringLiteral("type")).toString() != QLatin1String("message.created")) return;
  const QJsonObject message = event.value(QStringLiteral("message")).toObject();
  const QString me = userId();
  // Calls ring through the call service; one's own messages need no bubble.
  if (me.isEmpty() || idText(message.value(QStringLiteral("user_id"))) == me ||
      message.value(QStringLiteral("kind")).toString() == QLatin1String("call"))
    return;
  if (!m_chat->messageNotifications() || windowActive()) return;
  const QString channelId = idText(message.value(QStringLiteral("channel_id")));
  m_shown.insert(channelId);
  m_notifications->show(channelPrefix + channelId, messageTitle(message), messageText(message),
                        QStringLiteral("im.received"));
}

void DesktopAlerts::setCalls(CallService* calls) {
  if (calls == m_calls) return;
  disconnect(m_callsConnection);
  m_calls = calls;
  if (calls) m_callsConnection = connect(calls, &CallService::changed, this, &DesktopAlerts::callChanged);
  emit changed();
}

void DesktopAlerts::callChanged() {
  // The call service decides which incoming call rings, as for the banner.
  const bool ringing = m_calls && m_calls->incoming();
  const QString callId = ringing ? idText(m_calls->call()->value(QStringLiteral("id"))) : QString();
  if (!m_callId.isEmpty() && callId != m_callId) {
    // Answered, declined, missed or cancelled: the bubble has had its day.
    m_callId.clear();
    m_notifications->close(callKey);
  }
  if (!ringing || callId == m_callId || windowActive() || !m_chat) return;
  m_callId = callId;
  const std::optional<QJsonObject> partner = m_chat->partner();
  const QString name = partner ? partner->value(QStringLiteral("name")).toString() : QString();
  m_notifications->show(callKey, (name.isEmpty() ? texts::yourPartnerCalling : name) + texts::isCalling,
                        m_calls->isVideo() ? texts::videoCallTitle : texts::voiceCallTitle,
                        QStringLiteral("call.incoming"));
}

void DesktopAlerts::closeRead() {
  // Once the read rules clear a conversation's count, its bubble has been read too.
  if (m_shown.isEmpty() || !m_chat) return;
  const QList<QJsonObject> channels = m_chat->channels();
  for (const QJsonObject& channel : channels) {
    const QString id = idText(channel.value(QStringLiteral("id")));
    if (m_shown.contains(id) && unreadOf(channel) == 0) {
      m_shown.remove(id);
      m_notifications->close(channelPrefix + id);
    }
  }
}

void DesktopAlerts::onActivated(const QString& key) {
  if (m_window) {
    m_window->show();
    m_window->raise();
    m_window->requestActivate();
  }
  if (key == callKey) emit openCall();
  else if (key.startsWith(channelPrefix)) emit openConversation(key.mid(channelPrefix.size()));
}

}  // namespace hollowmere
