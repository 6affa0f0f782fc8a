// Construction, release, drafts, errors and the conversation rules that the
// root state and the scopes share.
#include "chat_state.h"

#include "../platform/credential_store.h"
#include "../platform/environment.h"

#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QTimer>
#include <QUuid>
#include <QWebSocket>

#include <algorithm>

namespace hollowmere {

namespace {

// A missing created_at reads as 0, so such a message sorts first.
qint64 createdAt(const QJsonObject& message) { return message.value(QStringLiteral("created_at")).toInteger(); }

}  // namespace

ChatState::ChatState(Options options, QObject* parent) : QObject(parent) {
  m_storage = options.storage;
  // With no store given the root owns a keychain store through m_ownStorage; m_storage is only
  // borrowed in either case.
  if (!m_storage) {
    m_ownStorage = std::make_unique<KeychainStore>();
    m_storage = m_ownStorage.get();
  }
  // An explicit option wins; otherwise only the exact value "true" turns test mode on.
  m_testMode = options.testMode ? *options.testMode : environmentValue("HOLLOWMERE_TEST_MODE") == QLatin1String("true");
  m_network = new QNetworkAccessManager(this);
  m_testServer = options.testServer.value_or(texts::testServer);
  m_events = new EventStream(this);
}

// A scope has no QObject parent and no network manager of its own; it borrows the root's store,
// which it never owns.
ChatState::ChatState(ScopeTag, ChatState* root) : QObject(nullptr) {
  m_storage = root->storage();
  m_testMode = root->testMode();
  m_events = new EventStream(this);
}

ChatState::~ChatState() { releaseState(); }

QPointer<ChatApi> ChatState::connectedApi() const {
  if (!m_api) throw ApiException(texts::couldNotConnect);
  return m_api.data();
}

QNetworkAccessManager* ChatState::network() const {
  if (m_network) return m_network;
  const ChatState* root = rootState();
  // A scope falls back to its root's manager; the root != this check stops a root without a
  // manager from recursing into itself.
  return root != this ? root->network() : nullptr;
}

bool ChatState::reconnectPending() const { return m_reconnectTimer && m_reconnectTimer->isActive(); }

// Drafts are kept in the root, so a pane's draft outlives the scope that wrote it; this returns a
// copy.
QMap<QString, QString> ChatState::drafts() const { return rootState()->m_drafts; }

void ChatState::setDraft(const QString& key, const QString& text) { rootState()->m_drafts.insert(key, text); }

void ChatState::removeDraft(const QString& key) { rootState()->m_drafts.remove(key); }

void ChatState::showError(QString text) {
  m_error = std::move(text);
  notify();
}

void ChatState::clearError() {
  m_error.reset();
  notify();
}

void ChatState::cancelTimers() {
  if (m_reconnectTimer) m_reconnectTimer->stop();
  if (m_typingTimer) m_typingTimer->stop();
}

void ChatState::dispose() { releaseState(); }

void ChatState::releaseState() {
  if (m_released) return;
  // Both the destructor and dispose arrive here; the flag makes every later call a no-op.
  m_released = true;
  m_disposed = true;
  // Listeners go first: closing the client below may resume waiting steps,
  // and nothing they do may reach a view any more.
  disconnect(this, &ChatState::changed, nullptr, nullptr);
  ++m_connectionGeneration;
  cancelTimers();
  if (QWebSocket* socket = m_socket) {
    // The field is cleared and the socket's connections to this state removed before closing, so
    // close cannot call back into a state being released; deleteLater lets any signal of the
    // socket still running finish first.
    m_socket = nullptr;
    socket->disconnect(this);
    socket->close();
    socket->deleteLater();
  }
  m_connected = false;
  // An attempt still opening ends now rather than when its time limit passes.
  if (QWebSocket* opening = m_openingSocket) opening->abort();
  if (m_events) m_events->close();
  if (ChatApi* api = m_api) {
    // The client is unlinked before it is closed, so steps resumed by close find no client here.
    m_api = nullptr;
    api->close();
    api->deleteLater();
  }
}

// Conversation rules ---------------------------------------------------------

QJsonObject ChatState::channel() const {
  for (const auto& record : *m_channels)
    if (record.value(QStringLiteral("id")).toString() == m_channelId) return record;
  // When the id is not in the list, for example before channels load, the fallback record makes
  // isGeneral true.
  return QJsonObject{{QStringLiteral("name"), QStringLiteral("general")}, {QStringLiteral("description"), QString()}};
}

bool ChatState::isGeneral() const {
  return channel().value(QStringLiteral("name")).toString() == QLatin1String("general");
}

bool ChatState::belongs(const QJsonObject& message) const {
  // The general channel takes messages of every channel; any other takes only its own.
  return isGeneral() || message.value(QStringLiteral("channel_id")).toString() == m_channelId;
}

void ChatState::upsert(QJsonObject message) {
  if (!belongs(message)) return;
  const QString id = message.value(QStringLiteral("id")).toString();
  // From the end: edits and repeats are nearly always of recent messages.
  for (auto held = m_messages.rbegin(); held != m_messages.rend(); ++held) {
    if (held->value(QStringLiteral("id")).toString() == id) {
      *held = message;
      return;
    }
  }
  // Sorting is only needed when an update moved a message's time (or a page came
  // unsorted); otherwise inserting after every message of the same time or earlier is
  // what a stable sort would give, without sorting ten thousand messages for each new one.
  Records next = m_messages;
  const auto byTime = [](const QJsonObject& a, const QJsonObject& b) { return createdAt(a) < createdAt(b); };
  if (std::is_sorted(next.begin(), next.end(), byTime)) {
    // For times 10, 20, 20, 30 a new message at 20 goes after both 20s, at index 3.
    next.insert(std::upper_bound(next.begin(), next.end(), message, byTime), message);
  } else {
    next.append(message);
    std::stable_sort(next.begin(), next.end(), byTime);
  }
  m_messages = next;
}

void ChatState::receiveMessage(QJsonObject message) {
  // upsert alone does not notify; send calls it and notifies only after its draft step.
  upsert(std::move(message));
  notify();
}

void ChatState::focusConversation(QString channelId, QList<QJsonObject> messages, bool hasOlder) {
  m_channelId = std::move(channelId);
  m_messages = std::move(messages);
  m_hasOlder = hasOlder;
  notify();
}

QString ChatState::pageBefore(qint64 time) const {
  return pageRoute() + QStringLiteral("?before=") + QString::number(time);
}

QCoro::Task<> ChatState::loadOlder() {
  QPointer<ChatState> self(this);
  if (m_messages.isEmpty() || !m_hasOlder || !m_api) co_return;
  const QString noted = m_channelId;
  // Messages are sorted by created_at, so the first one is the oldest and its time bounds the
  // older page.
  const QString path = pageBefore(createdAt(m_messages.first()));
  QPointer<ChatApi> api = m_api;
  const QJsonValue page = co_await api->request(path);
  if (!self || m_disposed) co_return;
  // A page fetched for a channel the state has since left is dropped.
  if (m_channelId != noted) co_return;
  const Records older = rows(page);
  m_messages = older + m_messages;
  // A full page of 100 means there may be more; any shorter page ends paging.
  m_hasOlder = older.size() == pageSize;
  notify();
}

QCoro::Task<QJsonObject> ChatState::send(QString text, std::optional<QString> clientId, std::optional<QJsonObject> file,
                                         std::optional<QString> replyTo) {
  QPointer<ChatState> self(this);
  // Both checks throw before any request is made, and the draft is left untouched.
  if (!m_connected) throw ApiException(texts::waitingForConnection);
  if (!m_api) throw ApiException(texts::couldNotConnect);
  const QString route = pageRoute();
  QJsonObject body;
  body.insert(QStringLiteral("body"), text);
  // Without a given client id a fresh UUID is sent.
  body.insert(QStringLiteral("clientId"), clientId ? *clientId : QUuid::createUuid().toString(QUuid::WithoutBraces));
  if (file) body.insert(QStringLiteral("fileId"), file->value(QStringLiteral("id")));
  if (replyTo) body.insert(QStringLiteral("replyTo"), *replyTo);
  // Taken before the await, since the focused channel may change while the request runs.
  const QString key = conversationKey();
  QPointer<ChatApi> api = m_api;
  const QString method = QStringLiteral("POST");
  const QJsonValue answer = co_await api->request(route, method, body);
  const QJsonObject stored = answer.toObject();
  // After disposal the stored message is still returned to the caller but not kept here.
  if (!self || m_disposed) co_return stored;
  upsert(stored);
  ChatState* root = rootState();
  // The draft goes only when it still equals the sent text, so words typed during the request
  // stay.
  if (root && root->m_drafts.contains(key) && root->m_drafts.value(key) == text) root->m_drafts.remove(key);
  notify();
  co_return stored;
}

// Pure helpers ----------------------------------------------------------------

QList<QJsonObject> ChatState::rows(const QJsonValue& value) {
  // One non-array value or non-object element rejects the whole page.
  if (!value.isArray()) throw ApiException(texts::unexpectedResponse);
  Records out;
  const QJsonArray list = value.toArray();
  out.reserve(list.size());
  for (const auto& item : list) {
    if (!item.isObject()) throw ApiException(texts::unexpectedResponse);
    out.append(item.toObject());
  }
  return out;
}

QJsonObject ChatState::withCallMembers(QJsonObject message, const QJsonObject& call) {
  static const QList<QPair<QString, QString>> mapping = {
      {QStringLiteral("state"), QStringLiteral("call_state")},
      {QStringLiteral("answered_at"), QStringLiteral("call_answered_at")},
      {QStringLiteral("ended_at"), QStringLiteral("call_ended_at")},
      {QStringLiteral("transcript_status"), QStringLiteral("transcript_status")},
      {QStringLiteral("recording_allowed"), QStringLiteral("recording_allowed")},
      {QStringLiteral("media_type"), QStringLiteral("media_type")},
      {QStringLiteral("solo"), QStringLiteral("solo_recording")},
      {QStringLiteral("replay_status"), QStringLiteral("replay_status")},
  };
  // For a call holding state "ended" and no answered_at, the message gets call_state "ended" and
  // loses call_answered_at.
  for (const auto& [from, to] : mapping) {
    const QJsonValue value = call.value(from);
    // Missing and null mean the same; an absent member stays absent.
    if (value.isUndefined()) message.remove(to);
    else message.insert(to, value);
  }
  return message;
}

QByteArray ChatState::authBody(const QString& email, const QString& password, const std::optional<QString>& name,
                               const std::optional<QString>& code) {
  // The email is trimmed and the password sent as given; name and code follow only when present,
  // in that order.
  QList<QPair<QString, QJsonValue>> members{{QStringLiteral("email"), email.trimmed()},
                                            {QStringLiteral("password"), password}};
  if (name) members.append({QStringLiteral("name"), *name});
  if (code) members.append({QStringLiteral("code"), *code});
  return orderedJson(members);
}

void ChatState::clearUnread(Records& channels, const QString& channelId, bool everyChannel) {
  // Everything else on each record is kept; only unread is set to 0.
  for (auto& record : channels)
    if (everyChannel || record.value(QStringLiteral("id")).toString() == channelId)
      record.insert(QStringLiteral("unread"), 0);
}

std::optional<QString> ChatState::memberName(const QString& id) const {
  // The first member with the id gives its name; an unknown id gives nullopt.
  for (const auto& member : *m_members)
    if (member.value(QStringLiteral("id")).toString() == id) return member.value(QStringLiteral("name")).toString();
  return std::nullopt;
}

}  // namespace hollowmere
