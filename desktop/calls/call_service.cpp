// Signalling and lifecycle: the serial event queue, placing, answering and
// ending calls, the media activation and the teardown.
#include "call_service.h"
#include "media_layer.h"

#include <QCoreApplication>
#include <QCoroSignal>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>

#include <algorithm>

namespace hollowmere {

namespace {

const QString typeKey = QStringLiteral("type");
const QString idKey = QStringLiteral("id");
const QString stateKey = QStringLiteral("state");

// Awaits the shared result only if it has not settled yet. It then rethrows the stored error, so
// every step awaiting the same Completion sees the same failure.
QCoro::Task<> awaitCompletion(CompletionPtr completion) {
  if (!completion->done) co_await qCoro(completion.get(), &Completion::finished);
  if (completion->error) std::rethrow_exception(completion->error);
}

// Only "ringing" and "active" count as live. judge tears the call down on any other state,
// including an empty one.
bool isLive(const QString& state) { return state == QLatin1String("ringing") || state == QLatin1String("active"); }

}  // namespace

// Every chat event goes through enqueue, so call events are handled one at a time in arrival
// order. Without a chat or an event source nothing is subscribed, and the service acts only
// through user operations.
CallService::CallService(ChatState* chat, QObject* parent) : QObject(parent), m_chat(chat) {
  if (chat && chat->events())
    m_events = chat->events()->subscribe([this](const QJsonObject& event) { enqueue(event); });
}

// Skips a second teardown when the owner has already called dispose.
CallService::~CallService() {
  if (!m_disposed) dispose();
}

// Empty without a chat or a signed-in user. incoming and isCaller check for emptiness so that an
// empty id never matches a call record.
QString CallService::userId() const {
  return m_chat && m_chat->user() ? m_chat->user()->value(idKey).toString() : QString();
}

QPointer<ChatApi> CallService::connectedApi() const {
  if (!m_chat) throw ApiException(texts::couldNotConnect);
  return m_chat->connectedApi();
}

QString CallService::callId() const { return m_call ? m_call->value(idKey).toString() : QString(); }

// True only while the record still says "ringing" and names this user as callee. Once answered,
// the same record no longer counts as incoming.
bool CallService::incoming() const {
  return m_call && !userId().isEmpty() && m_call->value(QStringLiteral("callee_id")).toString() == userId() &&
         m_call->value(stateKey).toString() == QLatin1String("ringing");
}

bool CallService::isCaller() const {
  return m_call && !userId().isEmpty() && m_call->value(QStringLiteral("caller_id")).toString() == userId();
}

// A preview counts as solo even with no call record; otherwise the server's solo flag must be
// exactly 1.
bool CallService::isSolo() const {
  return m_soloPreview || (m_call && m_call->value(QStringLiteral("solo")).toInt() == 1);
}

bool CallService::isVideo() const {
  return m_soloPreview || (m_call && m_call->value(QStringLiteral("media_type")).toString() == QLatin1String("video"));
}

// Zero until the record has a numeric answered_at, so a ringing call shows 00:00. The server's
// clock is used when an API is present, so both sides show the same time.
qint64 CallService::duration() const {
  if (!m_call) return 0;
  const QJsonValue answeredAt = m_call->value(QStringLiteral("answered_at"));
  if (!answeredAt.isDouble()) return 0;
  const qint64 now = m_chat && m_chat->api() ? m_chat->api()->serverNow() : QDateTime::currentMSecsSinceEpoch();
  // A clock that runs behind the server's shows 00:00, not a negative time.
  return std::max<qint64>(0, now - answeredAt.toInteger());
}

// Example: 125000 ms gives 125 s and the label "02:05". Minutes are not wrapped into hours, so
// 3600 s gives "60:00", and a negative input is clamped to "00:00".
QString CallService::durationLabelFor(qint64 durationMs) {
  const qint64 seconds = std::max<qint64>(0, durationMs) / 1000;
  return QStringLiteral("%1:%2").arg(seconds / 60, 2, 10, QLatin1Char('0')).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

media::Executor CallService::executor() {
  // Media callbacks come from GStreamer's threads: they are posted to the
  // application object, which outlives every call, and dropped there if
  // this service is gone by then.
  QPointer<CallService> self(this);
  return [self](std::function<void()> task) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, task = std::move(task)] {
          if (self) task();
        },
        Qt::QueuedConnection);
  };
}

// Silent once disposed or without a chat; callers pass an empty prefix when the error text stands
// alone.
void CallService::report(const QString& prefix, std::exception_ptr error) {
  if (m_chat && !m_disposed) m_chat->showError(prefix + errorText(error));
}

// A hang-up started by the service itself; its failure is shown, not thrown.
QCoro::Task<> CallService::hangUpQuietly() {
  // The guard is taken before the await because a hang-up can outlive this service; no report is
  // made if it is gone.
  QPointer<CallService> self(this);
  std::exception_ptr failure;
  try {
    co_await hangUp();
  } catch (...) {
    failure = std::current_exception();
  }
  if (self && failure) report(QString(), failure);
}

// ---- The serial event queue ----

void CallService::enqueue(QJsonObject event) {
  // Only these four event types are queued; every other chat event is dropped here.
  static const QStringList handled{QStringLiteral("call.incoming"), QStringLiteral("call.updated"),
                                   QStringLiteral("signal"), QStringLiteral("reconnected")};
  // Nothing is queued after dispose, which also makes a drain that stopped early harmless.
  if (m_disposed || !handled.contains(event.value(typeKey).toString())) return;
  m_eventQueue.append(std::move(event));
  // A running drain loops until the queue is empty, so an event appended during its await is
  // picked up without starting a second drain.
  if (!m_draining) drainEvents();
}

QCoro::Task<> CallService::drainEvents() {
  QPointer<CallService> self(this);
  // Stays set while any event is awaited; an early return on dispose leaves it set, and enqueue
  // refuses events from then on.
  m_draining = true;
  while (!m_eventQueue.isEmpty()) {
    // Each event is fully awaited before the next one is taken, so a slow fetch for one update
    // delays later signals rather than letting them overtake it.
    const QJsonObject event = m_eventQueue.takeFirst();
    std::exception_ptr failure;
    try {
      co_await handle(event);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!self || m_disposed) co_return;
    // One failing event is shown and the loop goes on with the next; notify refreshes the window
    // after a partly applied change.
    if (failure) {
      report(QString(), failure);
      notify();
    }
  }
  m_draining = false;
}

// A response that is not an object becomes an empty record; judge then sees an empty state, which
// is not live, and finishes the call.
QCoro::Task<QJsonObject> CallService::fetchCall(QString id) {
  QPointer<ChatApi> api = connectedApi();
  const QString path = QStringLiteral("/api/calls/") + id;
  const QJsonValue value = co_await api->request(path);
  const QJsonObject record = value.toObject();
  co_return record;
}

QCoro::Task<> CallService::handle(QJsonObject event) {
  QPointer<CallService> self(this);
  const QString type = event.value(typeKey).toString();
  // A ringing call is taken only for this user and only while nothing else is open. A second call
  // that arrives during a call or a preview is ignored.
  if (type == QLatin1String("call.incoming")) {
    const QJsonObject call = event.value(QStringLiteral("call")).toObject();
    if (call.value(QStringLiteral("callee_id")).toString() == userId() && !userId().isEmpty() && !m_soloPreview &&
        !m_call) {
      m_call = call;
      // Paid while it rings rather than when the person answers.
      prepareMediaLayer();
      notify();
    }
  } else if (type == QLatin1String("call.updated")) {
    // Updates for other call ids are ignored. For this call the full record is fetched instead of
    // trusting the event.
    const QString id = event.value(QStringLiteral("callId")).toString();
    if (!m_call || id != callId()) co_return;
    const QJsonObject fetched = co_await fetchCall(id);
    // A new call that began while the fetch ran is not this record's.
    if (!self || (m_call && callId() != id)) co_return;
    co_await judge(fetched);
  } else if (type == QLatin1String("signal")) {
    // Signals are acted on only after joining and only for the current call id. Those arriving
    // before the peer exists are buffered in receiveSignal.
    if (m_call && m_joined && event.value(QStringLiteral("callId")).toString() == callId())
      receiveSignal(event.value(QStringLiteral("signal")).toObject());
  } else if (type == QLatin1String("reconnected")) {
    // Uploads are retried without waiting. The current call is then re-read, because its updates
    // may have been missed while disconnected.
    retryUploads();
    if (!m_call) co_return;
    const QString id = callId();
    const QJsonObject fetched = co_await fetchCall(id);
    if (!self || !m_call || callId() != id) co_return;
    co_await judge(fetched);
  }
}

QCoro::Task<> CallService::judge(QJsonObject fetched) {
  QPointer<CallService> self(this);
  // The fetched record replaces the local one first, so every check below uses the server's view.
  m_call = fetched;
  const QString state = fetched.value(stateKey).toString();
  // activate shares one Completion per call, so a repeated "active" awaits the same set-up instead
  // of building a second peer.
  if (state == QLatin1String("active") && m_joined) {
    co_await activate();
    if (!self) co_return;
  } else if (state == QLatin1String("active")) {
    // Answered on another device of this account.
    m_call.reset();
  } else if (!isLive(state)) {
    // A caller whose call was turned down hears it in words, not by a window that vanishes.
    const bool declined = state == QLatin1String("declined") && m_joined && isCaller() && !isSolo();
    // declined was computed beforehand because finish clears m_call and m_joined, after which
    // isCaller and the joined check would both be false.
    co_await finish();
    if (!self) co_return;
    if (declined && m_chat) {
      const auto partner = m_chat->partner();
      const QString name = partner ? partner->value(QStringLiteral("name")).toString() : QString();
      m_chat->showError((name.isEmpty() ? texts::yourPartnerName : name) + texts::declinedTheCall);
    }
  }
  // Runs on every branch, including a record left unchanged in a live state.
  notify();
}

// ---- User operations ----

QCoro::Task<> CallService::start() {
  // Refused unless there is no call, no preview and no operation in progress.
  if (!idle()) co_return;
  QPointer<CallService> self(this);
  // Setting busy makes idle false at once, so a second click during the request cannot place a
  // second call.
  m_busy = true;
  notify();
  std::exception_ptr failure;
  try {
    prepareMediaLayer();
    openMicrophone(true);
    QPointer<ChatApi> api = connectedApi();
    // Every call placed here is a recorded video call.
    const QJsonObject body{{QStringLiteral("channelId"), m_chat->channelId()},
                           {QStringLiteral("record"), true},
                           {QStringLiteral("mediaType"), QStringLiteral("video")}};
    const QString path = QStringLiteral("/api/calls");
    const QString method = QStringLiteral("POST");
    // Media is not started here. The caller is marked joined, and the server's later "active"
    // update reaches judge, which then activates.
    const QJsonValue created = co_await api->request(path, method, body);
    if (!self) co_return;
    m_call = created.toObject();
    m_joined = true;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  // Media opened above is released, busy is cleared and the error goes back to the caller; m_call
  // stays unset.
  if (failure) {
    releaseMedia();
    m_busy = false;
    notify();
    std::rethrow_exception(failure);
  }
  m_busy = false;
  notify();
}

QCoro::Task<> CallService::answer(bool recordConsent) {
  // Only a ringing call addressed to this user can be answered, and only once at a time.
  if (!incoming() || m_busy) co_return;
  QPointer<CallService> self(this);
  m_busy = true;
  notify();
  // Captured so the check after the request can tell whether the call was ended or replaced
  // meanwhile.
  const QString id = callId();
  std::exception_ptr failure;
  try {
    prepareMediaLayer();
    openMicrophone(isVideo());
    // Set before the request: if an "active" update lands during it, judge activates media instead
    // of treating the call as answered on another device.
    m_joined = true;
    QPointer<ChatApi> api = connectedApi();
    const QJsonObject body{{QStringLiteral("recordConsent"), recordConsent}};
    const QString path = QStringLiteral("/api/calls/") + id + QStringLiteral("/answer");
    const QString method = QStringLiteral("POST");
    const QJsonValue answered = co_await api->request(path, method, body);
    if (!self) co_return;
    // Torn down while the answer was on its way (the caller gave up).
    if (!m_call || callId() != id) throw ApiException(QStringLiteral("This call is no longer ringing."));
    m_call = answered.toObject();
    // If judge already began activation for this call, this awaits that same set-up.
    co_await activate();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (failure) {
    m_joined = false;
    // A teardown already under way releases media itself.
    if (!m_finishing) releaseMedia();
    m_busy = false;
    notify();
    std::rethrow_exception(failure);
  }
  m_busy = false;
  notify();
}

QCoro::Task<> CallService::hangUp() {
  // A second hang-up during teardown or a pending end request does nothing.
  if (m_finishing || m_ending) co_return;
  QPointer<CallService> self(this);
  if (m_call) {
    // Set before the request: a slow answer must not let an "active" that
    // arrives meanwhile start media for a call being ended.
    m_ending = true;
    std::exception_ptr failure;
    try {
      QPointer<ChatApi> api = connectedApi();
      const QString path = QStringLiteral("/api/calls/") + callId() + QStringLiteral("/end");
      const QString method = QStringLiteral("POST");
      co_await api->request(path, method);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!self) co_return;
    // Local teardown runs whether or not the end request succeeded; its failure is rethrown only
    // afterwards.
    co_await finish();
    if (failure) std::rethrow_exception(failure);
  } else if (m_soloPreview) {
    co_await finish();
  }
}

QCoro::Task<> CallService::startSoloPreview() {
  if (!idle()) co_return;
  m_busy = true;
  notify();
  try {
    prepareMediaLayer();
    // Opens media for video with allowSilent set.
    openMicrophone(true, true);
  } catch (...) {
    releaseMedia();
    m_busy = false;
    notify();
    throw;
  }
  // The preview flags are set only once media opened, so a failure above leaves the service idle.
  m_soloPreview = true;
  // Screen sharing needs no connection in a preview.
  m_mediaConnected = true;
  m_busy = false;
  notify();
  co_return;
}

// ---- Activation and signalling ----

QCoro::Task<> CallService::activate() {
  // One activation per call: later callers await the same Completion, and finish resets it for the
  // next call.
  if (!m_activation) {
    m_activation = std::make_shared<Completion>();
    // Started but not awaited here; activateMedia records its outcome in the Completion that
    // awaitCompletion reads.
    activateMedia(m_activation);
  }
  CompletionPtr activation = m_activation;
  co_await awaitCompletion(activation);
}

QCoro::Task<> CallService::activateMedia(CompletionPtr done) {
  std::exception_ptr failure;
  try {
    co_await activateSteps();
  } catch (...) {
    failure = std::current_exception();
  }
  done->complete(failure);
}

QCoro::Task<> CallService::activateSteps() {
  QPointer<CallService> self(this);
  // Returns without work when a peer already exists or the call is gone, unjoined or being ended.
  // The Completion then settles with no error.
  if (m_callPeer || !m_call || !m_joined || m_ending || m_finishing) co_return;
  // Ticks once a second so durationLabel refreshes. The timer is made once per call and deleted by
  // finish.
  if (!m_ticker) {
    m_ticker = new QTimer(this);
    m_ticker->setInterval(1000);
    connect(m_ticker, &QTimer::timeout, this, [this] {
      if (m_soloPreview || m_call) notify();
    });
    m_ticker->start();
  }
  // A solo call has no peer: only the recording is started and awaited.
  if (isSolo()) {
    if (!m_recordingTask) {
      m_recordingTask = std::make_shared<Completion>();
      startVideoRecording(m_recordingTask);
    }
    CompletionPtr recordingTask = m_recordingTask;
    // A recording start reports its own failures.
    if (!recordingTask->done) co_await qCoro(recordingTask.get(), &Completion::finished);
    co_return;
  }

  const QString ice = co_await iceServersJson();
  // State is rechecked after the await, because a hang-up, a teardown or another activation may
  // have run while the ICE servers were fetched.
  if (!self || m_finishing || m_ending || m_callPeer || !m_call || !m_joined) co_return;
  // Each peer gets a fresh tag. Its callbacks compare it with m_peerTag, so news from an earlier
  // peer is dropped.
  const quint64 tag = ++m_peerTag;
  media::PeerConnection::Callbacks callbacks;
  callbacks.onIceCandidate = [this, tag](const media::IceCandidate& candidate) {
    // Empty candidate strings are not sent.
    if (tag != m_peerTag || candidate.candidate.empty()) return;
    QJsonObject wire{{QStringLiteral("candidate"), QString::fromStdString(candidate.candidate)}};
    // A missing mid or line index goes out as JSON null; receiveSignal leaves such fields unset.
    wire.insert(QStringLiteral("sdpMid"),
                candidate.sdpMid ? QJsonValue(QString::fromStdString(*candidate.sdpMid)) : QJsonValue());
    wire.insert(QStringLiteral("sdpMLineIndex"),
                candidate.sdpMLineIndex ? QJsonValue(*candidate.sdpMLineIndex) : QJsonValue());
    signal({{typeKey, QStringLiteral("candidate")}, {QStringLiteral("candidate"), wire}});
  };
  callbacks.onTrack = [this, tag](const media::TrackEvent& event) {
    // Only video tracks that belong to a stream are shown, and only when this call made a remote
    // renderer.
    if (tag != m_peerTag || !m_remoteRenderer || !event.track || event.track->kind() != media::MediaKind::Video) return;
    if (!event.streamIds.empty()) m_remoteRenderer->setSource(event.track);
  };
  callbacks.onConnectionState = [this, tag](media::ConnectionState state) { connectionChanged(tag, state); };
  m_callPeer = std::make_unique<media::PeerConnection>(peerConfiguration(ice), executor(), callbacks);
  if (isVideo()) m_remoteRenderer = makeRenderer(true);
  m_callVideoSender = addOutgoingTracks(*m_callPeer, false);
  if (isVideo()) {
    // Only a call the server records has a recorder to send to.
    if (!m_recordingTask && m_call->value(QStringLiteral("recording_allowed")).toInt() == 1) {
      m_recordingTask = std::make_shared<Completion>();
      startVideoRecording(m_recordingTask);
    }
    publishMediaState();
  }
  if (!m_connectTimer) {
    m_connectTimer = new QTimer(this);
    m_connectTimer->setSingleShot(true);
  }
  // The timer is reused across calls, so the previous call's handler is removed first. The
  // captured id makes a late timeout from another call do nothing.
  m_connectTimer->disconnect();
  connect(m_connectTimer, &QTimer::timeout, this, [this, id = callId()] { connectTimedOut(id); });
  // 35000 ms by default; tests shorten it.
  m_connectTimer->start(connectLimitMs);
  // Only the caller offers; the callee replies when the offer reaches receiveSignal.
  if (isCaller()) {
    media::OfferOptions options;
    options.offerToReceiveAudio = true;
    options.offerToReceiveVideo = isVideo();
    const media::SessionDescription offer = m_callPeer->createOffer(options);
    m_callPeer->setLocalDescription(offer);
    signal({{typeKey, QStringLiteral("offer")}, {QStringLiteral("sdp"), QString::fromStdString(offer.sdp)}});
  }
  // Signals buffered before the peer existed are replayed in arrival order. The list is copied and
  // cleared first, so a replayed signal cannot find itself still queued.
  const QList<QJsonObject> pending = m_pendingSignals;
  m_pendingSignals.clear();
  for (const QJsonObject& payload : pending) receiveSignal(payload);
  notify();
}

// The server's iceServers array is re-serialised compactly for the media layer; a missing key
// yields "[]".
QCoro::Task<QString> CallService::iceServersJson() {
  QPointer<ChatApi> api = connectedApi();
  const QString path = QStringLiteral("/api/ice");
  const QJsonValue value = co_await api->request(path);
  const QJsonArray servers = value.toObject().value(QStringLiteral("iceServers")).toArray();
  const QString json = QString::fromUtf8(QJsonDocument(servers).toJson(QJsonDocument::Compact));
  co_return json;
}

// Silence limits default to 10000 ms before "disconnected" and 30000 ms before "failed".
media::PeerConfiguration CallService::peerConfiguration(const QString& iceServers) const {
  media::PeerConfiguration configuration = media::PeerConfiguration::fromJson(iceServers.toStdString());
  configuration.disconnectedAfterMs = peerSilentDisconnectMs;
  configuration.failedAfterMs = peerSilentFailMs;
  return configuration;
}

void CallService::connectionChanged(quint64 peerTag, media::ConnectionState state) {
  // Ignores reports from a replaced peer or after the peer was released.
  if (peerTag != m_peerTag || !m_callPeer) return;
  // Every state other than Connected clears the flag, including a transient disconnect.
  m_mediaConnected = state == media::ConnectionState::Connected;
  if (state == media::ConnectionState::Connected) {
    if (m_connectTimer) m_connectTimer->stop();
    // Recording starts at most once per call; any of these guards being set means a recording
    // exists or is starting.
    if (m_call && m_call->value(QStringLiteral("recording_allowed")).toInt() == 1 && !m_recording && !m_recorder &&
        !m_recordingTask) {
      m_recordingTask = std::make_shared<Completion>();
      if (isVideo()) {
        startVideoRecording(m_recordingTask);
      } else {
        // Audio-only recording starts synchronously, so its Completion is settled at once and
        // finish does not wait on it.
        startRecording();
        m_recordingTask->complete();
      }
    }
  } else if (state == media::ConnectionState::Failed && !m_finishing) {
    if (m_chat) m_chat->showError(texts::callCouldNotConnect);
    // Not awaited: the hang-up runs on its own and shows its own failure.
    hangUpQuietly();
  }
  notify();
}

void CallService::connectTimedOut(QString id) {
  // Ignored once media connected, during teardown, with no call or preview, or when the timer
  // belonged to another call.
  if (m_mediaConnected || m_finishing || (!m_soloPreview && !m_call) || callId() != id) return;
  if (m_chat) m_chat->showError(texts::callTimedOut);
  hangUpQuietly();
}

void CallService::receiveSignal(const QJsonObject& payload) {
  // Before the peer exists, every signal waits in arrival order until activateSteps replays it.
  if (!m_callPeer) {
    m_pendingSignals.append(payload);
    return;
  }
  const QString type = payload.value(typeKey).toString();
  if (type == QLatin1String("media-state")) {
    m_remoteMediaKnown = true;
    // Only a literal true counts; a missing or non-boolean field reads as false.
    m_remoteCamera = payload.value(QStringLiteral("camera")) == QJsonValue(true);
    m_remoteScreen = payload.value(QStringLiteral("screen")) == QJsonValue(true);
    m_remoteMuted = payload.value(QStringLiteral("muted")) == QJsonValue(true);
    notify();
  } else if (type == QLatin1String("offer")) {
    media::SessionDescription offer;
    offer.type = media::SdpType::Offer;
    offer.sdp = payload.value(QStringLiteral("sdp")).toString().toStdString();
    m_callPeer->setRemoteDescription(offer);
    // Candidates that arrived before any remote description can be added now.
    m_remoteDescriptionSet = true;
    flushCandidates();
    media::OfferOptions options;
    options.offerToReceiveAudio = true;
    options.offerToReceiveVideo = isVideo();
    const media::SessionDescription answer = m_callPeer->createAnswer(options);
    m_callPeer->setLocalDescription(answer);
    signal({{typeKey, QStringLiteral("answer")}, {QStringLiteral("sdp"), QString::fromStdString(answer.sdp)}});
  } else if (type == QLatin1String("answer")) {
    media::SessionDescription answer;
    answer.type = media::SdpType::Answer;
    answer.sdp = payload.value(QStringLiteral("sdp")).toString().toStdString();
    m_callPeer->setRemoteDescription(answer);
    m_remoteDescriptionSet = true;
    flushCandidates();
  } else if (type == QLatin1String("candidate")) {
    const QJsonObject wire = payload.value(QStringLiteral("candidate")).toObject();
    media::IceCandidate candidate;
    candidate.candidate = wire.value(QStringLiteral("candidate")).toString().toStdString();
    if (wire.value(QStringLiteral("sdpMid")).isString())
      candidate.sdpMid = wire.value(QStringLiteral("sdpMid")).toString().toStdString();
    if (wire.value(QStringLiteral("sdpMLineIndex")).isDouble())
      candidate.sdpMLineIndex = wire.value(QStringLiteral("sdpMLineIndex")).toInt();
    // Candidates arriving before the remote description are held until flushCandidates.
    if (m_remoteDescriptionSet) m_callPeer->addIceCandidate(candidate);
    else m_pendingCandidates.append(candidate);
  }
}

void CallService::signal(QJsonObject payload) {
  // Nothing goes out without a call or a chat, or for solo sessions, which have no partner.
  if (!m_call || isSolo() || !m_chat) return;
  m_chat->sendEvent(
      {{typeKey, QStringLiteral("signal")}, {QStringLiteral("callId"), callId()}, {QStringLiteral("signal"), payload}});
}

void CallService::flushCandidates() {
  // Copied and cleared before adding, so the pending list is empty even if adding throws.
  const QList<media::IceCandidate> pending = m_pendingCandidates;
  m_pendingCandidates.clear();
  for (const media::IceCandidate& candidate : pending) m_callPeer->addIceCandidate(candidate);
}

// ---- Teardown ----

QCoro::Task<> CallService::finish() {
  // Guards against a second teardown started while this one awaits.
  if (m_finishing) co_return;
  QPointer<CallService> self(this);
  m_finishing = true;
  // Chunks that still arrive are written as silence.
  m_muted = true;
  // Disabling the local and screen tracks stops what the partner receives while the awaits below
  // run.
  for (const media::StreamPtr& stream : {m_localStream, m_screenStream})
    if (stream)
      for (const media::TrackPtr& track : stream->tracks()) track->setEnabled(false);
  if (m_captureCancel) {
    m_captureCancel->cancelled = true;
    // Wakes the capture set-up so it sees the cancellation instead of waiting out its limit.
    m_captureCancel->touch();
  }
  if (m_connectTimer) m_connectTimer->stop();
  if (m_ticker) {
    m_ticker->stop();
    m_ticker->deleteLater();
    m_ticker = nullptr;
  }
  std::exception_ptr failure;
  std::optional<QString> upload;
  try {
    // Activation and recording start are allowed to settle first, so media is not released under
    // them.
    if (CompletionPtr activation = m_activation; activation && !activation->done) {
      co_await qCoro(activation.get(), &Completion::finished);
      if (!self) co_return;
    }
    if (CompletionPtr recordingTask = m_recordingTask; recordingTask && !recordingTask->done) {
      co_await qCoro(recordingTask.get(), &Completion::finished);
      if (!self) co_return;
    }
    upload = finishLocalRecording();
  } catch (...) {
    failure = std::current_exception();
  }
  // A failed save is shown with its prefix, but teardown continues, so the service ends idle
  // either way.
  if (failure) report(texts::callSaveFailed, failure);
  releaseMedia();
  m_call.reset();
  m_recorder.reset();
  m_activation.reset();
  m_recordingTask.reset();
  m_captureCancel = nullptr;
  m_wavFile.clear();
  m_soloPreview = false;
  m_joined = false;
  m_muted = false;
  m_recording = false;
  m_mediaConnected = false;
  m_remoteScreen = false;
  m_remoteMediaKnown = false;
  m_remoteMuted = false;
  m_remoteDescriptionSet = false;
  // Reset to true, which is its initial value.
  m_remoteCamera = true;
  m_pendingCandidates.clear();
  m_pendingSignals.clear();
  m_ending = false;
  // Both guard flags are cleared last, so hangUp and finish stay blocked until every field has
  // been reset.
  m_finishing = false;
  notify();
  // The upload starts only after the state reset and is not awaited, so a new call can begin
  // during it.
  if (upload) uploadPending(*upload);
}

void CallService::dispose() {
  // Set first, so report and enqueue fall silent before the subscription and queued events are
  // dropped.
  m_disposed = true;
  m_events.reset();
  m_eventQueue.clear();
  // Deleted directly rather than later, because the service may be about to be destroyed.
  delete m_ticker;
  m_ticker = nullptr;
  delete m_connectTimer;
  m_connectTimer = nullptr;
  releaseMedia();
  // The side file was written when the recording started, so what is on
  // disk goes up at the next start; the header is finished here when the
  // disk allows, and else by that upload.
  try {
    // Errors here are dropped: nothing remains to report them to.
    finishLocalRecording();
  } catch (...) {
  }
}

}  // namespace hollowmere
