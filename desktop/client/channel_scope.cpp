/*
 * A ChannelScope is a child ChatState for one conversation pane. At construction it copies the
 * parent's messages when the parent shows the same channel; a project thread then keeps only its
 * project's messages. sync mirrors the parent's client, user, shared lists and flags each time the
 * parent emits changed, and onEvent reads the parent's event stream, letting messages through only
 * when belongs accepts them. Sends, outgoing events and errors are passed on to the parent, and
 * activate hands this pane's messages to the parent as its focused conversation. dispose cuts
 * every link to the parent and drops the client before releasing.
 */
#include "channel_scope.h"

#include <QTimer>

#include <algorithm>

namespace hollowmere {

namespace {

// A missing or non-numeric member reads as 0.
qint64 integer(const QJsonObject& message, const QString& key) { return message.value(key).toInteger(); }

// The time a copy was last changed: its edit time, or its creation time.
qint64 versionTime(const QJsonObject& message) {
  const QJsonValue edited = message.value(QStringLiteral("edited_at"));
  // A null or missing edited_at falls back to created_at; for example edited_at 50 with created_at
  // 10 gives 50, and created_at 10 alone gives 10.
  if (!edited.isNull() && !edited.isUndefined()) return edited.toInteger();
  return integer(message, QStringLiteral("created_at"));
}

}  // namespace

ChannelScope::ChannelScope(ChatState* parent, QString channelId)
    : ChannelScope(parent, std::move(channelId), std::nullopt) {}

ChannelScope::ChannelScope(ChatState* parent, QString channelId, std::optional<QString> projectId)
    : ChatState(ScopeTag{}, parent), m_projectId(std::move(projectId)), m_parent(parent) {
  m_channelId = std::move(channelId);
  // The parent's messages and paging flag are reused only when the parent shows this same channel;
  // otherwise the scope starts empty until refresh fills it.
  if (parent->channelId() == m_channelId) {
    m_messages = parent->m_messages;
    m_hasOlder = parent->m_hasOlder;
  }
  if (m_projectId) {
    m_messages.removeIf([this](const QJsonObject& message) { return !belongs(message); });
    // The parent's older-page flag described the channel's route, not the thread's comments route,
    // so it is not carried over.
    m_hasOlder = false;
  }
  // Syncing before subscribing gives the scope its client and user before any event or refresh can
  // use them.
  sync();
  connect(parent, &ChatState::changed, this, &ChannelScope::sync);
  // The subscription lives in m_subscription; resetting it in dispose stops events reaching
  // onEvent.
  m_subscription = parent->events()->subscribe([this](const QJsonObject& event) { onEvent(event); });
}

ChannelScope::~ChannelScope() { dispose(); }

QString ChannelScope::conversationKey() const {
  // The "project:" prefix keeps a thread's draft apart from the draft of its channel, which is
  // keyed by the channel id alone.
  return m_projectId ? QStringLiteral("project:") + *m_projectId : m_channelId;
}

QString ChannelScope::pageRoute() const {
  if (m_projectId) return QStringLiteral("/api/projects/") + *m_projectId + QStringLiteral("/comments");
  return messagesRoute();
}

bool ChannelScope::belongs(const QJsonObject& message) const {
  // A thread accepts a message only when project_id is a string equal to its own id; a plain
  // channel scope uses the channel rule.
  if (m_projectId)
    return message.value(QStringLiteral("project_id")).toString() == *m_projectId &&
           message.value(QStringLiteral("project_id")).isString();
  return ChatState::belongs(message);
}

// Public access to the protected belongs rule.
bool ProjectThreadScope::acceptsMessage(const QJsonObject& message) const { return belongs(message); }

ProjectThreadScope::ProjectThreadScope(ChatState* parent, QString channelId, QString projectId)
    : ChannelScope(parent, std::move(channelId), std::optional<QString>(std::move(projectId))) {}

void ChannelScope::sync() {
  // m_parent is a QPointer, so a destroyed parent reads as null here and nothing is copied.
  if (m_disposed || !m_parent) return;
  // The three lists are shared_ptr copies and point at the same records as the parent's; the flags
  // are plain copies and change only at the next sync.
  m_api = m_parent->m_api;
  m_user = m_parent->m_user;
  m_channels = m_parent->m_channels;
  m_members = m_parent->m_members;
  m_reads = m_parent->m_reads;
  m_connected = m_parent->m_connected;
  m_transcriptionEnabled = m_parent->m_transcriptionEnabled;
  m_callRecordingEnabled = m_parent->m_callRecordingEnabled;
  notify();
}

void ChannelScope::onEvent(const QJsonObject& event) {
  if (m_disposed) return;
  const QString type = event.value(QStringLiteral("type")).toString();
  if (type == QLatin1String("message.created") || type == QLatin1String("message.updated")) {
    const QJsonObject message = event.value(QStringLiteral("message")).toObject();
    if (!belongs(message)) return;
    // Counting accepted messages lets a refresh in flight learn that live events arrived while it
    // waited.
    ++m_eventCount;
    receiveMessage(message);
  } else if (type == QLatin1String("projects.updated")) {
    // Only a plain scope on the general channel refetches; a failure shows in this pane's error
    // bar.
    if (!m_projectId && isGeneral()) reported(this, refresh());
  } else if (type == QLatin1String("typing")) {
    const QString from = event.value(QStringLiteral("userId")).toString();
    // Typing shows only in a plain scope, for its own channel, and never for the signed-in user.
    if (!m_projectId && event.value(QStringLiteral("channelId")).toString() == m_channelId && from != userId()) {
      startTypingDisplay(from);
      notify();
    }
  } else if (type == QLatin1String("call.updated")) {
    const QString callId = event.value(QStringLiteral("callId")).toString();
    // Call members are refreshed only when this pane holds a message of that call.
    const bool held = std::any_of(m_messages.cbegin(), m_messages.cend(), [&](const QJsonObject& message) {
      return message.value(QStringLiteral("call_id")).toString() == callId;
    });
    if (held) reported(this, updateCallMessages(callId));
  }
}

QCoro::Task<> ChannelScope::refresh() {
  QPointer<ChannelScope> self(this);
  QPointer<ChatApi> api = m_api;
  if (m_disposed || !api) co_return;
  // Taken before the request, so any event counted during the await makes the merge keep newer
  // held copies.
  const qint64 startCount = m_eventCount;
  const QString path = pageRoute();
  const QJsonValue answer = co_await api->request(path);
  // The scope may be destroyed or disposed while the request runs; self is a QPointer so this
  // check holds either way.
  if (!self || m_disposed) co_return;
  const Records page = rows(answer);

  const Records next = mergePage(m_messages, page, m_eventCount != startCount);
  m_messages = next;
  // The flag changes only when the page covers everything held: with 100 held and a full page of
  // 100, next is 100 and m_hasOlder becomes true; after loadOlder held 120, next is at least 120,
  // so the flag stays.
  if (page.size() >= next.size()) m_hasOlder = page.size() == pageSize;
  notify();
}

QList<QJsonObject> ChannelScope::mergePage(const QList<QJsonObject>& held, const QList<QJsonObject>& page,
                                           bool liveEventsArrived) {
  QHash<QString, QJsonObject> merged;
  QList<QString> order;
  // A duplicate id in held keeps its first position but takes the later copy.
  for (const auto& message : held) {
    const QString id = message.value(QStringLiteral("id")).toString();
    if (!merged.contains(id)) order.append(id);
    merged.insert(id, message);
  }
  for (const auto& fetched : page) {
    const QString id = fetched.value(QStringLiteral("id")).toString();
    const auto existing = merged.constFind(id);
    if (existing == merged.cend()) {
      order.append(id);
      merged.insert(id, fetched);
    } else if (!liveEventsArrived || versionTime(fetched) > versionTime(*existing)) {
      merged.insert(id, fetched);
    }
  }
  Records next;
  next.reserve(order.size());
  for (const auto& id : order) next.append(merged.value(id));
  // A stable sort keeps messages with equal created_at in held-then-page order.
  std::stable_sort(next.begin(), next.end(), [](const QJsonObject& a, const QJsonObject& b) {
    return integer(a, QStringLiteral("created_at")) < integer(b, QStringLiteral("created_at"));
  });
  return next;
}

QCoro::Task<QJsonObject> ChannelScope::send(QString text, std::optional<QString> clientId,
                                            std::optional<QJsonObject> file, std::optional<QString> replyTo) {
  QPointer<ChannelScope> self(this);
  const QJsonObject stored =
      co_await ChatState::send(std::move(text), std::move(clientId), std::move(file), std::move(replyTo));
  // The base send has already upserted into this scope; the parent gets the stored message too,
  // and its own belongs decides whether it holds it.
  if (self && !m_disposed && m_parent) m_parent->receiveMessage(stored);
  co_return stored;
}

void ChannelScope::activate() {
  // A project thread passes its channel id with its project-filtered messages.
  if (m_parent && !m_disposed) m_parent->focusConversation(m_channelId, m_messages, m_hasOlder);
}

void ChannelScope::sendEvent(QJsonObject event) {
  if (m_parent) m_parent->sendEvent(std::move(event));
}

void ChannelScope::showError(QString text) {
  if (m_parent) m_parent->showError(std::move(text));
}

void ChannelScope::dispose() {
  // m_released is set by releaseState, so a second dispose, including the destructor's, returns at
  // once.
  if (m_released) return;
  m_disposed = true;
  if (m_parent) disconnect(m_parent, nullptr, this, nullptr);
  m_subscription.reset();
  if (m_typingTimer) m_typingTimer->stop();
  // The client belongs to the root state; the release below must not close it.
  m_api = nullptr;
  releaseState();
}

}  // namespace hollowmere
