// Recordings: the send-only capture connection to the server's recorder for
// video, the local WAV file of an audio call, and its uploads.
#include "call_service.h"

#include "client/signal_wait.h"

#include <QCoroSignal>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>
#include <QStandardPaths>
#include <QtEndian>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace hollowmere {

namespace {

// Wraps a message in the std::runtime_error that this file throws for its own failures.
std::runtime_error failure(const QString& text) { return std::runtime_error(text.toStdString()); }

// The latest a local recording may start after the call was answered: one day.
constexpr qint64 maxOffsetMs = 86400000;

}  // namespace

// Builds the 44-byte WAV header for 16-bit mono PCM. It holds a RIFF size of pcmBytes + 36, a
// 16-byte fmt chunk, format 1, one channel, block align 2 and 16 bits per sample. The rates come
// from AudioRecorder. For example, 1000 PCM bytes give a RIFF size of 1036 and a data size of
// 1000.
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
  // A non-empty pendingAudioFolder overrides the app-data "pending-audio" folder.
  if (!pendingAudioFolder.isEmpty()) return pendingAudioFolder;
  return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/pending-audio");
}

// ---- Solo recording and the capture connection ----

QCoro::Task<> CallService::startSoloRecording() {
  // This is a no-op outside a solo preview, once a call exists, or while another start is busy.
  if (!m_soloPreview || m_call || m_busy) co_return;
  if (!hasCamera() && !m_sharingScreen) throw ApiException(texts::soloNeedsVideo);
  // self turns null if the service is destroyed during an await, and every later step checks it.
  QPointer<CallService> self(this);
  // m_busy blocks a second start until the server has answered.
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
    // Creates a recorded solo video call for this channel on the server.
    const QJsonValue created = co_await api->request(path, method, body);
    if (!self) co_return;
    const QJsonObject record = created.toObject();
    // The record is adopted only if the preview is still open and nothing is finishing.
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
  // m_busy is cleared and notify runs before any failure is rethrown, so the controls come back
  // either way.
  if (!self) co_return;
  m_busy = false;
  notify();
  if (failed) std::rethrow_exception(failed);
}

// done is completed on every path: at once when there is no call or a teardown has begun, after
// the capture attempt, and before any hang-up.
QCoro::Task<> CallService::startVideoRecording(CompletionPtr done) {
  QPointer<CallService> self(this);
  if (!m_call || m_finishing || m_ending) {
    done->complete();
    co_return;
  }
  // m_captureCancel shares this progress object with captureChanged, which marks it connected or
  // failed.
  QPointer<CaptureProgress> progress = new CaptureProgress(this);
  m_captureCancel = progress;
  std::exception_ptr failed;
  try {
    co_await runCapture(progress);
  } catch (...) {
    failed = std::current_exception();
  }
  // The progress object is deleted later, so the QPointers to it in callbacks turn null rather
  // than dangle.
  if (progress) progress->deleteLater();
  if (!self) {
    done->complete();
    co_return;
  }
  // A failure during teardown is dropped silently. Any other failure clears recording, is
  // reported, and ends the call.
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

// The steps run in order: fetch ICE servers, open a send-only connection, offer without receiving,
// wait for gathering, post the offer, apply the answer, then wait for the connected state. After
// each await it returns quietly if the service, the connection or the progress is gone, or the
// attempt was cancelled.
QCoro::Task<> CallService::runCapture(QPointer<CaptureProgress> progress) {
  using namespace std::chrono;
  QPointer<CallService> self(this);
  const QString ice = co_await iceServersJson();
  if (!self || m_finishing || m_ending || !progress || progress->cancelled || !m_call) co_return;
  const QString id = callId();
  // A fresh tag ties the callbacks to this connection, so callbacks from an earlier capture
  // connection are ignored.
  const quint64 tag = ++m_captureTag;
  media::PeerConnection::Callbacks callbacks;
  callbacks.onIceGatheringState = [this, tag, progress](media::IceGatheringState state) {
    // Only the completed gathering of the current connection counts; other states are ignored.
    if (tag != m_captureTag || !progress || state != media::IceGatheringState::Complete) return;
    progress->gathered = true;
    progress->touch();
  };
  callbacks.onConnectionState = [this, tag](media::ConnectionState state) { captureChanged(tag, state); };
  m_capturePeer = std::make_unique<media::PeerConnection>(peerConfiguration(ice), executor(), callbacks);
  // Passing sendOnly makes the spare video transceiver send-only. Its sender is kept so screen
  // sharing can swap tracks on it.
  m_captureVideoSender = addOutgoingTracks(*m_capturePeer, true);
  media::OfferOptions options;
  options.offerToReceiveAudio = false;
  options.offerToReceiveVideo = false;
  const media::SessionDescription offer = m_capturePeer->createOffer(options);
  m_capturePeer->setLocalDescription(offer);
  // Gathering may already be complete here, before any callback fires, so the flag is set
  // directly.
  if (m_capturePeer->iceGatheringState() == media::IceGatheringState::Complete) progress->gathered = true;

  // A slow gathering is no error: the offer goes with the candidates found so far.
  SignalWait gathering(
      progress.data(), &CaptureProgress::changed,
      [progress] { return !progress || progress->gathered || progress->cancelled; },
      milliseconds(captureGatherLimitMs));
  co_await gathering;
  if (!self || m_finishing || !m_capturePeer || !progress || progress->cancelled) co_return;
  // The local description is read after the wait, so it carries the candidates gathered by then.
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
  // The answer SDP is read from the "sdp" field of the server's reply.
  remote.sdp = answered.toObject().value(QStringLiteral("sdp")).toString().toStdString();
  m_capturePeer->setRemoteDescription(remote);

  SignalWait connecting(
      progress.data(), &CaptureProgress::changed,
      [progress] { return !progress || progress->connected || progress->cancelled || !progress->failure.isEmpty(); },
      milliseconds(captureConnectLimitMs));
  co_await connecting;
  // A cancel returns without error. A failure recorded by captureChanged is thrown, and so is a
  // timeout without a connection.
  if (!self || !progress || progress->cancelled) co_return;
  if (!progress->failure.isEmpty()) throw failure(progress->failure);
  if (!progress->connected) throw failure(texts::recordingConnectTimedOut);
}

// Events from a stale tag, from a closed connection, or during teardown are ignored.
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
    // The failure reaches runCapture only while it still waits for the first connection. A later
    // drop just ends the recording and the call.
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
  // The order matters: recorder, permission, folder, file with a placeholder header, offset, side
  // file, and only then the recorder's start.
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
    // Unbuffered, so a write that fails says so at once and the count
    // below is what reached the file.
    m_wavSink = std::make_unique<QFile>(m_wavFile);
    if (!m_wavSink->open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
      throw failure(m_wavSink->errorString());
    // The 44 zero bytes hold the header's place; finishLocalRecording or mendHeader writes the
    // real one later.
    if (m_wavSink->write(QByteArray(44, '\0')) != 44) throw failure(m_wavSink->errorString());
    m_audioBytes = 0;
    m_audioStopped = false;
    // The server's clock is used when an API is present, otherwise the local clock.
    const qint64 now = m_chat && m_chat->api() ? m_chat->api()->serverNow() : QDateTime::currentMSecsSinceEpoch();
    // A missing answered_at defaults to now, which gives an offset of zero.
    const qint64 answeredAt = m_call->value(QStringLiteral("answered_at")).toInteger(now);
    // For example, an answer 90 s ago gives 90000. A future answered_at gives 0, and anything
    // beyond a day gives 86400000.
    m_offsetMs = std::clamp<qint64>(now - answeredAt, 0, maxOffsetMs);
    // Written now, so a quit or a crash during the call still leaves an
    // upload behind; the upload mends a header that was never finished.
    writeSideFile();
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

// The side file sits beside the WAV as its path plus ".json". QSaveFile commits it whole, so the
// old file is replaced only by a complete new one.
void CallService::writeSideFile() {
  const QByteArray side =
      orderedJson({{QStringLiteral("callId"), callId()},
                   {QStringLiteral("offsetMs"), m_offsetMs},
                   {QStringLiteral("userId"), userId()},
                   {QStringLiteral("server"), m_chat && m_chat->api() ? m_chat->api()->server() : QString()},
                   {QStringLiteral("path"), m_wavFile}});
  QSaveFile file(m_wavFile + QStringLiteral(".json"));
  if (!file.open(QIODevice::WriteOnly) || file.write(side) != side.size() || !file.commit())
    throw failure(file.errorString());
}

// Later chunks are dropped; the file keeps what it has.
void CallService::stopAudio(const QString& why) {
  m_audioStopped = true;
  m_recording = false;
  if (m_chat) m_chat->showError(why);
  notify();
}

void CallService::audioChunk(const std::vector<std::uint8_t>& pcm) {
  // Chunks are ignored once the sink is gone or the audio has been stopped.
  if (!m_wavSink || m_audioStopped) return;
  const qint64 size = qint64(pcm.size());
  // A chunk that would take the total past audioByteLimit is not written, and the recording stops.
  if (!chunkFits(m_audioBytes, size, audioByteLimit)) {
    stopAudio(texts::recordingLimit);
    return;
  }
  // A muted stretch keeps its length as silence.
  const QByteArray silence = m_muted ? QByteArray(size, '\0') : QByteArray();
  const char* data = m_muted ? silence.constData() : reinterpret_cast<const char*>(pcm.data());
  // Only what reached the file counts; a short write is followed up once
  // more, so the failure that stopped it is the one reported.
  qint64 written = 0;
  while (written < size) {
    const qint64 now = m_wavSink->write(data + written, size - written);
    if (now <= 0) break;
    written += now;
  }
  // For example, a 3200-byte chunk whose writes return 2000 and then 0 adds 2000 to the count and
  // stops the audio.
  m_audioBytes += written;
  if (written != size) stopAudio(texts::recordingStopped + m_wavSink->errorString());
}

// A recorder error only clears the flag and tells the chat. The sink stays open, so
// finishLocalRecording still closes the file and writes its header.
void CallService::audioFailed(const std::string& error) {
  m_recording = false;
  if (m_chat) m_chat->showError(texts::recordingStopped + QString::fromStdString(error));
  notify();
}

// The recorder is stopped and released before the sink is closed. The return value is the side
// file's path to upload, or nullopt when there is nothing to send.
std::optional<QString> CallService::finishLocalRecording() {
  if (m_recorder) {
    m_recorder->stop();
    m_recorder.reset();
  }
  if (m_wavSink) {
    m_wavSink->close();
    m_wavSink.reset();
  }
  if (m_wavFile.isEmpty()) return std::nullopt;
  const QString sidePath = m_wavFile + QStringLiteral(".json");
  // The header claims no byte that did not reach the disk.
  const qint64 pcm = std::min(m_audioBytes, QFileInfo(m_wavFile).size() - 44);
  // An empty recording leaves nothing behind: both the WAV and its side file are removed.
  if (pcm <= 0) {
    QFile::remove(m_wavFile);
    QFile::remove(sidePath);
    return std::nullopt;
  }
  QFile file(m_wavFile);
  if (!file.open(QIODevice::ReadWrite)) throw failure(file.errorString());
  const QByteArray header = wavHeader(quint32(pcm));
  if (!file.seek(0) || file.write(header) != header.size() || !file.flush()) throw failure(file.errorString());
  file.close();
  // The side file is written again only if it has gone missing.
  if (!QFile::exists(sidePath)) writeSideFile();
  return sidePath;
}

namespace {

// A file whose header was never finished (the app quit or crashed during
// the call) gets one for the audio it holds. False: no audio at all.
bool mendHeader(const QString& wav, qint64 limit) {
  // The audio size is the file size minus 44, capped at the limit.
  QFile file(wav);
  if (!file.open(QIODevice::ReadWrite)) throw failure(file.errorString());
  const qint64 pcm = std::min(file.size() - 44, limit);
  if (pcm <= 0) return false;
  const QByteArray head = file.read(44);
  // A RIFF header with a non-zero data size was already finished and is kept as it is. A zero
  // placeholder is rebuilt from the file's size.
  if (head.size() == 44 && head.startsWith("RIFF") && qFromLittleEndian<quint32>(head.constData() + 40) != 0)
    return true;
  const QByteArray header = CallService::wavHeader(quint32(pcm));
  if (!file.seek(0) || file.write(header) != header.size() || !file.flush()) throw failure(file.errorString());
  return true;
}

}  // namespace

QCoro::Task<> CallService::uploadPending(QString sideFile) {
  // m_uploadsInFlight keeps one upload per side file at a time. Each exit with the service still
  // alive removes the entry again.
  if (m_uploadsInFlight.contains(sideFile)) co_return;
  // The recording still being written waits for the end of its call.
  if (m_wavSink && sideFile == m_wavFile + QStringLiteral(".json")) co_return;
  m_uploadsInFlight.insert(sideFile);
  QPointer<CallService> self(this);
  std::exception_ptr failed;
  QString wav;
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
      wav = details.value(QStringLiteral("path")).toString();
      if (!QFile::exists(wav) || !mendHeader(wav, audioByteLimit)) {
        // Nothing was recorded: nothing to send.
        QFile::remove(wav);
        if (!QFile::remove(sideFile)) throw failure(QStringLiteral("Cannot delete ") + sideFile);
      } else {
        const QString path = QStringLiteral("/api/calls/") + details.value(QStringLiteral("callId")).toString() +
                             QStringLiteral("/recordings");
        const QVariantMap fields{
            {QStringLiteral("offsetMs"), QString::number(details.value(QStringLiteral("offsetMs")).toInteger())}};
        co_await api->upload(path, wav, true, fields);
        // The WAV may already be gone, and that is not an error; a present one that cannot be
        // deleted is.
        if (QFile::exists(wav) && !QFile::remove(wav)) throw failure(QStringLiteral("Cannot delete ") + wav);
        if (!QFile::remove(sideFile)) throw failure(QStringLiteral("Cannot delete ") + sideFile);
      }
    }
  } catch (...) {
    failed = std::current_exception();
  }
  if (!self) co_return;
  // A failure that uploadWorthRetrying rejects, once the WAV path is known, sets the recording
  // aside. Any other failure is only reported, and the files stay for the next retry.
  if (failed && !wav.isEmpty() && !uploadWorthRetrying(statusOf(failed))) setAside(sideFile, wav, failed);
  else if (failed) report(texts::uploadWillRetry, failed);
  m_uploadsInFlight.remove(sideFile);
}

// A recording the server refuses for good is not sent at every
// reconnection: it moves out of the folder's top level, which is all that
// is retried, and is kept for the person to deal with.
void CallService::setAside(const QString& sideFile, const QString& wav, std::exception_ptr refusal) {
  // Files moved into the "refused" subfolder are not top-level files, so retryUploads' listing no
  // longer finds them.
  const QString refused = pendingFolder() + QStringLiteral("/refused");
  QDir().mkpath(refused);
  QFile::rename(wav, refused + QLatin1Char('/') + QFileInfo(wav).fileName());
  QFile::rename(sideFile, refused + QLatin1Char('/') + QFileInfo(sideFile).fileName());
  report(texts::uploadRefusedStart + QDir::toNativeSeparators(refused) + texts::uploadRefusedEnd, refusal);
}

// Top-level files are taken in name order, and each ".json" side file is uploaded in turn. The
// loop stops if the service is destroyed meanwhile.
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
