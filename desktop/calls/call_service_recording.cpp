// Recordings: the send-only capture connection to the server's recorder for
// video, the local WAV file of an audio call, and its uploads.
#include "call_service.h"

#include "client/signal_wait.h"

#include <QCoroSignal>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QtEndian>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace hollowmere {

namespace {

std::runtime_error failure(const QString& text) { return std::runtime_error(text.toStdString()); }

// The latest a local recording may start after the call was answered: one day.
constexpr qint64 maxOffsetMs = 86400000;

}  // namespace

QByteArray CallService::wavHeader(quint32 pcmBytes) {
  QByteArray header(44, '\0');
  char* out = header.data();
  auto text = [out](int at, const char* four) { std::copy(four, four + 4, out + at); };
  auto u32 = [out](int at, quint32 value) { qToLittleEndian<quint32>(value, out + at); };
  auto u16 = [out](int at, quint16 value) { qToLittleEndian<quint16>(value, out + at); };
  text(0, "RIFF");
  u32(4, pcmBytes + 36);
  text(8, "WAVE");
  text(12, "fmt ");
  u32(16, 16);
  u16(20, 1);
  u16(22, 1);
  u32(24, quint32(media::AudioRecorder::kSampleRate));
  u32(28, quint32(media::AudioRecorder::kBytesPerSecond));
  u16(32, 2);
  u16(34, 16);
  text(36, "data");
  u32(40, pcmBytes);
  return header;
}

QString CallService::pendingFolder() const {
  if (!pendingAudioFolder.isEmpty()) return pendingAudioFolder;
  return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/pending-audio");
}

// ---- Solo recording and the capture connection ----

QCoro::Task<> CallService::startSoloRecording() {
  if (!m_soloPreview || m_call || m_busy) co_return;
  if (!hasCamera() && !m_sharingScreen) throw ApiException(texts::soloNeedsVideo);
  QPointer<CallService> self(this);
  m_busy = true;
  notify();
  std::exception_ptr failed;
  try {
    QPointer<ChatApi> api = connectedApi();
    const QJsonObject body{{QStringLiteral("channelId"), m_chat->channelId()},
                           {QStringLiteral("record"), true},
                           {QStringLiteral("mediaType"), QStringLiteral("video")},
                           {QStringLiteral("solo"), true}};
    const QString path = QStringLiteral("/api/calls");
    const QString method = QStringLiteral("POST");
    const QJsonValue created = co_await api->request(path, method, body);
    if (!self) co_return;
    const QJsonObject record = created.toObject();
    if (m_soloPreview && !m_finishing) {
      m_call = record;
      m_joined = true;
      co_await activate();
    } else if (api) {
      // The preview closed meanwhile: leave no orphan call on the server.
      const QString end =
          QStringLiteral("/api/calls/") + record.value(QStringLiteral("id")).toString() + QStringLiteral("/end");
      co_await api->request(end, method);
    }
  } catch (...) {
    failed = std::current_exception();
  }
  if (!self) co_return;
  m_busy = false;
  notify();
  if (failed) std::rethrow_exception(failed);
}

QCoro::Task<> CallService::startVideoRecording(CompletionPtr done) {
  QPointer<CallService> self(this);
  if (!m_call || m_finishing) {
    done->complete();
    co_return;
  }
  QPointer<CaptureProgress> progress = new CaptureProgress(this);
  m_captureCancel = progress;
  std::exception_ptr failed;
  try {
    co_await runCapture(progress);
  } catch (...) {
    failed = std::current_exception();
  }
  if (progress) progress->deleteLater();
  if (!self) {
    done->complete();
    co_return;
  }
  if (failed && !m_finishing) {
    m_recording = false;
    report(texts::couldNotRecord, failed);
    notify();
    done->complete();
    // The teardown awaits this start, so it is asked for only once the start is over.
    hangUpQuietly();
    co_return;
  }
  done->complete();
}

QCoro::Task<> CallService::runCapture(QPointer<CaptureProgress> progress) {
  using namespace std::chrono;
  QPointer<CallService> self(this);
  const QString ice = co_await iceServersJson();
  if (!self || m_finishing || !progress || progress->cancelled || !m_call) co_return;
  const QString id = callId();
  const quint64 tag = ++m_captureTag;
  media::PeerConnection::Callbacks callbacks;
  callbacks.onIceGatheringState = [this, tag, progress](media::IceGatheringState state) {
    if (tag != m_captureTag || !progress || state != media::IceGatheringState::Complete) return;
    progress->gathered = true;
    progress->touch();
  };
  callbacks.onConnectionState = [this, tag](media::ConnectionState state) { captureChanged(tag, state); };
  m_capturePeer = std::make_unique<media::PeerConnection>(media::PeerConfiguration::fromJson(ice.toStdString()),
                                                          executor(), callbacks);
  m_captureVideoSender = addOutgoingTracks(*m_capturePeer, true);
  media::OfferOptions options;
  options.offerToReceiveAudio = false;
  options.offerToReceiveVideo = false;
  const media::SessionDescription offer = m_capturePeer->createOffer(options);
  m_capturePeer->setLocalDescription(offer);
  if (m_capturePeer->iceGatheringState() == media::IceGatheringState::Complete) progress->gathered = true;

  // A slow gathering is no error: the offer goes with the candidates found so far.
  SignalWait gathering(
      progress.data(), &CaptureProgress::changed,
      [progress] { return !progress || progress->gathered || progress->cancelled; },
      milliseconds(captureGatherLimitMs));
  co_await gathering;
  if (!self || m_finishing || !m_capturePeer || !progress || progress->cancelled) co_return;
  const std::optional<media::SessionDescription> local = m_capturePeer->localDescription();
  if (!local) throw failure(texts::recordingConnectionFailed);

  QPointer<ChatApi> api = connectedApi();
  const QString path = QStringLiteral("/api/calls/") + id + QStringLiteral("/capture/offer");
  const QString method = QStringLiteral("POST");
  const QJsonObject body{{QStringLiteral("sdp"), QString::fromStdString(local->sdp)}};
  const QJsonValue answered = co_await api->request(path, method, body);
  if (!self || m_finishing || !m_capturePeer || !progress || progress->cancelled) co_return;
  media::SessionDescription remote;
  remote.type = media::SdpType::Answer;
  remote.sdp = answered.toObject().value(QStringLiteral("sdp")).toString().toStdString();
  m_capturePeer->setRemoteDescription(remote);

  SignalWait connecting(
      progress.data(), &CaptureProgress::changed,
      [progress] { return !progress || progress->connected || progress->cancelled || !progress->failure.isEmpty(); },
      milliseconds(captureConnectLimitMs));
  co_await connecting;
  if (!self || !progress || progress->cancelled) co_return;
  if (!progress->failure.isEmpty()) throw failure(progress->failure);
  if (!progress->connected) throw failure(texts::recordingConnectTimedOut);
}

void CallService::captureChanged(quint64 peerTag, media::ConnectionState state) {
  if (peerTag != m_captureTag || !m_capturePeer || m_finishing) return;
  QPointer<CaptureProgress> progress = m_captureCancel;
  if (state == media::ConnectionState::Connected) {
    m_recording = true;
    if (progress) {
      progress->connected = true;
      progress->touch();
    }
    notify();
  } else if (state == media::ConnectionState::Failed || state == media::ConnectionState::Disconnected) {
    if (progress && !progress->connected) {
      progress->failure = texts::recordingConnectionFailed;
      progress->touch();
    }
    m_recording = false;
    if (m_chat) m_chat->showError(texts::recordingConnectionStopped);
    hangUpQuietly();
    notify();
  }
}

// ---- The local audio file ----

void CallService::startRecording() {
  if (!m_call) return;
  try {
    media::AudioRecorder::Callbacks callbacks;
    callbacks.onData = [this](const std::vector<std::uint8_t>& pcm) { audioChunk(pcm); };
    callbacks.onError = [this](const std::string& error) { audioFailed(error); };
    m_recorder = std::make_unique<media::AudioRecorder>(executor(), callbacks);
    if (!media::AudioRecorder::hasPermission()) throw failure(texts::microphoneRefused);
    const QString folder = pendingFolder();
    if (!QDir().mkpath(folder)) throw failure(QStringLiteral("Cannot create ") + folder);
    m_wavFile = folder + QLatin1Char('/') + pendingAudioName(callId(), userId());
    m_wavSink = std::make_unique<QFile>(m_wavFile);
    if (!m_wavSink->open(QIODevice::WriteOnly | QIODevice::Truncate)) throw failure(m_wavSink->errorString());
    if (m_wavSink->write(QByteArray(44, '\0')) != 44) throw failure(m_wavSink->errorString());
    m_audioBytes = 0;
    const qint64 now = m_chat && m_chat->api() ? m_chat->api()->serverNow() : QDateTime::currentMSecsSinceEpoch();
    const qint64 answeredAt = m_call->value(QStringLiteral("answered_at")).toInteger(now);
    m_offsetMs = std::clamp<qint64>(now - answeredAt, 0, maxOffsetMs);
    m_recorder->start();
    m_recording = true;
    notify();
  } catch (const media::MediaError& error) {
    m_recording = false;
    const bool refused = error.kind() == media::ErrorKind::NotAllowed;
    if (m_chat)
      m_chat->showError(texts::recordingUnavailable +
                        (refused ? texts::microphoneRefused : QString::fromStdString(error.what())));
    notify();
  } catch (...) {
    m_recording = false;
    report(texts::recordingUnavailable, std::current_exception());
    notify();
  }
}

void CallService::audioChunk(const std::vector<std::uint8_t>& pcm) {
  if (!m_wavSink) return;
  const qint64 size = qint64(pcm.size());
  if (!chunkFits(m_audioBytes, size)) {
    if (m_recording) {
      m_recording = false;
      if (m_chat) m_chat->showError(texts::recordingLimit);
      notify();
    }
    return;
  }
  m_audioBytes += size;
  // A muted stretch keeps its length as silence.
  if (m_muted) m_wavSink->write(QByteArray(size, '\0'));
  else m_wavSink->write(reinterpret_cast<const char*>(pcm.data()), size);
}

void CallService::audioFailed(const std::string& error) {
  m_recording = false;
  if (m_chat) m_chat->showError(texts::recordingStopped + QString::fromStdString(error));
  notify();
}

std::optional<QString> CallService::finishLocalRecording(const std::optional<QJsonObject>& endedCall) {
  if (m_recorder) {
    m_recorder->stop();
    m_recorder.reset();
  }
  if (m_wavSink) {
    const bool flushed = m_wavSink->flush();
    const QString problem = m_wavSink->errorString();
    m_wavSink->close();
    m_wavSink.reset();
    if (!flushed) throw failure(problem);
  }
  if (m_wavFile.isEmpty()) return std::nullopt;
  if (m_audioBytes <= 0 || !endedCall) {
    QFile::remove(m_wavFile);
    return std::nullopt;
  }
  QFile file(m_wavFile);
  if (!file.open(QIODevice::ReadWrite)) throw failure(file.errorString());
  const QByteArray header = wavHeader(quint32(m_audioBytes));
  if (!file.seek(0) || file.write(header) != header.size()) throw failure(file.errorString());
  file.close();

  const QString sidePath = m_wavFile + QStringLiteral(".json");
  const QByteArray side =
      orderedJson({{QStringLiteral("callId"), endedCall->value(QStringLiteral("id"))},
                   {QStringLiteral("offsetMs"), m_offsetMs},
                   {QStringLiteral("userId"), userId()},
                   {QStringLiteral("server"), m_chat && m_chat->api() ? m_chat->api()->server() : QString()},
                   {QStringLiteral("path"), m_wavFile}});
  QFile sideFile(sidePath);
  if (!sideFile.open(QIODevice::WriteOnly | QIODevice::Truncate) || sideFile.write(side) != side.size() ||
      !sideFile.flush())
    throw failure(sideFile.errorString());
  return sidePath;
}

QCoro::Task<> CallService::uploadPending(QString sideFile) {
  if (m_uploadsInFlight.contains(sideFile)) co_return;
  m_uploadsInFlight.insert(sideFile);
  QPointer<CallService> self(this);
  std::exception_ptr failed;
  try {
    QFile file(sideFile);
    // Another window of this account may have uploaded it since the listing.
    if (!file.exists()) {
      m_uploadsInFlight.remove(sideFile);
      co_return;
    }
    if (!file.open(QIODevice::ReadOnly)) throw failure(file.errorString());
    QJsonParseError parse;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parse);
    if (!document.isObject())
      throw failure(sideFile + QStringLiteral(" is not a recording’s details: ") + parse.errorString());
    const QJsonObject details = document.object();
    QPointer<ChatApi> api = m_chat ? m_chat->api() : nullptr;
    const QString server = api ? api->server() : QString();
    // Another account's or another server's recording waits for its own sign-in.
    if (details.value(QStringLiteral("userId")).toString() == userId() && !userId().isEmpty() &&
        details.value(QStringLiteral("server")).toString() == server && api) {
      const QString wav = details.value(QStringLiteral("path")).toString();
      const QString path = QStringLiteral("/api/calls/") + details.value(QStringLiteral("callId")).toString() +
                           QStringLiteral("/recordings");
      const QVariantMap fields{
          {QStringLiteral("offsetMs"), QString::number(details.value(QStringLiteral("offsetMs")).toInteger())}};
      co_await api->upload(path, wav, true, fields);
      if (QFile::exists(wav) && !QFile::remove(wav)) throw failure(QStringLiteral("Cannot delete ") + wav);
      if (!QFile::remove(sideFile)) throw failure(QStringLiteral("Cannot delete ") + sideFile);
    }
  } catch (...) {
    failed = std::current_exception();
  }
  if (!self) co_return;
  if (failed) report(texts::uploadWillRetry, failed);
  m_uploadsInFlight.remove(sideFile);
}

QCoro::Task<> CallService::retryUploads() {
  QPointer<CallService> self(this);
  const QDir folder(pendingFolder());
  if (!folder.exists()) co_return;
  const QFileInfoList entries = folder.entryInfoList(QDir::Files, QDir::Name);
  for (const QFileInfo& entry : entries) {
    if (!entry.filePath().endsWith(QStringLiteral(".json"))) continue;
    co_await uploadPending(entry.filePath());
    if (!self) co_return;
  }
}

}  // namespace hollowmere
