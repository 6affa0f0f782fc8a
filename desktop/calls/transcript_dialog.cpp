#include "transcript_dialog.h"

#include "call_window_texts.h"
#include "platform/file_chooser.h"

#include <QClipboard>
#include <QGuiApplication>

namespace hollowmere {

namespace {
QString str(const QJsonObject &record, const char *key) { return record.value(QLatin1String(key)).toString(); }
} // namespace

TranscriptDialogState::TranscriptDialogState(QObject *parent) : QObject(parent) {}

TranscriptDialogState::~TranscriptDialogState() { close(); }

QString TranscriptDialogState::stamp(qint64 startMs)
{
    const qint64 seconds = std::max<qint64>(0, startMs) / 1000;
    return QStringLiteral("%1:%2").arg(seconds / 60, 2, 10, QLatin1Char('0')).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

QString TranscriptDialogState::textOf(const QJsonArray &segments)
{
    QStringList lines;
    lines.reserve(segments.size());
    for (const QJsonValue &value : segments) {
        const QJsonObject segment = value.toObject();
        lines.append(QLatin1Char('[') + stamp(qint64(segment.value(QStringLiteral("start_ms")).toDouble()))
                     + QStringLiteral("] ") + str(segment, "user_name") + QStringLiteral(": ") + str(segment, "text"));
    }
    return lines.join(QStringLiteral("\n\n"));
}

QString TranscriptDialogState::statusTextFor(const QString &status, const QString &mediaType)
{
    const bool video = mediaType == QLatin1String("video");
    if (status == QLatin1String("off"))
        return video ? texts::transcriptOffVideo : texts::transcriptOffAudio;
    if (status == QLatin1String("awaiting_audio"))
        return video ? texts::transcriptAwaitingVideo : texts::transcriptAwaitingAudio;
    if (status == QLatin1String("processing"))
        return texts::transcriptProcessing;
    if (status == QLatin1String("partial"))
        return texts::transcriptPartial;
    if (status == QLatin1String("failed"))
        return texts::transcriptFailed;
    return texts::transcriptReady;
}

QString TranscriptDialogState::statusText() const
{
    return m_record ? statusTextFor(str(*m_record, "transcript_status"), str(*m_record, "media_type")) : QString();
}

QJsonArray TranscriptDialogState::segmentList() const
{
    return m_record ? m_record->value(QStringLiteral("segments")).toArray() : QJsonArray();
}

QVariantList TranscriptDialogState::segments() const
{
    QVariantList rows;
    for (const QJsonValue &value : segmentList()) {
        const QJsonObject segment = value.toObject();
        rows.append(QVariantMap{{QStringLiteral("stamp"), stamp(qint64(segment.value(QStringLiteral("start_ms")).toDouble()))},
                                {QStringLiteral("name"), str(segment, "user_name")},
                                {QStringLiteral("text"), str(segment, "text")}});
    }
    return rows;
}

bool TranscriptDialogState::canRetry() const
{
    return m_record && str(*m_record, "transcript_status") == QLatin1String("failed");
}

QString TranscriptDialogState::saveLabel() const { return texts::saveTranscript; }

QString TranscriptDialogState::path() const { return QStringLiteral("/api/calls/") + m_callId; }

void TranscriptDialogState::open()
{
    if (m_started || !m_chat)
        return;
    m_started = true;
    load();
    m_events = m_chat->events()->subscribe([this](const QJsonObject &event) {
        if (str(event, "type") == QLatin1String("call.updated") && str(event, "callId") == m_callId)
            load();
    });
}

void TranscriptDialogState::close()
{
    m_closed = true;
    m_events.reset();
}

QCoro::Task<> TranscriptDialogState::load()
{
    QPointer<TranscriptDialogState> self(this);
    QPointer<ChatState> chat = m_chat;
    if (!chat || !chat->api() || m_closed)
        co_return;
    const quint64 generation = ++m_loadGeneration;
    try {
        const QJsonValue answer = co_await chat->api()->request(path());
        if (!self || m_closed || generation != m_loadGeneration)
            co_return;
        m_record = answer.toObject();
        m_errorText.reset();
        ++m_loads;
    } catch (...) {
        if (!self || m_closed || generation != m_loadGeneration)
            co_return;
        m_errorText = hollowmere::errorText(std::current_exception());
    }
    notify();
}

void TranscriptDialogState::copy()
{
    const QString transcript = text();
    if (transcript.isEmpty())
        return;
    QGuiApplication::clipboard()->setText(transcript);
    emit notice(texts::transcriptCopied);
}

QCoro::Task<> TranscriptDialogState::saveNow()
{
    QPointer<TranscriptDialogState> self(this);
    QPointer<ChatState> chat = m_chat;
    const QString transcript = text();
    if (transcript.isEmpty())
        co_return;
    FileChooser *chooser = m_chooser ? m_chooser : FileChooser::current();
    const QString title = texts::saveTranscript;
    const QString name = QStringLiteral("call-") + m_callId + QStringLiteral(".txt");
    const QByteArray bytes = transcript.toUtf8();
    try {
        co_await chooser->saveFile(title, name, bytes);
    } catch (...) {
        if (chat)
            chat->showError(std::current_exception());
    }
}

QCoro::Task<> TranscriptDialogState::retryNow()
{
    QPointer<TranscriptDialogState> self(this);
    QPointer<ChatState> chat = m_chat;
    if (!chat || !chat->api())
        co_return;
    try {
        const QString retryPath = path() + QStringLiteral("/retry-transcript");
        const QString method = QStringLiteral("POST");
        co_await chat->api()->request(retryPath, method);
    } catch (...) {
        if (chat)
            chat->showError(std::current_exception());
        co_return;
    }
    if (self)
        co_await load();
}

} // namespace hollowmere
