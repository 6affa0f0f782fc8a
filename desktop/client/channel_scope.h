#pragma once

#include "chat_state.h"

namespace hollowmere {

// The state of one conversation pane: its own messages, paging and typing
// line, mirroring the root state's session and shared lists.
class ChannelScope : public ChatState {
  Q_OBJECT
 public:
  ChannelScope(ChatState* parent, QString channelId);
  ~ChannelScope() override;

  ChatState* parentState() const { return m_parent; }
  qint64 eventCount() const { return m_eventCount; }
  bool disposed() const { return m_disposed; }
  bool isProjectThread() const override { return m_projectId.has_value(); }
  QString conversationKey() const override;

  void activate();
  QCoro::Task<> refresh() override;
  QCoro::Task<QJsonObject> send(QString text, std::optional<QString> clientId = std::nullopt,
                                std::optional<QJsonObject> file = std::nullopt,
                                std::optional<QString> replyTo = std::nullopt) override;
  void sendEvent(QJsonObject event) override;
  void showError(QString text) override;
  using ChatState::showError;
  void dispose() override;

  // The held messages merged with a fetched newest page. Once live events
  // arrived during the fetch, a held copy yields only to a strictly newer one.
  static QList<QJsonObject> mergePage(const QList<QJsonObject>& held, const QList<QJsonObject>& page,
                                      bool liveEventsArrived);

 protected:
  ChannelScope(ChatState* parent, QString channelId, std::optional<QString> projectId);

  QString pageRoute() const override;
  bool belongs(const QJsonObject& message) const override;
  ChatState* rootState() override { return m_parent ? m_parent.data() : this; }
  const ChatState* rootState() const override { return m_parent ? m_parent.data() : this; }

  std::optional<QString> m_projectId;

 private:
  void sync();
  void onEvent(const QJsonObject& event);

  QPointer<ChatState> m_parent;
  std::unique_ptr<EventSubscription> m_subscription;
  qint64 m_eventCount = 0;
};

// The discussion thread of one project, shown in its channel's pane.
class ProjectThreadScope : public ChannelScope {
  Q_OBJECT
 public:
  ProjectThreadScope(ChatState* parent, QString channelId, QString projectId);

  QString projectId() const { return *m_projectId; }
  bool acceptsMessage(const QJsonObject& message) const;
};

}  // namespace hollowmere
