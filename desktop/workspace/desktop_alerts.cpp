#include "desktop_alerts.h"

#include "message_format.h"
#include "platform/desktop_notifications.h"
#include "texts.h"
#include "client/record_id.h"

namespace hollowmere {

namespace {
const QString callKey = QStringLiteral("call");
const QString channelPrefix = QStringLiteral("channel:");
} // namespace

DesktopAlerts::DesktopAlerts(QObject *parent) : QObject(parent)
{
    setNotifications(new DesktopNotifications(this));
}

DesktopAlerts::~DesktopAlerts() = default;

void DesktopAlerts::setNotifications(DesktopNotifications *notifications)
{
    if (m_notifications)
        disconnect(m_notifications, nullptr, this, nullptr);
    m_notifications = notifications;
    connect(m_notifications, &DesktopNotifications::activated, this, &DesktopAlerts::onActivated);
}

void DesktopAlerts::setChat(ChatState *chat)
{
    if (chat == m_chat)
        return;
    m_events.reset();
    disconnect(m_chatConnection);
    m_chat = chat;
    if (chat) {
        QPointer<DesktopAlerts> self(this);
        m_events = chat->events()->subscribe([self](const QJsonObject &event) {
            if (self)
                self->onEvent(event);
        });
        m_chatConnection = connect(chat, &ChatState::changed, this, &DesktopAlerts::closeRead);
    }
    emit changed();
}

QString DesktopAlerts::userId() const
{
    return m_chat && m_chat->user() ? idText(m_chat->user()->value(QStringLiteral("id"))) : QString();
}

bool DesktopAlerts::windowActive() const { return m_window && m_window->isActive(); }

QString DesktopAlerts::messageTitle(const QJsonObject &message)
{
    const QString name = message.value(QStringLiteral("user_name")).toString().trimmed();
    return name.isEmpty() ? texts::yourPartnerCalling : name;
}

QString DesktopAlerts::messageText(const QJsonObject &message)
{
    QString line = message.value(QStringLiteral("body")).toString().trimmed().section(QLatin1Char('\n'), 0, 0).trimmed();
    if (line.isEmpty())
        line = message.value(QStringLiteral("file_name")).toString();
    if (line.size() > textLimit)
        line = line.left(textLimit - 1).trimmed() + QStringLiteral("…");
    return line;
}

void DesktopAlerts::onEvent(const QJsonObject &event)
{
    if (!m_chat)
        return;
    const QString type = event.value(QStringLiteral("type")).toString();
    const QString me = userId();
    if (type == QLatin1String("message.created")) {
        const QJsonObject message = event.value(QStringLiteral("message")).toObject();
        // Calls announce themselves; one's own messages need no bubble.
        if (me.isEmpty() || idText(message.value(QStringLiteral("user_id"))) == me
            || message.value(QStringLiteral("kind")).toString() == QLatin1String("call"))
            return;
        if (!m_chat->messageNotifications() || windowActive())
            return;
        const QString channelId = idText(message.value(QStringLiteral("channel_id")));
        m_shown.insert(channelId);
        m_notifications->show(channelPrefix + channelId, messageTitle(message), messageText(message),
                              QStringLiteral("im.received"));
    } else if (type == QLatin1String("call.incoming")) {
        const QJsonObject call = event.value(QStringLiteral("call")).toObject();
        if (me.isEmpty() || idText(call.value(QStringLiteral("callee_id"))) != me || windowActive())
            return;
        const std::optional<QJsonObject> partner = m_chat->partner();
        const QString name = partner ? partner->value(QStringLiteral("name")).toString() : QString();
        const bool video = call.value(QStringLiteral("media_type")).toString() == QLatin1String("video");
        m_callId = idText(call.value(QStringLiteral("id")));
        m_notifications->show(callKey, (name.isEmpty() ? texts::yourPartnerCalling : name) + texts::isCalling,
                              video ? texts::videoCallTitle : texts::voiceCallTitle, QStringLiteral("call.incoming"));
    } else if (type == QLatin1String("call.updated")) {
        // Answered, declined or missed: the ringing bubble has had its day.
        const QJsonObject call = event.value(QStringLiteral("call")).toObject();
        if (!m_callId.isEmpty() && idText(call.value(QStringLiteral("id"))) == m_callId
            && call.value(QStringLiteral("state")).toString() != QLatin1String("ringing")) {
            m_callId.clear();
            m_notifications->close(callKey);
        }
    }
}

void DesktopAlerts::closeRead()
{
    // Once the read rules clear a conversation's count, its bubble has been read too.
    if (m_shown.isEmpty() || !m_chat)
        return;
    const QList<QJsonObject> channels = m_chat->channels();
    for (const QJsonObject &channel : channels) {
        const QString id = idText(channel.value(QStringLiteral("id")));
        if (m_shown.contains(id) && unreadOf(channel) == 0) {
            m_shown.remove(id);
            m_notifications->close(channelPrefix + id);
        }
    }
}

void DesktopAlerts::onActivated(const QString &key)
{
    if (m_window) {
        m_window->show();
        m_window->raise();
        m_window->requestActivate();
    }
    if (key == callKey)
        emit openCall();
    else if (key.startsWith(channelPrefix))
        emit openConversation(key.mid(channelPrefix.size()));
}

} // namespace hollowmere
