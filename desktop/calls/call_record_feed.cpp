/*
 * Fetches a call's record from the server API and fetches it again on each "call.updated" event
 * for that call, reporting through `loaded` or `failed`. `open` must run first, since it stores
 * the chat and call id and starts the first load. `close` drops the subscription, and any answer
 * still in flight is then discarded.
 */
#include "call_record_feed.h"

#include <exception>

namespace hollowmere {

void CallRecordFeed::open(ChatState* chat, const QString& callId) {
  // Runs only once. A null chat leaves the feed unstarted, so a later call can still open it.
  if (m_started || !chat) return;
  m_started = true;
  m_chat = chat;
  m_callId = callId;
  load();
  m_events = chat->events()->subscribe([this](const QJsonObject& event) {
    if (event.value(QStringLiteral("type")).toString() == QLatin1String("call.updated") &&
        event.value(QStringLiteral("callId")).toString() == m_callId)
      load();
  });
}

void CallRecordFeed::close() {
  m_closed = true;
  m_events.reset();
}

QCoro::Task<> CallRecordFeed::load() {
  QPointer<CallRecordFeed> self(this);
  QPointer<ChatState> chat = m_chat;
  if (!chat || !chat->api() || m_closed) co_return;
  // Load A takes 1 and load B takes 2. When A's answer arrives, `m_generation` is 2, so A returns
  // without emitting.
  const quint64 generation = ++m_generation;
  QJsonObject record;
  QString failure;
  try {
    const QString recordPath = path();
    const QJsonValue answer = co_await chat->api()->request(recordPath);
    record = answer.toObject();
  } catch (...) {
    failure = errorText(std::current_exception());
  }
  // `self` is checked first because the feed may have been destroyed during the await.
  if (!self || m_closed || generation != m_generation) co_return;
  // Only the catch sets `failure`, so a non-null string marks a failed request.
  if (!failure.isNull()) {
    emit failed(failure);
    co_return;
  }
  ++m_loads;
  emit loaded(record);
}

QCoro::Task<std::optional<QString>> CallRecordFeed::retry(QString route) {
  QPointer<CallRecordFeed> self(this);
  QPointer<ChatState> chat = m_chat;
  std::optional<QString> failure;
  if (!chat || !chat->api() || m_closed) co_return failure;
  try {
    const QString retryPath = path() + route;
    const QString method = QStringLiteral("POST");
    co_await chat->api()->request(retryPath, method);
  } catch (...) {
    failure = errorText(std::current_exception());
  }
  // Reloads only after a successful request. A failure goes back to the caller and is not emitted
  // through `failed`.
  if (self && !m_closed && !failure) co_await load();
  co_return failure;
}

}  // namespace hollowmere
