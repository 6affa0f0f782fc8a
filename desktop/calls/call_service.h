#pragma once

#include "client/chat_state.h"

#include "hollowmere/media/audio_recorder.h"
#include "hollowmere/media/local_media.h"
#include "hollowmere/media/peer_connection.h"
#include "hollowmere/media/track.h"

#include <QCoroTask>
#include <QFile>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <exception>
#include <memory>
#include <optional>

class QTimer;

namespace hollowmere {

namespace texts {
inline const QString callCouldNotConnect =
    QStringLiteral("The call could not connect. Check the server’s TURN relay configuration.");
inline const QString callTimedOut =
    QStringLiteral("The audio connection timed out. A TURN relay may be needed for these networks.");
inline const QString callSaveFailed = QStringLiteral("The call ended, but saving its recording failed: ");
inline const QString cameraUnavailable = QStringLiteral("Your camera is unavailable. You can still share your screen.");
inline const QString microphoneUnavailable =
    QStringLiteral("Your microphone is unavailable. Video will be recorded without sound.");
inline const QString soloNeedsVideo = QStringLiteral("Turn on a camera or share a screen before recording.");
inline const QString couldNotRecord = QStringLiteral("The call could not be recorded: ");
inline const QString recordingConnectionFailed = QStringLiteral("The recording connection failed.");
inline const QString recordingConnectionStopped =
    QStringLiteral("The recording connection stopped. Ending the call to avoid an unrecorded conversation.");
inline const QString recordingConnectTimedOut = QStringLiteral("The recording connection did not connect in time.");
inline const QString microphoneRefused =
    QStringLiteral("Microphone recording permission was denied. This call will have no local transcript.");
inline const QString recordingUnavailable = QStringLiteral("Recording is unavailable on this device: ");
inline const QString recordingStopped = QStringLiteral("Call audio recording stopped: ");
inline const QString recordingLimit =
    QStringLiteral("The call recording reached its two-hour limit. The saved portion will still be transcribed.");
inline const QString uploadWillRetry =
    QStringLiteral("The call recording is saved on this device and will retry uploading when connected. ");
inline const QString uploadRefusedStart = QStringLiteral("The server refused a call recording. It is kept in ");
inline const QString uploadRefusedEnd = QStringLiteral(" and will not be sent again: ");
inline const QString declinedTheCall = QStringLiteral(" declined the call.");
inline const QString yourPartnerName = QStringLiteral("Your partner");
}  // namespace texts

// A one-time result that any number of steps may await (the media
// activation and the recording start of one call).
class Completion : public QObject {
  Q_OBJECT
 public:
  bool done = false;
  std::exception_ptr error;
  void complete(std::exception_ptr failure = nullptr) {
    if (done) return;
    done = true;
    error = failure;
    emit finished();
  }
 signals:
  void finished();
};
using CompletionPtr = std::shared_ptr<Completion>;

// What the capture connection's set-up waits for; `changed` wakes it.
class CaptureProgress : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  bool gathered = false;
  bool connected = false;
  bool cancelled = false;
  QString failure;
  void touch() { emit changed(); }
 signals:
  void changed();
};

// The one call controller of a run, made right after the root ChatState:
// signalling and lifecycle (call_service.cpp), media and screen sharing
// (call_service_media.cpp), recordings and uploads (call_service_recording.cpp).
class CallService : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("Made by the application root")
  Q_PROPERTY(QVariant call READ callValue NOTIFY changed)
  Q_PROPERTY(bool soloPreview READ soloPreview NOTIFY changed)
  Q_PROPERTY(bool joined READ joined NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(bool incoming READ incoming NOTIFY changed)
  Q_PROPERTY(bool isCaller READ isCaller NOTIFY changed)
  Q_PROPERTY(bool isSolo READ isSolo NOTIFY changed)
  Q_PROPERTY(bool isVideo READ isVideo NOTIFY changed)
  Q_PROPERTY(bool mediaConnected READ mediaConnected NOTIFY changed)
  Q_PROPERTY(bool recording READ recording NOTIFY changed)
  Q_PROPERTY(bool muted READ muted NOTIFY changed)
  Q_PROPERTY(QString durationLabel READ durationLabel NOTIFY changed)
  Q_PROPERTY(bool hasCamera READ hasCamera NOTIFY changed)
  Q_PROPERTY(bool hasMicrophone READ hasMicrophone NOTIFY changed)
  Q_PROPERTY(bool cameraOn READ cameraOn NOTIFY changed)
  Q_PROPERTY(bool sharingScreen READ sharingScreen NOTIFY changed)
  Q_PROPERTY(bool remoteCamera READ remoteCamera NOTIFY changed)
  Q_PROPERTY(bool remoteScreen READ remoteScreen NOTIFY changed)
  Q_PROPERTY(bool remoteMediaKnown READ remoteMediaKnown NOTIFY changed)
  Q_PROPERTY(bool remoteMuted READ remoteMuted NOTIFY changed)
  Q_PROPERTY(bool usesSystemScreenPicker READ usesSystemScreenPicker CONSTANT)

 public:
  explicit CallService(ChatState* chat, QObject* parent = nullptr);
  ~CallService() override;

  ChatState* chat() const { return m_chat; }
  std::optional<QJsonObject> call() const { return m_call; }
  bool soloPreview() const { return m_soloPreview; }
  bool joined() const { return m_joined; }
  bool busy() const { return m_busy; }
  bool mediaConnected() const { return m_mediaConnected; }
  bool recording() const { return m_recording; }
  bool muted() const { return m_muted; }
  bool finishing() const { return m_finishing; }
  bool incoming() const;
  bool isCaller() const;
  bool isSolo() const;
  bool isVideo() const;
  qint64 duration() const;
  QString durationLabel() const { return durationLabelFor(duration()); }
  static QString durationLabelFor(qint64 durationMs);

  // Media (call_service_media.cpp).
  bool hasCamera() const { return m_localStream && m_localStream->hasVideo(); }
  bool hasMicrophone() const { return m_localStream && m_localStream->hasAudio(); }
  bool cameraOn() const { return m_cameraOn; }
  bool sharingScreen() const { return m_sharingScreen; }
  bool remoteCamera() const { return m_remoteCamera; }
  bool remoteScreen() const { return m_remoteScreen; }
  bool remoteMediaKnown() const { return m_remoteMediaKnown; }
  bool remoteMuted() const { return m_remoteMuted; }
  bool usesSystemScreenPicker() const;
  std::vector<media::DesktopSource> screenSources() const;
  media::StreamPtr localStream() const { return m_localStream; }
  // The newest picture of each side, for the call window; `frame` says a new one came.
  std::shared_ptr<const media::VideoFrame> localFrame() const { return m_localFrame; }
  std::shared_ptr<const media::VideoFrame> remoteFrame() const { return m_remoteFrame; }
  // Whether each side's renderer has a track to show.
  bool localVideoSource() const { return m_localRenderer && m_localRenderer->source(); }
  bool remoteVideoSource() const { return m_remoteRenderer && m_remoteRenderer->source(); }
  // Pictures shown since this call's media started.
  std::uint64_t remoteFrames() const { return m_remoteFrameCount; }
  std::uint64_t localFrames() const { return m_localFrameCount; }

  // Whether a new call or solo session may start now.
  bool idle() const { return !m_soloPreview && !m_call && !m_busy; }

  QCoro::Task<> start();
  QCoro::Task<> answer(bool recordConsent);
  QCoro::Task<> hangUp();
  QCoro::Task<> startSoloPreview();
  QCoro::Task<> startSoloRecording();
  Q_INVOKABLE void toggleMute();
  Q_INVOKABLE void toggleCamera();
  // Both throw: the capture's or the track swap's own error.
  void shareScreen(const QString& sourceId);
  void stopScreenShare();
  QCoro::Task<> retryUploads();
  void dispose();

  // The 44 bytes before n bytes of 16 kHz mono 16-bit PCM.
  static QByteArray wavHeader(quint32 pcmBytes);
  // Largest PCM payload of one local recording (about two hours).
  static constexpr qint64 maxAudioBytes = 251658240;
  // Whether a chunk of `chunk` bytes fits after `written` under `limit`: all or nothing.
  static bool chunkFits(qint64 written, qint64 chunk, qint64 limit = maxAudioBytes) { return written + chunk <= limit; }
  // Whether an upload refused with this status may succeed later: network
  // failures (no status), server faults, time-outs and rate limits.
  static bool uploadWorthRetrying(std::optional<int> status) {
    return !status || *status >= 500 || *status == 408 || *status == 429;
  }
  static QString pendingAudioName(const QString& callId, const QString& userId) {
    return callId + QLatin1Char('-') + userId + QStringLiteral(".wav");
  }

  // Where local recordings wait for their upload; tests point it elsewhere.
  QString pendingAudioFolder;
  // Limits in milliseconds; tests shorten them.
  int connectLimitMs = 35000;
  int captureGatherLimitMs = 10000;
  int captureConnectLimitMs = 30000;
  qint64 audioByteLimit = maxAudioBytes;
  // How long a connection may receive nothing before it counts as
  // "disconnected", then "failed".
  int peerSilentDisconnectMs = 10000;
  int peerSilentFailMs = 30000;

 signals:
  void changed();
  // A new local or remote picture arrived.
  void frame();

 private:
  friend class CallServiceTestAccess;

  QVariant callValue() const { return m_call ? QVariant(*m_call) : QVariant(); }
  void notify() { emit changed(); }
  QString userId() const;
  QString callId() const;
  // The signed-in session's client; throws "could not connect" without one.
  QPointer<ChatApi> connectedApi() const;
  media::Executor executor();
  // Reports a failure of background work through the workspace state.
  void report(const QString& prefix, std::exception_ptr error);
  QCoro::Task<> hangUpQuietly();

  // Signalling and lifecycle.
  void enqueue(QJsonObject event);
  QCoro::Task<> drainEvents();
  QCoro::Task<> handle(QJsonObject event);
  // Acts on a freshly fetched record of the current call.
  QCoro::Task<> judge(QJsonObject fetched);
  void receiveSignal(const QJsonObject& payload);
  void signal(QJsonObject payload);
  void flushCandidates();
  QCoro::Task<> activate();
  QCoro::Task<> activateMedia(CompletionPtr done);
  QCoro::Task<> activateSteps();
  void connectionChanged(quint64 peerTag, media::ConnectionState state);
  void connectTimedOut(QString callId);
  QCoro::Task<> finish();
  QCoro::Task<QJsonObject> fetchCall(QString id);
  QCoro::Task<QString> iceServersJson();
  media::PeerConfiguration peerConfiguration(const QString& iceServers) const;

  // Media.
  void openMicrophone(bool video, bool allowSilent = false);
  media::SenderPtr addOutgoingTracks(media::PeerConnection& peer, bool sendOnly);
  void publishMediaState();
  void releaseMedia();
  std::unique_ptr<media::VideoRenderer> makeRenderer(bool remote);

  // Recording.
  QCoro::Task<> startVideoRecording(CompletionPtr done);
  QCoro::Task<> runCapture(QPointer<CaptureProgress> progress);
  void captureChanged(quint64 peerTag, media::ConnectionState state);
  void startRecording();
  void audioChunk(const std::vector<std::uint8_t>& pcm);
  void audioFailed(const std::string& error);
  void writeSideFile();
  void stopAudio(const QString& why);
  // Stops the local recording and finalises its file; returns the side file to upload, if any.
  std::optional<QString> finishLocalRecording();
  QCoro::Task<> uploadPending(QString sideFile);
  void setAside(const QString& sideFile, const QString& wav, std::exception_ptr refusal);
  QString pendingFolder() const;

  QPointer<ChatState> m_chat;
  std::unique_ptr<EventSubscription> m_events;
  QList<QJsonObject> m_eventQueue;
  bool m_draining = false;

  std::optional<QJsonObject> m_call;
  bool m_soloPreview = false;
  bool m_joined = false;
  bool m_busy = false;
  bool m_mediaConnected = false;
  bool m_recording = false;
  bool m_finishing = false;
  // `hangUp` has asked the server to end the call: nothing new starts for it.
  bool m_ending = false;
  bool m_disposed = false;

  std::unique_ptr<media::PeerConnection> m_callPeer;
  quint64 m_peerTag = 0;  // the connection callbacks belong to, so a closed one's late news is ignored
  QList<QJsonObject> m_pendingSignals;
  QList<media::IceCandidate> m_pendingCandidates;
  bool m_remoteDescriptionSet = false;
  CompletionPtr m_activation;
  CompletionPtr m_recordingTask;
  QTimer* m_ticker = nullptr;
  QTimer* m_connectTimer = nullptr;

  media::StreamPtr m_localStream;
  media::StreamPtr m_screenStream;
  std::unique_ptr<media::VideoRenderer> m_localRenderer;
  std::unique_ptr<media::VideoRenderer> m_remoteRenderer;
  std::shared_ptr<const media::VideoFrame> m_localFrame;
  std::shared_ptr<const media::VideoFrame> m_remoteFrame;
  std::uint64_t m_localFrameCount = 0;
  std::uint64_t m_remoteFrameCount = 0;
  media::SenderPtr m_callVideoSender;
  bool m_cameraOn = true;
  bool m_sharingScreen = false;
  bool m_stoppingShare = false;
  bool m_muted = false;
  bool m_remoteCamera = true;
  bool m_remoteScreen = false;
  bool m_remoteMediaKnown = false;
  bool m_remoteMuted = false;

  std::unique_ptr<media::PeerConnection> m_capturePeer;
  quint64 m_captureTag = 0;
  media::SenderPtr m_captureVideoSender;
  QPointer<CaptureProgress> m_captureCancel;
  std::unique_ptr<media::AudioRecorder> m_recorder;
  std::unique_ptr<QFile> m_wavSink;
  QString m_wavFile;
  qint64 m_audioBytes = 0;
  // The file could not take more: later chunks are dropped.
  bool m_audioStopped = false;
  qint64 m_offsetMs = 0;
  QSet<QString> m_uploadsInFlight;
};

}  // namespace hollowmere
