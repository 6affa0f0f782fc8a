// The call machine at its edges, on the real server with real peers: a
// reconnection that finds the call answered, a hang-up whose request is slow,
// connections that fail or break mid-call, set-up limits, a call ended while
// it is being answered (also when the answer's reply comes after the end), a
// preview closed while its recording starts, and a partner told of a solo
// session.

#include "call_test_support.h"

#include <QRegularExpression>

using namespace hollowmere;
using namespace hollowmere::test;

namespace {

int offersIn(const EventLog& log, const QString& callId) {
  int offers = 0;
  for (const auto& event : log.events)
    offers += event.value(QStringLiteral("type")).toString() == QLatin1String("signal") &&
              event.value(QStringLiteral("callId")).toString() == callId &&
              event.value(QStringLiteral("signal")).toObject().value(QStringLiteral("type")).toString() ==
                  QLatin1String("offer");
  return offers;
}

// Every text the workspace error line showed, in order.
struct ErrorsSeen {
  QStringList texts;
  QMetaObject::Connection connection;
  explicit ErrorsSeen(ChatState& chat) {
    connection = QObject::connect(&chat, &ChatState::changed, [this, &chat] {
      const QString text = chat.error().value_or(QString());
      if (!text.isEmpty() && (texts.isEmpty() || texts.last() != text)) texts << text;
    });
  }
  ~ErrorsSeen() { QObject::disconnect(connection); }
};

}  // namespace

class CallEdgesTest : public QObject {
  Q_OBJECT
 private:
  ServerFixture m_server;
  QTemporaryDir m_pending;
  CallSide m_me, m_partner;

  bool bothIdle() {
    return waitFor([&] { return m_me.idle() && m_partner.idle(); });
  }
  QJsonObject fetch(CallSide& side, const QString& id) { return side.request(QStringLiteral("/api/calls/") + id); }
  void freshService(CallSide& side) {
    side.calls = std::make_unique<CallService>(side.chat.get());
    side.calls->pendingAudioFolder = m_pending.path();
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
    if (!m_me.idle()) run(m_me.calls->hangUp());
    if (!m_partner.idle()) run(m_partner.calls->hangUp());
    QVERIFY(bothIdle());
  }

  // A call that became "active" while this client missed the news is judged
  // on "reconnected" as a "call.updated" would judge it: one answered on
  // another device is forgotten; a caller that missed the answer connects.
  void reconnectedFindsTheCallActive_data() {
    QTest::addColumn<bool>("joined");
    QTest::newRow("answered on another device") << false;
    QTest::newRow("the caller missed the answer") << true;
  }
  void reconnectedFindsTheCallActive() {
    QFETCH(bool, joined);
    EventLog mine(*m_me.chat);
    QString id;
    QJsonObject stale;
    if (joined) {
      // Placed here; the answer's "call.updated" came while this service knew no call.
      stale = m_me.place(QStringLiteral("video"), false);
      id = stale.value(QStringLiteral("id")).toString();
      QVERIFY(waitFor([&] { return m_partner.calls->incoming(); }));
      QVERIFY(!run(m_partner.calls->answer(false)).error);
      QVERIFY(waitFor([&] { return mine.count(QStringLiteral("call.updated")) > 0; }));
      CallServiceTestAccess::adopt(*m_me.calls, stale);
    } else {
      stale = m_partner.place(QStringLiteral("video"), false);
      id = stale.value(QStringLiteral("id")).toString();
      QVERIFY(waitFor([&] { return m_me.calls->incoming(); }));
      stale = *m_me.calls->call();
      // Another device of this account answers; this one missed the news.
      m_me.request(QStringLiteral("/api/calls/") + id + QStringLiteral("/answer"), QStringLiteral("POST"),
                   QJsonObject{{QStringLiteral("recordConsent"), false}});
      QVERIFY(waitFor([&] { return !m_me.calls->call(); }));
      m_me.chat->events()->add(
          {{QStringLiteral("type"), QStringLiteral("call.incoming")}, {QStringLiteral("call"), stale}});
      QVERIFY(waitFor([&] { return m_me.calls->incoming(); }));
    }
    m_me.chat->events()->add({{QStringLiteral("type"), QStringLiteral("reconnected")}});
    if (joined) {
      QVERIFY(waitFor([&] { return m_me.calls->mediaConnected() && m_partner.calls->mediaConnected(); }, 30000));
      QVERIFY(!run(m_me.calls->hangUp()).error);
    } else {
      QVERIFY(waitFor([&] { return !m_me.calls->call(); }));
      QCOMPARE(fetch(m_me, id).value(QStringLiteral("state")).toString(), QStringLiteral("active"));
      m_me.request(QStringLiteral("/api/calls/") + id + QStringLiteral("/end"), QStringLiteral("POST"));
    }
    QVERIFY(bothIdle());
    QCOMPARE(m_me.error(), QString());
    QCOMPARE(m_partner.error(), QString());
  }

  // While `hangUp`'s request is on its way (the server is paused), an
  // "active" that is handled meanwhile starts nothing: no connection, no
  // ticker, no offer.
  void slowHangUpStartsNothingNew() {
    EventLog partners(*m_partner.chat);
    EventLog mine(*m_me.chat);
    const QJsonObject placed = m_me.place(QStringLiteral("video"), false);
    const QString id = placed.value(QStringLiteral("id")).toString();
    QVERIFY(waitFor([&] { return m_partner.calls->incoming(); }));
    m_partner.request(QStringLiteral("/api/calls/") + id + QStringLiteral("/answer"), QStringLiteral("POST"),
                      QJsonObject{{QStringLiteral("recordConsent"), false}});
    QVERIFY(waitFor([&] { return mine.count(QStringLiteral("call.updated")) > 0 && !m_partner.calls->call(); }));
    CallServiceTestAccess::adopt(*m_me.calls, fetch(m_me, id));

    auto ended = std::make_shared<Outcome<Unit>>();
    auto activated = std::make_shared<Outcome<Unit>>();
    {
      PausedServer paused(m_server.processId());
      collectVoid(m_me.calls->hangUp(), ended);
      collectVoid(CallServiceTestAccess::activate(*m_me.calls), activated);
      QVERIFY(!CallServiceTestAccess::ticking(*m_me.calls));
      QVERIFY(!CallServiceTestAccess::hasPeer(*m_me.calls));
      QVERIFY(!ended->done);
    }
    QVERIFY(waitFor([&] { return ended->done && activated->done; }));
    QVERIFY(!ended->error);
    QVERIFY(m_me.idle());
    QCOMPARE(fetch(m_me, id).value(QStringLiteral("state")).toString(), QStringLiteral("ended"));
    QCOMPARE(offersIn(partners, id), 0);
    QCOMPARE(m_me.error(), QString());
  }

  // The partner's client vanishes mid-call (it quits without ending it):
  // this side's connection hears nothing, turns "failed", says why and ends
  // the call.
  void peerConnectionFails() {
    m_me.calls->peerSilentDisconnectMs = 1000;
    m_me.calls->peerSilentFailMs = 3000;
    auto restore = qScopeGuard([&] {
      m_me.calls->peerSilentDisconnectMs = 10000;
      m_me.calls->peerSilentFailMs = 30000;
    });
    const QJsonObject call = m_partner.place(QStringLiteral("video"), false);
    const QString id = call.value(QStringLiteral("id")).toString();
    CallServiceTestAccess::adopt(*m_partner.calls, call);
    QVERIFY(waitFor([&] { return m_me.calls->incoming(); }));
    QVERIFY(!run(m_me.calls->answer(false)).error);
    QVERIFY(waitFor([&] { return m_me.calls->mediaConnected() && m_partner.calls->mediaConnected(); }, 30000));
    ErrorsSeen errors(*m_me.chat);
    m_partner.calls->dispose();
    freshService(m_partner);
    QVERIFY(waitFor([&] { return m_me.idle(); }, 30000));
    QCOMPARE(errors.texts, QStringList{texts::callCouldNotConnect});
    QCOMPARE(fetch(m_me, id).value(QStringLiteral("state")).toString(), QStringLiteral("ended"));
  }

  // The recorder goes away mid-recording (its server stops): the capture
  // connection breaks and the session ends rather than going on unrecorded.
  void captureConnectionBreaksMidCall() {
    ServerFixture server;
    server.mediaWorker = true;
    QVERIFY2(server.start(), server.log().constData());
    CallSide me;
    QVERIFY(me.open(server, false, m_pending.path()));
    me.calls->peerSilentDisconnectMs = 1000;
    me.calls->peerSilentFailMs = 3000;
    QVERIFY(!run(me.calls->startSoloPreview()).error);
    QVERIFY(!run(me.calls->startSoloRecording(), 60000).error);
    QVERIFY(me.calls->recording());
    ErrorsSeen errors(*me.chat);
    server.stop();
    QVERIFY(waitFor([&] { return me.idle(); }, 30000));
    QVERIFY2(errors.texts.value(0) == texts::recordingConnectionStopped, qPrintable(errors.texts.join(" | ")));
    QVERIFY(!me.calls->recording());
    me.calls->dispose();
  }

  // The set-up limits of the capture connection, shortened here. A gathering
  // cut short is no error: the offer goes with the candidates found so far and
  // the session records.
  void captureGatheringCutShortStillRecords() {
    m_me.calls->captureGatherLimitMs = 1;
    auto restore = qScopeGuard([&] { m_me.calls->captureGatherLimitMs = 10000; });
    QVERIFY(!run(m_me.calls->startSoloPreview()).error);
    QVERIFY(!run(m_me.calls->startSoloRecording(), 60000).error);
    QVERIFY(m_me.calls->recording());
    QVERIFY(!run(m_me.calls->hangUp()).error);
    QVERIFY(waitFor([&] { return m_me.idle(); }));
    QCOMPARE(m_me.error(), QString());
  }

  // A capture that does not connect in time ends the session with the
  // time-out's text.
  void captureMustConnectInTime() {
    m_me.calls->captureConnectLimitMs = 1;
    auto restore = qScopeGuard([&] { m_me.calls->captureConnectLimitMs = 30000; });
    QVERIFY(!run(m_me.calls->startSoloPreview()).error);
    ErrorsSeen errors(*m_me.chat);
    QVERIFY(!run(m_me.calls->startSoloRecording(), 60000).error);
    // The session may end before its text is shown: wait for both.
    QVERIFY(waitFor([&] { return m_me.idle() && !errors.texts.isEmpty(); }));
    QCOMPARE(errors.texts, QStringList{texts::couldNotRecord + texts::recordingConnectTimedOut});
  }

  // The caller gives up while the answer is on its way: whichever the
  // server took first, both sides end idle, with no media left open and no
  // call left live on the server.
  void callEndedWhileBeingAnswered() {
    QVERIFY(!run(m_partner.calls->start()).error);
    const QString id = m_partner.callId();
    QVERIFY(waitFor([&] { return m_me.calls->incoming(); }));
    auto answered = std::make_shared<Outcome<Unit>>();
    auto cancelled = std::make_shared<Outcome<Unit>>();
    {
      PausedServer paused(m_server.processId());
      collectVoid(m_me.calls->answer(true), answered);
      collectVoid(m_partner.calls->hangUp(), cancelled);
    }
    QVERIFY(waitFor([&] { return answered->done && cancelled->done; }, 30000));
    QVERIFY(!cancelled->error);
    QVERIFY(bothIdle());
    QVERIFY(!m_me.calls->localStream());
    QVERIFY(!m_me.calls->recording());
    const QString state = fetch(m_me, id).value(QStringLiteral("state")).toString();
    QVERIFY2(state == QLatin1String("cancelled") || state == QLatin1String("ended"), qPrintable(state));
    QCOMPARE(m_partner.error(), QString());
  }

  // The server took the answer, but its reply comes after this side heard
  // the call was over and tore it down: the late reply starts nothing (no
  // microphone, no connection), and the caller's end leaves both idle.
  void answerRepliedAfterTheCallWasTornDown() {
    QVERIFY(!run(m_partner.calls->start()).error);
    const QString id = m_partner.callId();
    QVERIFY(waitFor([&] { return m_me.calls->incoming(); }));
    QJsonObject over = *m_me.calls->call();
    over.insert(QStringLiteral("state"), QStringLiteral("cancelled"));
    auto answered = std::make_shared<Outcome<Unit>>();
    {
      PausedServer paused(m_server.processId());
      collectVoid(m_me.calls->answer(true), answered);
      QVERIFY(!run(CallServiceTestAccess::judge(*m_me.calls, over)).error);
      QVERIFY(!answered->done);
    }
    QVERIFY(waitFor([&] { return answered->done; }, 20000));
    QVERIFY(m_me.idle());
    QVERIFY(!CallServiceTestAccess::hasPeer(*m_me.calls));
    QVERIFY(!m_me.calls->localStream());
    QVERIFY(answered->error);
    QCOMPARE(fetch(m_partner, id).value(QStringLiteral("state")).toString(), QStringLiteral("active"));
    QVERIFY(!run(m_partner.calls->hangUp()).error);
    QVERIFY(bothIdle());
    QCOMPARE(fetch(m_me, id).value(QStringLiteral("state")).toString(), QStringLiteral("ended"));
    QVERIFY(!CallServiceTestAccess::hasPeer(*m_me.calls));
    QCOMPARE(m_partner.error(), QString());
  }

  // The preview closes while `startSoloRecording`'s request is on its way:
  // the call the server made for it is ended at once, nothing is recorded.
  void previewClosedWhileRecordingStarts() {
    static const QRegularExpression ends(QStringLiteral("Z \\S+ POST /api/calls/[^/ ]+/end \\d{3} "));
    const auto endsServed = [&] {
      int n = 0;
      for (auto it = ends.globalMatch(QString::fromUtf8(m_server.log())); it.hasNext(); it.next()) ++n;
      return n;
    };
    QVERIFY(!run(m_me.calls->startSoloPreview()).error);
    const int endsBefore = endsServed();
    auto recorded = std::make_shared<Outcome<Unit>>();
    {
      PausedServer paused(m_server.processId());
      collectVoid(m_me.calls->startSoloRecording(), recorded);
      QVERIFY(!run(m_me.calls->hangUp()).error);
      QVERIFY(!m_me.calls->soloPreview());
    }
    QVERIFY(waitFor([&] { return recorded->done; }));
    QVERIFY(!recorded->error);
    QVERIFY(waitFor([&] { return endsServed() == endsBefore + 1; }));
    QVERIFY(m_me.idle());
    QVERIFY(!m_me.calls->recording());
    QCOMPARE(m_me.error(), QString());
  }

  // The partner hears of a solo session ("call.updated" for a record that is
  // not theirs to control) and of calls that are gone: neither raises their
  // error line.
  void partnerToldOfASoloSessionStaysQuiet() {
    EventLog partners(*m_partner.chat);
    QVERIFY(!run(m_me.calls->startSoloPreview()).error);
    QVERIFY(!run(m_me.calls->startSoloRecording(), 60000).error);
    const QString id = m_me.callId();
    QVERIFY(!run(m_me.calls->hangUp()).error);
    // The server composes the replay with FFmpeg: give it as long as a slow machine needs.
    QVERIFY(
        waitFor([&] { return fetch(m_me, id).value(QStringLiteral("replay_status")) == QJsonValue("ready"); }, 120000));
    ChatStateTestAccess::receiveFrame(*m_partner.chat,
                                      QStringLiteral(R"({"type":"call.updated","callId":"no-such-call"})"));
    QVERIFY(waitFor([&] { return m_server.served(QStringLiteral("GET /api/calls/no-such-call")) == 1; }));
    QVERIFY(partners.count(QStringLiteral("call.updated")) > 0);
    // Each of those reads has been answered by now; none may raise the line.
    QVERIFY2(!waitFor([&] { return !m_partner.error().isEmpty(); }, 2000), qPrintable(m_partner.error()));
  }

  void cleanupTestCase() {
    m_me.calls->dispose();
    m_partner.calls->dispose();
  }
};

QTEST_MAIN(CallEdgesTest)
#include "tst_call_edges.moc"
