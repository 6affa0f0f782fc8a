/*
 * Backs the transcript dialog. A CallRecordFeed fetches the call record, and its loaded and failed
 * signals set the record or the error text and then emit changed. Every property is derived again
 * from that record each time it is read. Static helpers turn segments into "mm:ss" stamps, the
 * Copy/Save text and the cited row, so they work without an instance. componentComplete calls
 * open, which hands the chat and call id to the feed, so both must be set by then; the destructor
 * closes the feed.
 */
#include "transcript_dialog.h"

#include "call_window_texts.h"
#include "platform/file_chooser.h"

#include <QClipboard>
#include <QGuiApplication>

namespace hollowmere {

namespace {
// A missing key or a non-string value gives an empty string, so a segment without user_name still
// renders as "[00:00] : text".
QString str(const QJsonObject& record, const char* key) { return record.value(QLatin1String(key)).toString(); }
}  // namespace

TranscriptDialogState::TranscriptDialogState(QObject* parent) : QObject(parent), m_feed(new CallRecordFeed(this)) {
  // A failed load leaves the record shown under the error.
  connect(m_feed, &CallRecordFeed::loaded, this, [this](const QJsonObject& record) {
    m_record = record;
    // Clears an earlier failure, so errorText goes empty once a reload succeeds.
    m_errorText.reset();
    notify();
  });
  connect(m_feed, &CallRecordFeed::failed, this, [this](const QString& error) {
    // The error alone is enough to make loading false, even before any record has arrived.
    m_errorText = error;
    notify();
  });
}

TranscriptDialogState::~TranscriptDialogState() { close(); }

QString TranscriptDialogState::stamp(qint64 startMs) {
  // A negative start counts as 0, and integer division drops the milliseconds: 125999 ms gives 125
  // s, which is 2 min 5 s, shown as "02:05"; 6000 s shows as "100:00".
  const qint64 seconds = std::max<qint64>(0, startMs) / 1000;
  return QStringLiteral("%1:%2").arg(seconds / 60, 2, 10, QLatin1Char('0')).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

QString TranscriptDialogState::textOf(const QJsonArray& segments) {
  QStringList lines;
  lines.reserve(segments.size());
  for (const QJsonValue& value : segments) {
    const QJsonObject segment = value.toObject();
    // start_ms is read as a JSON double and truncated to whole milliseconds before stamping.
    lines.append(QLatin1Char('[') + stamp(qint64(segment.value(QStringLiteral("start_ms")).toDouble())) +
                 QStringLiteral("] ") + str(segment, "user_name") + QStringLiteral(": ") + str(segment, "text"));
  }
  return lines.join(QStringLiteral("\n\n"));
}

int TranscriptDialogState::citedIndexIn(const QJsonArray& segments, qint64 citedMs) {
  if (citedMs < 0) return -1;
  // Every segment is looked at: the order is the server's.
  int best = -1;
  qint64 bestStart = -1;
  for (int i = 0; i < segments.size(); ++i) {
    const qint64 start = qint64(segments.at(i).toObject().value(QStringLiteral("start_ms")).toDouble());
    // Strictly greater keeps the first of several segments with the same start. For starts 0, 5000
    // and 3000 with citedMs 4000, the result is index 2, because 3000 is the latest start not
    // after 4000.
    if (start <= citedMs && start > bestStart) {
      best = i;
      bestStart = start;
    }
  }
  return best;
}

QString TranscriptDialogState::statusTextFor(const QString& status, const QString& mediaType) {
  // Any media type other than "video" gets the audio wording.
  const bool video = mediaType == QLatin1String("video");
  if (status == QLatin1String("off")) return video ? texts::transcriptOffVideo : texts::transcriptOffAudio;
  if (status == QLatin1String("awaiting_audio"))
    return video ? texts::transcriptAwaitingVideo : texts::transcriptAwaitingAudio;
  if (status == QLatin1String("processing")) return texts::transcriptProcessing;
  if (status == QLatin1String("partial")) return texts::transcriptPartial;
  if (status == QLatin1String("failed")) return texts::transcriptFailed;
  // An unknown or empty status falls through to the ready text.
  return texts::transcriptReady;
}

QString TranscriptDialogState::statusText() const {
  return m_record ? statusTextFor(str(*m_record, "transcript_status"), str(*m_record, "media_type")) : QString();
}

QJsonArray TranscriptDialogState::segmentList() const {
  return m_record ? m_record->value(QStringLiteral("segments")).toArray() : QJsonArray();
}

QVariantList TranscriptDialogState::segments() const {
  QVariantList rows;
  const QJsonArray list = segmentList();
  // Computed once, outside the loop, because citedIndex walks every segment again.
  const int cited = citedIndex();
  for (int i = 0; i < list.size(); ++i) {
    const QJsonObject segment = list.at(i).toObject();
    rows.append(
        QVariantMap{{QStringLiteral("stamp"), stamp(qint64(segment.value(QStringLiteral("start_ms")).toDouble()))},
                    {QStringLiteral("name"), str(segment, "user_name")},
                    {QStringLiteral("text"), str(segment, "text")},
                    {QStringLiteral("cited"), i == cited}});
  }
  return rows;
}

bool TranscriptDialogState::canRetry() const {
  return m_record && str(*m_record, "transcript_status") == QLatin1String("failed");
}

QString TranscriptDialogState::saveLabel() const { return texts::saveTranscript; }

void TranscriptDialogState::open() { m_feed->open(m_chat, m_callId); }

void TranscriptDialogState::close() { m_feed->close(); }

void TranscriptDialogState::copy() {
  const QString transcript = text();
  // With no record or no segments there is nothing to copy, and no notice is emitted either.
  if (transcript.isEmpty()) return;
  QGuiApplication::clipboard()->setText(transcript);
  emit notice(texts::transcriptCopied);
}

QCoro::Task<> TranscriptDialogState::saveNow() {
  QPointer<TranscriptDialogState> self(this);
  // Held as a QPointer so that an error after the chooser returns is reported only if the chat
  // still exists.
  QPointer<ChatState> chat = m_chat;
  // The text, file name and bytes are all taken before the first await, so the dialog may change
  // or be destroyed while the chooser is open.
  const QString transcript = text();
  if (transcript.isEmpty()) co_return;
  // A chooser injected through setFileChooser takes precedence over the platform's current one.
  FileChooser* chooser = m_chooser ? m_chooser : FileChooser::current();
  const QString title = texts::saveTranscript;
  // A call id "abc" gives the suggested name "call-abc.txt".
  const QString name = QStringLiteral("call-") + m_callId + QStringLiteral(".txt");
  const QByteArray bytes = transcript.toUtf8();
  try {
    co_await chooser->saveFile(title, name, bytes);
  } catch (...) {
    // Every exception from the chooser ends here; none leaves the coroutine.
    if (chat) chat->showError(std::current_exception());
  }
}

QCoro::Task<> TranscriptDialogState::retryNow() {
  QPointer<ChatState> chat = m_chat;
  const QString route = QStringLiteral("/retry-transcript");
  // The feed reports failure as an error text rather than by throwing; the text is shown only if
  // the chat still exists.
  const std::optional<QString> failure = co_await m_feed->retry(route);
  if (failure && chat) chat->showError(*failure);
}

}  // namespace hollowmere
