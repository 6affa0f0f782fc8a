// Calls end to end: two partners' states and call services in one process,
// the real server, real webrtcbin peers with test sources on 127.0.0.1, and a
// private X server for screen capture.

#include "call_test_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QSignalSpy>

#include "hollowmere/media/local_media.h"

using namespace hollowmere;
using namespace hollowmere::test;

namespace {

const QString noRecorder = QStringLiteral("Recording needs the media worker and FFmpeg running on your server.");

int offersIn(const EventLog& log) {
  int offers = 0;
  for (const auto& event : log.events)
    offers += event.value(QStringLiteral("type")).toString() == QLatin1String("signal") &&
              event.value(QStringLiteral("signal")).toObject().value(QStringLiteral("type")).toString() ==
                  QLatin1String("offer");
  return offers;
}

}  // namespace

class CallsTest : public QObject {
  Q_OBJECT
 private:
  ServerFixture m_server;
  QTemporaryDir m_pending;
  CallSide m_me, m_partner;

  // Both sides ringing → answered by me → media up both ways.
  bool connectIncoming(bool consent) {
    if (!waitFor([&] { return m_me.calls->incoming(); })) return false;
    const auto answered = run(m_me.calls->answer(consent));
    if (answered.error) {
      qWarning() << answered.errorText();
      return false;
    }
    return waitFor([&] { return m_me.calls->mediaConnected() && m_partner.calls->mediaConnected(); });
  }
  bool bothIdle() {
    return waitFor([&] { return m_me.idle() && m_partner.idle(); });
  }

 private slots:
  void initTestCase() {
    qputenv("HOLLOWMERE_FAKE_MEDIA", "1");
    m_server.mediaWorker = true;
    QVERIFY2(m_server.start(), m_server.log().constData());
    QVERIFY(m_me.open(m_server, false, m_pending.path()));
    QVERIFY(m_partner.open(m_server, true, m_pending.path()));
  }

  void init() {
    qputenv("HOLLOWMERE_FAKE_MEDIA", "1");
    m_me.chat->clearError();
    m_partner.chat->clearError();
  }

  void cleanup() {
    // A failed test leaves no call behind for the next one.
    if (!m_me.idle()) run(m_me.calls->hangUp());
    if (!m_partner.idle()) run(m_partner.calls->hangUp());
    QVERIFY(bothIdle());
  }

  // An unrecorded video call placed by the partner's other client: frames
  // flow both ways; a shared screen replaces the camera on the same
  // connection (one offer in the whole call) and the other side learns it
  // through "media-state".
  void videoCallSharesAScreenWithoutRenegotiating() {
    EventLog mine(*m_me.chat);
    const QJsonObject call = m_partner.place(QStringLiteral("video"), false);
    QVERIFY2(call.contains(QStringLiteral("id")), qPrintable(call.value(QStringLiteral("error")).toString()));
    CallServiceTestAccess::adopt(*m_partner.calls, call);
    QVERIFY(connectIncoming(false));
    QVERIFY(!m_me.calls->recording());
    QVERIFY(waitFor([&] { return m_me.calls->remoteFrames() > 10 && m_partner.calls->remoteFrames() > 10; }));
    QVERIFY(waitFor([&] { return m_me.calls->remoteMediaKnown(); }));
    QVERIFY(m_me.calls->remoteCamera());
    QVERIFY(!m_me.calls->remoteScreen());

    m_partner.calls->shareScreen(QStringLiteral("screen:0"));
    QVERIFY(m_partner.calls->sharingScreen());
    QVERIFY(waitFor([&] { return m_me.calls->remoteScreen(); }));
    const auto before = m_me.calls->remoteFrames();
    QVERIFY(waitFor([&] { return m_me.calls->remoteFrames() > before + 15; }));
    QVERIFY(m_me.calls->mediaConnected());

    m_partner.calls->stopScreenShare();
    QVERIFY(!m_partner.calls->sharingScreen());
    QVERIFY(waitFor([&] { return !m_me.calls->remoteScreen(); }));
    QCOMPARE(offersIn(mine), 1);
    const auto durationBefore = m_me.calls->durationLabel();
    QVERIFY(durationBefore.startsWith(QStringLiteral("00:")));

    const auto ended = run(m_partner.calls->hangUp());
    QVERIFY(!ended.error);
    QVERIFY(bothIdle());
    QCOMPARE(m_me.stateOf(call.value(QStringLiteral("id")).toString()), QStringLiteral("ended"));
    QCOMPARE(m_me.error(), QString());
    QCOMPARE(m_partner.error(), QString());
  }

  // What this client places is always a recorded video call; the partner
  // may only answer it with recording. With a recorder on the server, both
  // capture connections come up, a shared screen goes to both connections,
  // and the replay is prepared.
  void recordedVideoCall() {
    QVERIFY2(m_me.chat->callRecordingEnabled(), "the server's media worker records calls");
    QVERIFY(!run(m_me.calls->start()).error);
    QVERIFY(waitFor([&] { return m_partner.calls->incoming(); }));
    const QJsonObject ringing = *m_partner.calls->call();
    QCOMPARE(ringing.value(QStringLiteral("record_requested")).toInt(), 1);
    QCOMPARE(ringing.value(QStringLiteral("media_type")).toString(), QStringLiteral("video"));
    QVERIFY(!run(m_partner.calls->answer(true)).error);
    QVERIFY(waitFor([&] { return m_me.calls->mediaConnected() && m_partner.calls->mediaConnected(); }));
    QVERIFY(waitFor([&] { return m_me.calls->recording() && m_partner.calls->recording(); }, 30000));
    QVERIFY(waitFor([&] { return m_me.calls->remoteFrames() > 10 && m_partner.calls->remoteFrames() > 10; }));
    m_me.calls->shareScreen(QStringLiteral("screen:0"));
    QVERIFY(waitFor([&] { return m_partner.calls->remoteScreen(); }));
    const auto before = m_partner.calls->remoteFrames();
    QVERIFY(waitFor([&] { return m_partner.calls->remoteFrames() > before + 15; }));
    QTest::qWait(1500);
    const QString id = m_me.callId();
    QVERIFY(!run(m_me.calls->hangUp()).error);
    QVERIFY(bothIdle());
    QVERIFY(waitFor(
        [&] {
          return m_me.request(QStringLiteral("/api/calls/") + id).value(QStringLiteral("replay_status")) ==
                 QJsonValue(QStringLiteral("ready"));
        },
        120000));
    QCOMPARE(m_me.error(), QString());
  }

  // Without a recorder the server refuses the capture connection: the
  // call is ended rather than continued unrecorded.
  void failedCaptureEndsTheCall() {
    ServerFixture server;  // no media worker: the capture offer is refused
    QVERIFY2(server.start(), server.log().constData());
    CallSide me, partner;
    QVERIFY(me.open(server, false, m_pending.path()));
    QVERIFY(partner.open(server, true, m_pending.path()));
    QVERIFY(!run(me.calls->start()).error);
    const QString id = me.callId();
    QVERIFY(waitFor([&] { return partner.calls->incoming(); }));
    const auto answered = run(partner.calls->answer(true));
    QVERIFY(!answered.error);
    QVERIFY(waitFor([&] { return me.idle() && partner.idle(); }));
    const QString expected = QStringLiteral("The call could not be recorded: ") + noRecorder;
    // The side whose capture was refused first ends the call; the other's
    // set-up is cut off by the teardown and stays quiet.
    QVERIFY2(me.error() == expected || partner.error() == expected,
             qPrintable(me.error() + QStringLiteral(" | ") + partner.error()));
    QCOMPARE(me.stateOf(id), QStringLiteral("ended"));
  }

  void endings_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("state");
    QTest::newRow("declined while ringing") << "decline"
                                            << "declined";
    QTest::newRow("cancelled while ringing") << "cancel"
                                             << "cancelled";
    QTest::newRow("the partner hangs up") << "partner"
                                          << "ended";
  }
  void endings() {
    QFETCH(QString, how);
    QFETCH(QString, state);
    QString id;
    if (how == QLatin1String("partner")) {
      const QJsonObject call = m_partner.place(QStringLiteral("video"), false);
      id = call.value(QStringLiteral("id")).toString();
      CallServiceTestAccess::adopt(*m_partner.calls, call);
      QVERIFY(connectIncoming(false));
      QVERIFY(!run(m_partner.calls->hangUp()).error);
    } else {
      QVERIFY(!run(m_partner.calls->start()).error);
      id = m_partner.callId();
      QVERIFY(waitFor([&] { return m_me.calls->incoming(); }));
      QCOMPARE(m_me.callId(), id);
      CallSide& ender = how == QLatin1String("decline") ? m_me : m_partner;
      QVERIFY(!run(ender.calls->hangUp()).error);
    }
    QVERIFY(bothIdle());
    QCOMPARE(m_me.stateOf(id), state);
    QCOMPARE(m_me.error(), QString());
    // A caller turned down is told so in words.
    const QString declined =
        m_partner.chat->partner()->value(QStringLiteral("name")).toString() + QStringLiteral(" declined the call.");
    QCOMPARE(m_partner.error(), how == QLatin1String("decline") ? declined : QString());
  }

  // The answering side never connects (it answered through the API and
  // takes no part): the caller gives up after its connection limit.
  void connectionTimesOut() {
    const QJsonObject call = m_me.place(QStringLiteral("video"), false);
    const QString id = call.value(QStringLiteral("id")).toString();
    CallServiceTestAccess::adopt(*m_me.calls, call);
    m_me.calls->connectLimitMs = 1500;
    QVERIFY(waitFor([&] { return m_partner.calls->incoming(); }));
    m_partner.request(QStringLiteral("/api/calls/") + id + QStringLiteral("/answer"), QStringLiteral("POST"),
                      QJsonObject{{QStringLiteral("recordConsent"), false}});
    // Answered "elsewhere" for the partner's service: it forgets the call.
    QVERIFY(waitFor([&] { return !m_partner.calls->call(); }));
    QVERIFY(waitFor([&] { return !m_me.error().isEmpty(); }, 30000));
    QCOMPARE(m_me.error(),
             QStringLiteral("The audio connection timed out. A TURN relay may be needed for these networks."));
    QVERIFY(bothIdle());
    QCOMPARE(m_me.stateOf(id), QStringLiteral("ended"));
    m_me.calls->connectLimitMs = 35000;
  }

  // The server ends a call nobody answers; both sides go back to idle.
  void missedCall() {
    ServerFixture server;
    server.extraArguments = {QStringLiteral("--ring-seconds"), QStringLiteral("1")};
    QVERIFY2(server.start(), server.log().constData());
    CallSide me, partner;
    QVERIFY(me.open(server, false, m_pending.path()));
    QVERIFY(partner.open(server, true, m_pending.path()));
    QVERIFY(!run(me.calls->start()).error);
    const QString id = me.callId();
    QVERIFY(waitFor([&] { return partner.calls->incoming(); }));
    QVERIFY(waitFor([&] { return me.idle() && partner.idle(); }, 30000));
    QCOMPARE(me.stateOf(id), QStringLiteral("missed"));
    QCOMPARE(me.error(), QString());
  }

  // An audio call asking for a transcript: each side records its own
  // microphone while connected, a muted stretch as silence, and uploads the
  // WAV with its offset after the call; nothing stays on this device.
  void audioCallRecordsAndUploads() {
    const QJsonObject call = m_partner.place(QStringLiteral("audio"), true);
    const QString id = call.value(QStringLiteral("id")).toString();
    CallServiceTestAccess::adopt(*m_partner.calls, call);
    QVERIFY(connectIncoming(true));
    QVERIFY(waitFor([&] { return m_me.calls->recording() && m_partner.calls->recording(); }));
    QElapsedTimer clock;
    clock.start();
    QTest::qWait(800);
    m_me.calls->toggleMute();
    QVERIFY(m_me.calls->muted());
    QTest::qWait(1500);
    m_me.calls->toggleMute();
    QTest::qWait(800);
    const qint64 recordedMs = clock.elapsed();
    QVERIFY(!run(m_me.calls->hangUp()).error);
    QVERIFY(bothIdle());

    const QString stored =
        m_server.dataPath() + QStringLiteral("/calls/") + id + QLatin1Char('/') + m_me.id() + QStringLiteral(".wav");
    QVERIFY(waitFor([&] { return QFile::exists(stored); }));
    QVERIFY(waitFor([&] { return QDir(m_pending.path()).isEmpty(); }));
    QFile file(stored);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray wav = file.readAll();
    QVERIFY(wav.size() > 44);
    QCOMPARE(wav.left(44).mid(0, 4), QByteArray("RIFF"));
    QCOMPARE(wav.left(44), CallService::wavHeader(quint32(wav.size() - 44)));
    const QByteArray pcm = wav.mid(44);
    const qint64 pcmMs = pcm.size() * 1000 / 32000;
    QVERIFY2(qAbs(pcmMs - recordedMs) < 1000,
             qPrintable(QStringLiteral("%1 ms of audio for %2 ms").arg(pcmMs).arg(recordedMs)));
    // The muted 1.5 s is silence; the rest is the test tone.
    QVERIFY2(longestZeroRun(pcm) >= 40000, qPrintable(QString::number(longestZeroRun(pcm))));
    QVERIFY(longestZeroRun(pcm) < pcm.size() / 2);
    QCOMPARE(m_me.error(), QString());
  }

  // The server is gone when the call ends: the WAV and its side file stay
  // and go up at the next "reconnected"; another account's stay untouched.
  void uploadsWaitForTheServer() {
    const QString strangerWav = m_pending.path() + QStringLiteral("/c0-someone.wav");
    const QString strangerSide = strangerWav + QStringLiteral(".json");
    QFile(strangerWav).open(QIODevice::WriteOnly);
    {
      QFile side(strangerSide);
      QVERIFY(side.open(QIODevice::WriteOnly));
      side.write(orderedJson({{QStringLiteral("callId"), QStringLiteral("c0")},
                              {QStringLiteral("offsetMs"), 0},
                              {QStringLiteral("userId"), QStringLiteral("someone")},
                              {QStringLiteral("server"), m_server.address()},
                              {QStringLiteral("path"), strangerWav}}));
    }

    const QJsonObject call = m_partner.place(QStringLiteral("audio"), true);
    const QString id = call.value(QStringLiteral("id")).toString();
    CallServiceTestAccess::adopt(*m_partner.calls, call);
    QVERIFY(connectIncoming(true));
    QVERIFY2(waitFor([&] { return m_me.calls->recording(); }), qPrintable(m_me.error()));
    QTest::qWait(1200);
    const QString mine = m_pending.path() + QLatin1Char('/') + CallService::pendingAudioName(id, m_me.id());

    m_server.stop();
    run(m_me.calls->hangUp());
    run(m_partner.calls->hangUp());
    QVERIFY(bothIdle());
    QVERIFY(QFile::exists(mine));
    QVERIFY(QFile::exists(mine + QStringLiteral(".json")));
    QVERIFY(waitFor([&] {
      return m_me.error().startsWith(
          QStringLiteral("The call recording is saved on this device and will retry uploading when connected. "));
    }));

    m_me.chat->clearError();
    QVERIFY(m_server.restart());
    const QString stored =
        m_server.dataPath() + QStringLiteral("/calls/") + id + QLatin1Char('/') + m_me.id() + QStringLiteral(".wav");
    QVERIFY(waitFor([&] { return QFile::exists(stored) && !QFile::exists(mine); }, 40000));
    QVERIFY(waitFor([&] { return !QFile::exists(mine + QStringLiteral(".json")); }));
    // Another account's recording is not even tried.
    QVERIFY(QFile::exists(strangerWav));
    QVERIFY(QFile::exists(strangerSide));
    QVERIFY2(m_me.error().isEmpty(), qPrintable(m_me.error()));
    QFile::remove(strangerWav);
    QFile::remove(strangerSide);
    QVERIFY(waitFor([&] { return m_me.chat->connected() && m_partner.chat->connected(); }, 40000));
  }

  // No camera and no microphone: the preview still opens, empty; a shared
  // screen makes a solo recording possible.
  void soloPreviewWithoutDevices() {
    qputenv("HOLLOWMERE_FAKE_MEDIA", "none");
    QVERIFY(!run(m_me.calls->startSoloPreview()).error);
    QVERIFY(m_me.calls->soloPreview());
    QVERIFY(m_me.calls->mediaConnected());
    QVERIFY(!m_me.calls->hasCamera());
    QVERIFY(!m_me.calls->hasMicrophone());
    QCOMPARE(m_me.calls->localStream()->id(), std::string("solo-preview"));
    QCOMPARE(m_me.error(), QStringLiteral("Your camera is unavailable. You can still share your screen."));

    const auto refused = run(m_me.calls->startSoloRecording());
    QCOMPARE(refused.errorText(), QStringLiteral("Turn on a camera or share a screen before recording."));
    QVERIFY(!m_me.calls->call());

    m_me.calls->shareScreen(QStringLiteral("screen:0"));
    QVERIFY(m_me.calls->sharingScreen());
    QVERIFY(waitFor([&] { return m_me.calls->localFrames() > 5; }));
    m_me.chat->clearError();

    const auto recorded = run(m_me.calls->startSoloRecording(), 60000);
    QVERIFY(recorded.done);
    QVERIFY(!recorded.error);
    const QString id = m_me.callId();
    QCOMPARE(m_me.calls->call()->value(QStringLiteral("solo")).toInt(), 1);
    QVERIFY(m_me.calls->recording());
    // The share stops while nothing else is recorded: the recording goes on
    // (black) past the recorder's 10 s without media and this side's 10 s
    // without an answer from it, until it is stopped.
    m_me.calls->stopScreenShare();
    QVERIFY(!m_me.calls->sharingScreen());
    const qint64 stoppedAt = m_me.calls->duration();
    QVERIFY(waitFor([&] { return !m_me.calls->recording() || m_me.calls->duration() > stoppedAt + 24000; }, 90000));
    QVERIFY2(m_me.calls->recording(), qPrintable(m_me.error()));
    QCOMPARE(m_me.error(), QString());
    QVERIFY(!run(m_me.calls->hangUp()).error);
    QVERIFY(bothIdle());
    QVERIFY(waitFor(
        [&] {
          return m_me.request(QStringLiteral("/api/calls/") + id).value(QStringLiteral("replay_status")) ==
                 QJsonValue(QStringLiteral("ready"));
        },
        120000));
  }

  // The partner's candidates and offer reach this side while it answers,
  // before its connection exists, the candidates even before the offer:
  // they are held in order and applied once the activation makes the
  // connection. The partner here is a bare connection driven by the test.
  void signalsBeforeTheConnectionExists() {
    struct Bare {
      std::vector<media::IceCandidate> candidates;
      bool gathered = false;
      media::ConnectionState state = media::ConnectionState::New;
    };
    auto bare = std::make_shared<Bare>();
    media::PeerConnection::Callbacks callbacks;
    callbacks.onIceCandidate = [bare](const media::IceCandidate& candidate) { bare->candidates.push_back(candidate); };
    callbacks.onIceGatheringState = [bare](media::IceGatheringState state) {
      bare->gathered = bare->gathered || state == media::IceGatheringState::Complete;
    };
    callbacks.onConnectionState = [bare](media::ConnectionState state) { bare->state = state; };
    const media::Executor executor = [](std::function<void()> task) {
      QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(task), Qt::QueuedConnection);
    };
    media::MediaConstraints constraints;
    constraints.audio = media::AudioConstraints();
    constraints.video = media::VideoConstraints();
    const media::StreamPtr stream = media::LocalMedia::getUserMedia(constraints);
    media::PeerConnection peer(media::PeerConfiguration::fromJson("[]"), executor, callbacks);
    for (const media::TrackPtr& track : stream->tracks()) peer.addTrack(track, stream->id());
    media::OfferOptions options;
    options.offerToReceiveAudio = true;
    options.offerToReceiveVideo = true;
    const media::SessionDescription offer = peer.createOffer(options);
    peer.setLocalDescription(offer);
    QVERIFY(waitFor([&] { return bare->gathered && !bare->candidates.empty(); }));

    const QJsonObject call = m_partner.place(QStringLiteral("video"), false);
    const QString id = call.value(QStringLiteral("id")).toString();
    QVERIFY(waitFor([&] { return m_me.calls->incoming(); }));
    EventLog partnerLog(*m_partner.chat);
    auto signalEvent = [&](const QJsonObject& payload) {
      return QJsonObject{{QStringLiteral("type"), QStringLiteral("signal")},
                         {QStringLiteral("callId"), id},
                         {QStringLiteral("signal"), payload}};
    };
    auto answered = std::make_shared<Outcome<Unit>>();
    collectVoid(m_me.calls->answer(false), answered);
    for (const media::IceCandidate& candidate : bare->candidates) {
      QJsonObject wire{{QStringLiteral("candidate"), QString::fromStdString(candidate.candidate)},
                       {QStringLiteral("sdpMid"), QString::fromStdString(candidate.sdpMid.value_or(""))},
                       {QStringLiteral("sdpMLineIndex"), candidate.sdpMLineIndex.value_or(0)}};
      m_me.chat->events()->add(
          signalEvent({{QStringLiteral("type"), QStringLiteral("candidate")}, {QStringLiteral("candidate"), wire}}));
    }
    m_me.chat->events()->add(signalEvent({{QStringLiteral("type"), QStringLiteral("offer")},
                                          {QStringLiteral("sdp"), QString::fromStdString(offer.sdp)}}));
    const int held = int(bare->candidates.size()) + 1;
    QVERIFY(waitFor([&] { return CallServiceTestAccess::pendingSignals(*m_me.calls) == held; }, 30000));
    QVERIFY(waitFor([&] { return answered->done; }));
    QVERIFY2(!answered->error, qPrintable(answered->errorText()));
    QCOMPARE(CallServiceTestAccess::pendingSignals(*m_me.calls), 0);

    // The answer and this side's candidates come back over the partner's socket.
    int applied = 0;
    bool described = false;
    std::vector<media::IceCandidate> early;
    QVERIFY(waitFor([&] {
      for (; applied < partnerLog.events.size(); ++applied) {
        const QJsonObject payload = partnerLog.events[applied].value(QStringLiteral("signal")).toObject();
        const QString type = payload.value(QStringLiteral("type")).toString();
        if (type == QLatin1String("answer")) {
          media::SessionDescription answer;
          answer.type = media::SdpType::Answer;
          answer.sdp = payload.value(QStringLiteral("sdp")).toString().toStdString();
          peer.setRemoteDescription(answer);
          described = true;
        } else if (type == QLatin1String("candidate")) {
          const QJsonObject wire = payload.value(QStringLiteral("candidate")).toObject();
          media::IceCandidate candidate;
          candidate.candidate = wire.value(QStringLiteral("candidate")).toString().toStdString();
          candidate.sdpMid = wire.value(QStringLiteral("sdpMid")).toString().toStdString();
          candidate.sdpMLineIndex = wire.value(QStringLiteral("sdpMLineIndex")).toInt();
          early.push_back(candidate);
        }
      }
      if (described) {
        for (const media::IceCandidate& candidate : early) peer.addIceCandidate(candidate);
        early.clear();
      }
      return bare->state == media::ConnectionState::Connected && m_me.calls->mediaConnected();
    }));
    QVERIFY(waitFor([&] { return m_me.calls->remoteFrames() > 5; }));
    QVERIFY(!run(m_me.calls->hangUp()).error);
    peer.close();
    stream->stopAll();
    QVERIFY(bothIdle());
    QCOMPARE(m_me.error(), QString());
  }

  // A "call.incoming" is taken only when idle and meant for this user.
  void incomingCallsThatAreDropped() {
    QVERIFY(!run(m_partner.calls->start()).error);
    QVERIFY(waitFor([&] { return m_me.calls->incoming(); }));
    const QString id = m_me.callId();
    QJsonObject second = *m_me.calls->call();
    second.insert(QStringLiteral("id"), QStringLiteral("another-call"));
    m_me.chat->events()->add(
        {{QStringLiteral("type"), QStringLiteral("call.incoming")}, {QStringLiteral("call"), second}});
    QTest::qWait(200);
    QCOMPARE(m_me.callId(), id);
    QJsonObject notMine = second;
    notMine.insert(QStringLiteral("callee_id"), m_partner.id());
    QVERIFY(!run(m_partner.calls->hangUp()).error);
    QVERIFY(bothIdle());

    m_me.chat->events()->add(
        {{QStringLiteral("type"), QStringLiteral("call.incoming")}, {QStringLiteral("call"), notMine}});
    QTest::qWait(200);
    QVERIFY(!m_me.calls->call());
    QVERIFY(!run(m_me.calls->startSoloPreview()).error);
    m_me.chat->events()->add(
        {{QStringLiteral("type"), QStringLiteral("call.incoming")}, {QStringLiteral("call"), second}});
    QTest::qWait(200);
    QVERIFY(!m_me.calls->call());
    QVERIFY(m_me.calls->soloPreview());
    QVERIFY(!run(m_me.calls->hangUp()).error);
    QVERIFY(m_me.idle());
  }

  // Answered on another device of the same account: this device forgets
  // the call without a teardown request.
  void answeredOnAnotherDevice() {
    CallSide otherDevice;
    QVERIFY(otherDevice.open(m_server, false, m_pending.path()));
    const QJsonObject call = m_partner.place(QStringLiteral("video"), false);
    const QString id = call.value(QStringLiteral("id")).toString();
    CallServiceTestAccess::adopt(*m_partner.calls, call);
    QVERIFY(waitFor([&] { return m_me.calls->incoming() && otherDevice.calls->incoming(); }));
    QVERIFY(!run(otherDevice.calls->answer(false)).error);
    QVERIFY(waitFor([&] { return !m_me.calls->call(); }));
    QVERIFY(m_me.idle());
    QVERIFY(waitFor([&] { return otherDevice.calls->mediaConnected(); }));
    QCOMPARE(m_server.served(QStringLiteral("POST /api/calls/") + id + QStringLiteral("/end")), 0);
    QVERIFY(!run(otherDevice.calls->hangUp()).error);
    QVERIFY(waitFor([&] { return otherDevice.idle(); }));
  }

  // Two presses of "End call" in a row end the call once; a press with
  // nothing to end does nothing.
  void hangingUpTwice() {
    QVERIFY(!run(m_me.calls->start()).error);
    const QString id = m_me.callId();
    auto first = std::make_shared<Outcome<Unit>>();
    auto second = std::make_shared<Outcome<Unit>>();
    collectVoid(m_me.calls->hangUp(), first);
    collectVoid(m_me.calls->hangUp(), second);
    QVERIFY(waitFor([&] { return first->done && second->done; }));
    QVERIFY(!first->error && !second->error);
    QVERIFY(bothIdle());
    QCOMPARE(m_me.stateOf(id), QStringLiteral("cancelled"));
    const int ends = m_server.served(QStringLiteral("POST /api/calls/") + id + QStringLiteral("/end"));
    QVERIFY(!run(m_me.calls->hangUp()).error);
    QCOMPARE(m_server.served(QStringLiteral("POST /api/calls/") + id + QStringLiteral("/end")), ends);
    QCOMPARE(m_me.error(), QString());
  }

  // "reconnected" fetches a known call; one that ended meanwhile is torn down.
  void reconnectedAfterThePartnerEnded() {
    const QJsonObject call = m_partner.place(QStringLiteral("video"), false);
    const QString id = call.value(QStringLiteral("id")).toString();
    QVERIFY(waitFor([&] { return m_me.calls->incoming(); }));
    // The partner's cancel is missed here, as while the socket was down.
    QJsonObject stale = *m_me.calls->call();
    m_partner.request(QStringLiteral("/api/calls/") + id + QStringLiteral("/end"), QStringLiteral("POST"));
    QVERIFY(waitFor([&] { return !m_me.calls->call(); }));
    m_me.chat->events()->add(
        {{QStringLiteral("type"), QStringLiteral("call.incoming")}, {QStringLiteral("call"), stale}});
    QVERIFY(waitFor([&] { return m_me.calls->incoming(); }));
    m_me.chat->events()->add({{QStringLiteral("type"), QStringLiteral("reconnected")}});
    QVERIFY(waitFor([&] { return m_me.idle(); }));
    QCOMPARE(m_me.error(), QString());
  }

  void cleanupTestCase() {
    m_me.calls->dispose();
    m_partner.calls->dispose();
  }
};

QTEST_MAIN(CallsTest)
#include "tst_calls.moc"
