#pragma once

#include "call_record_feed.h"
#include "client/chat_state.h"
#include "platform/wake_lock.h"

#include "hollowmere/media/player.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

class QTimer;

namespace hollowmere {

// The state part of the replay dialog: the call record, refreshed on each
// "call.updated" of the call, the status text while the replay is not
// ready, and once it is, the one player of this opening with its controls.
class CallReplayDialogState : public QObject, public QQmlParserStatus {
  Q_OBJECT
  QML_ELEMENT
  Q_INTERFACES(QQmlParserStatus)
  Q_PROPERTY(hollowmere::ChatState* chat MEMBER m_chat NOTIFY changed)
  Q_PROPERTY(QString callId MEMBER m_callId NOTIFY changed)
  Q_PROPERTY(double startMs READ startMs WRITE setStartMs NOTIFY changed)
  Q_PROPERTY(bool hasPlayer READ hasPlayer NOTIFY changed)
  Q_PROPERTY(bool failed READ failed NOTIFY changed)
  Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
  Q_PROPERTY(bool partial READ partial NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(bool canRetry READ failed NOTIFY changed)
  Q_PROPERTY(bool playing READ playing NOTIFY changed)
  Q_PROPERTY(double positionMs READ positionMs NOTIFY changed)
  Q_PROPERTY(double durationMs READ durationMs NOTIFY changed)
  Q_PROPERTY(QString positionLabel READ positionLabel NOTIFY changed)
  Q_PROPERTY(QString durationLabel READ durationLabel NOTIFY changed)
  Q_PROPERTY(double volume READ volume WRITE setVolume NOTIFY changed)
  Q_PROPERTY(bool fullScreen MEMBER m_fullScreen NOTIFY changed)

 public:
  explicit CallReplayDialogState(QObject* parent = nullptr);
  ~CallReplayDialogState() override;

  void classBegin() override {}
  void componentComplete() override { open(); }

  void setChat(ChatState* chat) { m_chat = chat; }
  void setCallId(QString callId) { m_callId = std::move(callId); }
  qint64 startMs() const { return m_startMs; }
  void setStartMs(double startMs) { m_startMs = qint64(startMs); }

  // The text shown in place of the player; an empty record is "no record yet".
  static QString statusTextFor(const std::optional<QJsonObject>& record);
  static bool playable(const QString& replayStatus) {
    return replayStatus == QLatin1String("ready") || replayStatus == QLatin1String("partial");
  }
  // "m:ss", or "h:mm:ss" past an hour.
  static QString clock(qint64 ms);

  std::optional<QJsonObject> record() const { return m_record; }
  bool hasPlayer() const { return m_player != nullptr; }
  media::Player* player() const { return m_player.get(); }
  bool failed() const { return replayStatus() == QLatin1String("failed"); }
  QString statusText() const { return statusTextFor(m_record); }
  bool partial() const { return replayStatus() == QLatin1String("partial"); }
  QString errorText() const { return m_errorText.value_or(QString()); }
  bool playing() const { return m_playerState == media::PlayerState::Playing; }
  double positionMs() const;
  double durationMs() const;
  QString positionLabel() const { return clock(qint64(positionMs())); }
  QString durationLabel() const { return clock(qint64(durationMs())); }
  double volume() const { return m_volume; }
  void setVolume(double volume);
  bool wakeLockHeld() const { return m_wakeLock.held(); }
  // The newest picture of the replay; `frame` says a new one came.
  std::shared_ptr<const media::VideoFrame> newestFrame() const { return m_frame; }
  std::uint64_t frames() const { return m_frameCount; }
  int loads() const { return m_feed->loads(); }

  void open();
  Q_INVOKABLE void togglePlay();
  Q_INVOKABLE void seek(double positionMs);
  Q_INVOKABLE void retry() { retryNow(); }
  Q_INVOKABLE void close();

  QCoro::Task<> load() { return m_feed->load(); }
  QCoro::Task<> retryNow();

 signals:
  void changed();
  void frame();

 private:
  void notify() { emit changed(); }
  QString replayStatus() const;
  void openPlayer();
  void playerStateChanged(media::PlayerState state);

  QPointer<ChatState> m_chat;
  QString m_callId;
  qint64 m_startMs = 0;
  std::optional<QJsonObject> m_record;
  std::optional<QString> m_errorText;
  CallRecordFeed* m_feed;
  std::unique_ptr<media::Player> m_player;
  media::PlayerState m_playerState = media::PlayerState::Idle;
  // The start offset waits for the media to be ready to seek.
  std::optional<qint64> m_pendingSeek;
  std::shared_ptr<const media::VideoFrame> m_frame;
  std::uint64_t m_frameCount = 0;
  QTimer* m_ticker;
  ScreenWakeLock m_wakeLock;
  double m_volume = 1.0;
  bool m_fullScreen = false;
  bool m_opening = false;
  bool m_closed = false;
};

}  // namespace hollowmere
