/*
 * Holds the state of the source dialog. Once start() is called with a chat set, one request
 * fetches the source record named by the reference's id. Every property is then read from that
 * answer or from the reference. The answer and any failure are kept in m_detail and m_failure,
 * which phase() reduces to three states. Each setter and the fetch end by emitting changed().
 */
#include "project_source.h"

#include "calls/call_window_hook.h"
#include "project_records.h"
#include "project_texts.h"

#include <QUrl>

namespace hollowmere {

void ProjectSourceDialogState::setChat(ChatState* chat) {
  m_chat = chat;
  emit changed();
}

void ProjectSourceDialogState::setReference(const QJsonObject& reference) {
  m_reference = reference;
  emit changed();
}

QString ProjectSourceDialogState::phase() const {
  if (m_failure) return QStringLiteral("failed");
  return m_detail ? QStringLiteral("ready") : QStringLiteral("loading");
}

QString ProjectSourceDialogState::metaLine() const {
  const QJsonObject d = detail();
  return d.value(QStringLiteral("speaker")).toString() + QStringLiteral(" · #") +
         d.value(QStringLiteral("channel")).toString() + QStringLiteral(" · ") +
         projects::projectTime(d.value(QStringLiteral("at")));
}

QString ProjectSourceDialogState::callAtText(const QJsonValue& startMs) {
  // A value that is not a number counts as 0. For example, 125000 ms gives 125000/60000 = 2
  // minutes and (125000/1000)%60 = 5 seconds, shown as "Call at 2:05". Minutes never roll over
  // into hours.
  const qint64 offset = startMs.isDouble() ? qint64(startMs.toDouble()) : 0;
  return QStringLiteral("Call at ") + QString::number(offset / 60000) + QLatin1Char(':') +
         QStringLiteral("%1").arg((offset / 1000) % 60, 2, 10, QLatin1Char('0'));
}

QString ProjectSourceDialogState::callAt() const {
  return transcript() ? callAtText(detail().value(QStringLiteral("start_ms"))) : QString();
}

bool ProjectSourceDialogState::sourceChanged() const {
  // This stays false until the answer has arrived, then compares the answer's hash with the one
  // stored in the reference.
  return m_detail && detail().value(QStringLiteral("hash")) != m_reference.value(QStringLiteral("hash"));
}

QString ProjectSourceDialogState::originalQuote() const {
  return QStringLiteral("Original quote: ") + m_reference.value(QStringLiteral("quote")).toString();
}

QString ProjectSourceDialogState::sourcePath(const QString& id) {
  // The id is percent-encoded so that a slash or other reserved character inside it stays within
  // one path segment.
  return QStringLiteral("/api/projects/sources/") + QString::fromLatin1(QUrl::toPercentEncoding(id));
}

void ProjectSourceDialogState::start() {
  // Without a chat this returns before setting m_started, so a later call made after setChat can
  // still start the request.
  if (m_started || !m_chat) return;
  m_started = true;
  fetch();
}

QCoro::Task<> ProjectSourceDialogState::fetch() {
  QPointer<ProjectSourceDialogState> self(this);
  QPointer<ChatApi> api = m_chat->api();
  std::optional<QJsonObject> detail;
  std::optional<QString> failure;
  try {
    if (!api) throw ApiException(hollowmere::texts::couldNotConnect);
    const QString path = sourcePath(m_reference.value(QStringLiteral("id")).toString());
    const QJsonValue answer = co_await api->request(path);
    detail = answer.toObject();
  } catch (...) {
    // Any exception becomes the failure text, including the one thrown for a missing api. phase()
    // checks the failure first.
    failure = projects::texts::couldNotLoadSource + errorText(std::current_exception());
  }
  // The dialog may be destroyed while the request is awaited. After that happens nothing is
  // written back.
  if (!self) co_return;
  m_detail = detail;
  m_failure = failure;
  emit changed();
}

void ProjectSourceDialogState::openRecordedCall() {
  // Does nothing until the answer has loaded.
  if (m_detail) CallWindowHook::instance()->openRecordedCall(m_chat, *m_detail);
}

}  // namespace hollowmere
