// Workspace operations: loading, channels, read marks, pins, typing notices,
// search, the library, invitations and the refresh of call messages.
#include "chat_state.h"

#include <QDateTime>
#include <QUrl>

namespace hollowmere {

namespace {

// Holds a result or a captured exception, so parallel fetches can all be awaited before any
// failure is rethrown.
struct Outcome {
  QJsonValue value;
  std::exception_ptr failure;
};

// Never throws: a missing client or a failed request is returned as the failure.
QCoro::Task<Outcome> fetch(QPointer<ChatApi> api, QString path) {
  Outcome outcome;
  try {
    if (!api) throw ApiException(texts::couldNotConnect);
    outcome.value = co_await api->request(path);
  } catch (...) {
    outcome.failure = std::current_exception();
  }
  co_return outcome;
}

}  // namespace

// Needs a client and a signed-in user; otherwise it does nothing.
QCoro::Task<> ChatState::refresh() {
  QPointer<ChatState> self(this);
  if (!m_api || !m_user) co_return;
  QPointer<ChatApi> api = m_api;
  // All four start now; each is awaited in turn, so the slowest sets the pace.
  auto channelsTask = fetch(api, QStringLiteral("/api/channels"));
  auto membersTask = fetch(api, QStringLiteral("/api/members"));
  auto messagesTask = fetch(api, messagesRoute());
  auto readsTask = fetch(api, QStringLiteral("/api/reads"));
  const Outcome channels = co_await channelsTask;
  const Outcome members = co_await membersTask;
  const Outcome messages = co_await messagesTask;
  const Outcome reads = co_await readsTask;
  if (!self) co_return;
  // The first failure in the order channels, members, messages, reads is rethrown, and nothing is
  // applied.
  for (const Outcome* outcome : {&channels, &members, &messages, &reads})
    if (outcome->failure) std::rethrow_exception(outcome->failure);
  // A session that ended or changed meanwhile must not get the old workspace back.
  if (m_api != api) co_return;
  // All rows are built before any assignment, so the four collections are replaced together.
  auto channelRows = std::make_shared<Records>(rows(channels.value));
  auto memberRows = std::make_shared<Records>(rows(members.value));
  Records messageRows = rows(messages.value);
  auto readRows = std::make_shared<Records>(rows(reads.value));
  m_channels = channelRows;
  m_members = memberRows;
  // A page exactly pageSize long means older messages may exist; a shorter page means the start
  // was reached.
  m_hasOlder = messageRows.size() == pageSize;
  m_messages = messageRows;
  m_reads = readRows;
  notify();
}

// Refetches only the members; the answer is discarded if the client changed meanwhile.
QCoro::Task<> ChatState::refreshMembers() {
  QPointer<ChatState> self(this);
  QPointer<ChatApi> api = m_api;
  if (!api) co_return;
  const QString path = QStringLiteral("/api/members");
  const QJsonValue answer = co_await api->request(path);
  if (!self || m_api != api) co_return;
  m_members = std::make_shared<Records>(rows(answer));
  notify();
}

// Awaits the work and turns a failure into a shown error, unless the state is gone or disposed. It
// returns whether the work succeeded, which lets background tasks report their own failures.
QCoro::Task<bool> ChatState::reported(QPointer<ChatState> chat, QCoro::Task<> work) {
  std::exception_ptr failure;
  try {
    co_await std::move(work);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && chat && !chat->m_disposed) chat->showError(failure);
  co_return !failure;
}

// Creates the channel, reloads the channel list on the same path, then selects the new channel by
// the id the server returned.
QCoro::Task<> ChatState::addChannel(QString name, QString description) {
  QPointer<ChatState> self(this);
  QPointer<ChatApi> api = connectedApi();
  const QJsonObject body{{QStringLiteral("name"), name}, {QStringLiteral("description"), description}};
  const QString path = QStringLiteral("/api/channels");
  const QString method = QStringLiteral("POST");
  const QJsonValue created = co_await api->request(path, method, body);
  // A null client means it was replaced during the request, so the rest is skipped.
  if (!self || !api) co_return;
  const QJsonValue list = co_await api->request(path);
  if (!self) co_return;
  m_channels = std::make_shared<Records>(rows(list));
  const QString id = created.toObject().value(QStringLiteral("id")).toString();
  co_await selectChannel(id);
}

QCoro::Task<> ChatState::selectChannel(QString channelId) {
  QPointer<ChatState> self(this);
  // Messages are cleared at once so the previous channel's messages are not shown. The answer is
  // dropped if another channel was selected meanwhile.
  m_channelId = channelId;
  m_messages = Records();
  m_typingName.reset();
  notify();
  QPointer<ChatApi> api = connectedApi();
  const QString path = QStringLiteral("/api/channels/") + channelId + QStringLiteral("/messages");
  const QJsonValue page = co_await api->request(path);
  if (!self || m_channelId != channelId) co_return;
  m_messages = rows(page);
  m_hasOlder = m_messages.size() == pageSize;
  co_await markRead();
  if (!self) co_return;
  notify();
}

// Does nothing without messages, a live connection or a client. The read time is the newest loaded
// message's created_at.
QCoro::Task<> ChatState::markRead() {
  QPointer<ChatState> self(this);
  if (m_messages.isEmpty() || !m_connected || !m_api) co_return;
  QPointer<ChatApi> api = m_api;
  const QString channelId = m_channelId;
  // True only in the general channel outside a project thread; clearUnread receives this choice.
  const bool everyChannel = !isProjectThread() && isGeneral();
  const QJsonObject body{{QStringLiteral("readAt"), m_messages.last().value(QStringLiteral("created_at"))}};
  const QString path = QStringLiteral("/api/channels/") + channelId + QStringLiteral("/read");
  const QString method = QStringLiteral("POST");
  co_await api->request(path, method, body);
  if (!self || m_disposed) co_return;
  clearUnread(*m_channels, channelId, everyChannel);
  notify();
  // The channel records are the root's too: its views show the counts.
  if (ChatState* root = rootState(); root != this) root->notify();
}

// True when some other user's mark in the same channel is at or after the message's time. For
// example, a message at 100 is seen by a mark at 100. The signed-in user's own marks never count.
bool ChatState::seen(const QJsonObject& message) const {
  const QString me = userId();
  const QString channelId = message.value(QStringLiteral("channel_id")).toString();
  const qint64 createdAt = message.value(QStringLiteral("created_at")).toInteger();
  for (const auto& mark : *m_reads) {
    if (mark.value(QStringLiteral("user_id")).toString() != me &&
        mark.value(QStringLiteral("channel_id")).toString() == channelId &&
        mark.value(QStringLiteral("read_at")).toInteger() >= createdAt)
      return true;
  }
  return false;
}

QCoro::Task<> ChatState::pin(QJsonObject message) {
  QPointer<ChatApi> api = connectedApi();
  // Sends the opposite of the current flag, which counts as pinned only when it equals the number
  // 1.
  const bool pinned = message.value(QStringLiteral("pinned")) == QJsonValue(1);
  const QJsonObject body{{QStringLiteral("pinned"), !pinned}};
  const QString path =
      QStringLiteral("/api/messages/") + message.value(QStringLiteral("id")).toString() + QStringLiteral("/pin");
  const QString method = QStringLiteral("POST");
  co_await api->request(path, method, body);
}

void ChatState::typing() {
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  // At most one notice per 1500 ms. It sends at 0, skips at 1200 and sends again at 1500. The time
  // is recorded even when sendEvent drops the notice for lack of a connection.
  if (now - m_lastTypingSentAt > 1499) {
    m_lastTypingSentAt = now;
    sendEvent(
        QJsonObject{{QStringLiteral("type"), QStringLiteral("typing")}, {QStringLiteral("channelId"), m_channelId}});
  }
}

QCoro::Task<QList<QJsonObject>> ChatState::search(QString query) {
  QPointer<ChatApi> api = connectedApi();
  const QString path = searchPath(query);
  const QJsonValue answer = co_await api->request(path);
  co_return rows(answer);
}

QCoro::Task<QList<QJsonObject>> ChatState::library(QString filter) {
  QPointer<ChatApi> api = connectedApi();
  const QString path = libraryPath(filter);
  const QJsonValue answer = co_await api->request(path);
  co_return rows(answer);
}

namespace {
QString queryComponent(const QString& text) {
  // Form-style encoding: every character outside the unreserved set is percent-encoded, then
  // spaces become plus signs. "a b&c" becomes "a+b%26c", and a literal plus becomes %2B.
  QString encoded = QString::fromLatin1(QUrl::toPercentEncoding(text));
  encoded.replace(QLatin1String("%20"), QLatin1String("+"));
  return encoded;
}
}  // namespace

QString ChatState::searchPath(const QString& query) { return QStringLiteral("/api/search?q=") + queryComponent(query); }

QString ChatState::libraryPath(const QString& filter) {
  return QStringLiteral("/api/library?filter=") + queryComponent(filter);
}

QCoro::Task<QJsonObject> ChatState::invite() {
  QPointer<ChatApi> api = connectedApi();
  const QString path = QStringLiteral("/api/invites");
  const QString method = QStringLiteral("POST");
  const QJsonValue answer = co_await api->request(path, method);
  co_return answer.toObject();
}

// Returns the first member who is not the signed-in user, or nothing if there is none.
std::optional<QJsonObject> ChatState::partner() const {
  const QString me = userId();
  for (const auto& member : *m_members)
    if (member.value(QStringLiteral("id")).toString() != me) return member;
  return std::nullopt;
}

// Fetches the call and refreshes every loaded message carrying its id. A 403 or 404 ends quietly,
// and any other failure is rethrown.
QCoro::Task<> ChatState::updateCallMessages(QString callId) {
  QPointer<ChatState> self(this);
  QPointer<ChatApi> api = connectedApi();
  const QString path = QStringLiteral("/api/calls/") + callId;
  QJsonValue answer;
  try {
    answer = co_await api->request(path);
  } catch (const ApiException& error) {
    // A call this person may not read (or that is gone) has no card here to
    // refresh; it is nothing to warn them about.
    if (error.status == 403 || error.status == 404) co_return;
    throw;
  }
  if (!self || m_disposed) co_return;
  const QJsonObject call = answer.toObject();
  for (auto& message : m_messages)
    if (message.value(QStringLiteral("call_id")).toString() == callId) message = withCallMembers(message, call);
  notify();
}

}  // namespace hollowmere
