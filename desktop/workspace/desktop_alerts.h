#pragma once

#include "calls/call_service.h"
#include "client/chat_state.h"

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QWindow>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace hollowmere {

class DesktopNotifications;

// Desktop notifications for what happens while the window is in the
// background: a partner's message (sender and first line, one bubble per
// conversation, replaced as more arrive) unless the person turned them off,
// and an incoming call. A click brings the window forward at that
// conversation, or at the call banner.
class DesktopAlerts : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(hollowmere::ChatState* chat READ chat WRITE setChat NOTIFY changed)
  Q_PROPERTY(hollowmere::CallService* calls READ calls WRITE setCalls NOTIFY changed)
  Q_PROPERTY(QWindow* window MEMBER m_window NOTIFY changed)

 public:
  explicit DesktopAlerts(QObject* parent = nullptr);
  ~DesktopAlerts() override;

  ChatState* chat() const { return m_chat; }
  void setChat(ChatState* chat);
  CallService* calls() const { return m_calls; }
  void setCalls(CallService* calls);
  // The service the bubbles go to; the session bus's unless one is given.
  void setNotifications(DesktopNotifications* notifications);

  // The bubble of a message: its title (the sender) and its text (the first
  // line, or the attachment's name for a bare attachment).
  static QString messageTitle(const QJsonObject& message);
  static QString messageText(const QJsonObject& message);
  static constexpr int textLimit = 200;

 signals:
  void changed();
  void openConversation(const QString& channelId);
  void openCall();

 private:
  void onEvent(const QJsonObject& event);
  void onActivated(const QString& key);
  void closeRead();
  void callChanged();
  bool windowActive() const;
  QString userId() const;

  QPointer<ChatState> m_chat;
  QPointer<QWindow> m_window;
  std::unique_ptr<EventSubscription> m_events;
  QMetaObject::Connection m_chatConnection;
  QPointer<CallService> m_calls;
  QMetaObject::Connection m_callsConnection;
  DesktopNotifications* m_notifications = nullptr;
  // Conversations with a bubble on the desktop, by channel id.
  QSet<QString> m_shown;
  // The ringing call with a bubble on the desktop.
  QString m_callId;
};

}  // namespace hollowmere
