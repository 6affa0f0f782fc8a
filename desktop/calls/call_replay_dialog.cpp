/*
 * Keeps the replay dialog's state for QML. The record comes from a `CallRecordFeed`, and once its
 * `replay_status` is playable, a media player streams the call's replay URL using the API's
 * headers. Player callbacks run through an executor that queues them onto the application's event
 * loop; they update fields and emit `changed` or `frame`. A 250 ms timer emits `changed` from the
 * time the player opens until close, so the position labels keep moving. The start offset is held
 * as a pending seek until the media has prerolled.
 */
#include "call_replay_dialog.h"

#include "call_window_texts.h"
#include "media_layer.h"

#include <QCoreApplication>
#include <QTimer>

namespace hollowmere {

namespace {
QString str(const QJsonObject& record, const char* key) { return record.value(QLatin1String(key)).toString(); }
}  // namespace

CallReplayDialogState::CallReplayDialogState(QObject* parent)
    : QObject(parent), m_feed(new CallRecordFeed(this)), m_ticker(new QTimer(this)) {
  connect(m_feed, &CallRecordFeed::loaded, this, [this](const QJsonObject& record) {
    m_record = record;
    m_errorText.reset();
    // A player is created only when none exists and none is opening. Because a failed player is
    // kept, later loads only refresh the record.
    if (playable(replayStatus()) && !m_player && !m_opening) openPlayer();
    notify();
  });
  connect(m_feed, &CallRecordFeed::failed, this, [this](const QString& error) {
    m_errorText = error;
    // Clears the opening flag so that a later playable load can still open the player.
    m_opening = false;
    notify();
  });
  // The position moves while the media plays.
  m_ticker->setInterval(250);
  connect(m_ticker, &QTimer::timeout, this, [this] { notify(); });
}

// Closing in the destructor stops the timer, the player and the wake lock, and makes queued player
// tasks skip.
CallReplayDialogState::~CallReplayDialogState() { close(); }

QString CallReplayDialogState::statusTextFor(const std::optional<QJsonObject>& record) {
  // Statuses not matched below, including "ready" and "partial", fall through to the opening text.
  if (!record) return texts::loadingCallDetails;
  const QString status = str(*record, "replay_status");
  if (status == QLatin1String("recording")) return texts::replayRecording;
  // The same status reads differently by call state: "ringing" means the partner has not joined
  // yet.
  if (status == QLatin1String("awaiting_media"))
    return str(*record, "state") == QLatin1String("ringing") ? texts::replayWaitingForPartner
                                                             : texts::connectingRecording;
  if (status == QLatin1String("processing")) return texts::replayProcessing;
  if (status == QLatin1String("failed")) return texts::replayFailed;
  if (status == QLatin1String("off")) return texts::replayOff;
  return texts::replayOpening;
}

// 3725000 ms gives 3725 s, shown as "1:02:05". 65000 ms gives "1:05". Negative input clamps to
// "0:00".
QString CallReplayDialogState::clock(qint64 ms) {
  const qint64 seconds = std::max<qint64>(0, ms) / 1000;
  const auto two = [](qint64 n) { return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')); };
  if (seconds >= 3600)
    return QString::number(seconds / 3600) + QLatin1Char(':') + two(seconds / 60 % 60) + QLatin1Char(':') +
           two(seconds % 60);
  return QString::number(seconds / 60) + QLatin1Char(':') + two(seconds % 60);
}

QString CallReplayDialogState::replayStatus() const { return m_record ? str(*m_record, "replay_status") : QString(); }

double CallReplayDialogState::positionMs() const {
  // While a seek waits, its target is reported, so the position does not show 0 before preroll.
  if (m_pendingSeek) return double(*m_pendingSeek);
  return m_player ? double(std::max<std::int64_t>(0, m_player->positionMs())) : 0;
}

double CallReplayDialogState::durationMs() const {
  return m_player ? double(std::max<std::int64_t>(0, m_player->durationMs())) : 0;
}

void CallReplayDialogState::setVolume(double volume) {
  m_volume = std::clamp(volume, 0.0, 1.0);
  if (m_player) m_player->setVolume(m_volume);
  notify();
}

void CallReplayDialogState::open() { m_feed->open(m_chat, m_callId); }

void CallReplayDialogState::close() {
  m_closed = true;
  m_feed->close();
  m_ticker->stop();
  if (m_player) m_player->close();
  m_player.reset();
  m_wakeLock.release();
}

void CallReplayDialogState::openPlayer() {
  prepareMediaLayer();
  m_opening = true;
  QPointer<CallReplayDialogState> self(this);
  // Each task is posted to the application object. It is skipped if the dialog is gone or closed,
  // so callbacks that capture `this` never run after close.
  media::Executor executor = [self](std::function<void()> task) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, task = std::move(task)] {
          if (self && !self->m_closed) task();
        },
        Qt::QueuedConnection);
  };
  media::Player::Callbacks callbacks;
  callbacks.onFrame = [this](const media::VideoFrame& picture) {
    // Each frame is copied into a shared pointer, so a reader holding `newestFrame()` keeps its
    // copy after a newer frame replaces it.
    m_frame = std::make_shared<const media::VideoFrame>(picture);
    ++m_frameCount;
    emit frame();
  };
  callbacks.onState = [this](media::PlayerState state) { playerStateChanged(state); };
  callbacks.onError = [this](const std::string& error) {
    m_errorText = QString::fromStdString(error);
    notify();
  };
  // The player object stays even if opening fails, so this opening never tries again.
  m_player = std::make_unique<media::Player>(executor, callbacks);
  m_player->setVolume(m_volume);
  try {
    std::map<std::string, std::string> headers;
    // The API's headers are copied into the std::map the player takes.
    const auto apiHeaders = m_chat->api()->headers();
    for (auto it = apiHeaders.cbegin(); it != apiHeaders.cend(); ++it)
      headers.emplace(it.key().toStdString(), it.value().toStdString());
    const QString url = m_chat->api()->server() + m_feed->path() + QStringLiteral("/replay");
    m_player->open(url.toStdString(), headers);
    // A start offset of 0 means no seek.
    if (m_startMs > 0) m_pendingSeek = m_startMs;
    m_ticker->start();
  } catch (const std::exception& error) {
    // Only std::exception is caught here. The error is shown and the player is kept.
    m_errorText = QString::fromUtf8(error.what());
  }
  m_opening = false;
}

void CallReplayDialogState::playerStateChanged(media::PlayerState state) {
  m_playerState = state;
  // A seek is taken once the media has prerolled.
  if (m_pendingSeek && m_player && (state == media::PlayerState::Playing || state == media::PlayerState::Paused)) {
    m_player->seek(*m_pendingSeek);
    m_pendingSeek.reset();
  }
  // The wake lock is held only while playing and is released on any other state.
  if (state == media::PlayerState::Playing) m_wakeLock.acquire(texts::replayWakeReason);
  else m_wakeLock.release();
  notify();
}

void CallReplayDialogState::togglePlay() {
  if (!m_player) return;
  if (playing()) m_player->pause();
  else m_player->play();
}

void CallReplayDialogState::seek(double positionMs) {
  if (!m_player) return;
  // Before preroll, a user seek replaces the pending target instead of seeking the player.
  if (m_pendingSeek) m_pendingSeek = qint64(positionMs);
  else m_player->seek(qint64(positionMs));
  notify();
}

QCoro::Task<> CallReplayDialogState::retryNow() {
  QPointer<CallReplayDialogState> self(this);
  const QString route = QStringLiteral("/retry-replay");
  const std::optional<QString> failure = co_await m_feed->retry(route);
  // A successful retry reports through the feed's `loaded` signal. Only a failure is shown here,
  // and only while the dialog still exists and is open.
  if (failure && self && !m_closed) {
    m_errorText = failure;
    notify();
  }
}

}  // namespace hollowmere
