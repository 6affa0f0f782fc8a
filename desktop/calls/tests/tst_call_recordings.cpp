// The local recording of an audio call at its edges, on the real server with
// real peers: the app ends during the call, the file stops growing (the size
// limit, a full disk), and the server refuses an upload for good.

#include "call_test_support.h"

#include <QDir>
#include <QFileInfo>
#include <QtEndian>

#include <csignal>
#include <sys/resource.h>

using namespace hollowmere;
using namespace hollowmere::test;

class CallRecordingsTest : public QObject {
  Q_OBJECT
 private:
  ServerFixture m_server;
  QTemporaryDir m_pending;
  CallSide m_me, m_partner;

  bool bothIdle() {
    return waitFor([&] { return m_me.idle() && m_partner.idle(); });
  }
  // An audio call asking for a transcript, placed by the partner's other
  // client and answered here; both sides record.
  QString audioCall() {
    const QJsonObject call = m_partner.place(QStringLiteral("audio"), true);
    CallServiceTestAccess::adopt(*m_partner.calls, call);
    if (!waitFor([&] { return m_me.calls->incoming(); })) return {};
    if (run(m_me.calls->answer(true)).error) return {};
    if (!waitFor([&] { return m_me.calls->recording() && m_partner.calls->recording(); }, 30000)) return {};
    return call.value(QStringLiteral("id")).toString();
  }
  QString stored(const QString& callId, const QString& userId) const {
    return m_server.dataPath() + QStringLiteral("/calls/") + callId + QLatin1Char('/') + userId +
           QStringLiteral(".wav");
  }
  QString pendingOf(const QString& callId) const {
    return m_pending.path() + QLatin1Char('/') + CallService::pendingAudioName(callId, m_me.id());
  }
  bool pendingEmpty() const { return QDir(m_pending.path()).entryList(QDir::Files).isEmpty(); }
  static QByteArray read(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }
  int uploadsOf(const QString& callId) const {
    return m_server.served(QStringLiteral("POST /api/calls/") + callId + QStringLiteral("/recordings"));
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
    m_me.chat->clearError();
    m_partner.chat->clearError();
  }

  void cleanup() {
    if (!m_me.idle()) run(m_me.calls->hangUp());
    if (!m_partner.idle()) run(m_partner.calls->hangUp());
    QVERIFY(bothIdle());
  }

  // The app quits (or dies) during the call: what was recorded is uploaded
  // at the next start of the same person on the same server, and nothing is
  // left behind.
  void recordingOutlivesTheApp_data() {
    QTest::addColumn<bool>("crash");
    QTest::newRow("quit") << false;
    QTest::newRow("crash") << true;
  }
  void recordingOutlivesTheApp() {
    QFETCH(bool, crash);
    const QString id = audioCall();
    QVERIFY(!id.isEmpty());
    QVERIFY(waitFor([&] { return QFileInfo(pendingOf(id)).size() > 44 + 16000; }));
    if (crash) CallServiceTestAccess::crash(*m_me.calls);
    else m_me.calls->dispose();
    m_me.calls = std::make_unique<CallService>(m_me.chat.get());
    m_me.calls->pendingAudioFolder = m_pending.path();
    QVERIFY(!run(m_partner.calls->hangUp()).error);
    QVERIFY(bothIdle());
    // The partner's own upload at the end of the call.
    QVERIFY(waitFor([&] { return uploadsOf(id) == 1; }, 30000));

    m_me.chat->events()->add({{QStringLiteral("type"), QStringLiteral("reconnected")}});
    QVERIFY(waitFor([&] { return uploadsOf(id) == 2 && pendingEmpty(); }, 30000));
    const QByteArray wav = read(stored(id, m_me.id()));
    QVERIFY(wav.size() > 44 + 16000);
    QCOMPARE(wav.left(44), CallService::wavHeader(quint32(wav.size() - 44)));
    QCOMPARE(m_me.error(), QString());
  }

  // The recording cannot grow (the size limit, made small here; a full disk,
  // made by a file size limit on this process): it stops at once, says so
  // once, and what reached the disk goes up with a header that claims no
  // more. The call itself goes on.
  void recordingStopsAndSaysSoOnce_data() {
    QTest::addColumn<bool>("diskFull");
    QTest::addColumn<QString>("said");
    QTest::newRow("the two-hour limit") << false << texts::recordingLimit;
    QTest::newRow("a full disk") << true << texts::recordingStopped;
  }
  void recordingStopsAndSaysSoOnce() {
    QFETCH(bool, diskFull);
    QFETCH(QString, said);
    constexpr qint64 room = 40000;
    int times = 0;
    const auto counting = connect(m_me.chat.get(), &ChatState::changed, this, [&] {
      if (!m_me.error().startsWith(said)) return;
      ++times;
      m_me.chat->clearError();
    });
    auto stopCounting = qScopeGuard([&] { disconnect(counting); });

    rlimit before{};
    getrlimit(RLIMIT_FSIZE, &before);
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    auto lift = qScopeGuard([&] {
      setrlimit(RLIMIT_FSIZE, &before);
      std::signal(SIGXFSZ, previousHandler);
      m_me.calls->audioByteLimit = CallService::maxAudioBytes;
    });
    if (diskFull) {
      rlimit small = before;
      small.rlim_cur = rlim_t(44 + room);
      QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
    } else {
      m_me.calls->audioByteLimit = room;
    }

    const QString id = audioCall();
    QVERIFY(!id.isEmpty());
    QVERIFY(waitFor([&] { return times > 0; }, 30000));
    QVERIFY(!m_me.calls->recording());
    QVERIFY(m_me.calls->mediaConnected());
    setrlimit(RLIMIT_FSIZE, &before);
    // More chunks arrive after the stop; they are dropped without a word.
    const qint64 kept = QFileInfo(pendingOf(id)).size();
    const qint64 stoppedAt = m_me.calls->duration();
    QVERIFY(waitFor([&] { return m_me.calls->duration() > stoppedAt + 1500; }));
    QCOMPARE(QFileInfo(pendingOf(id)).size(), kept);
    QVERIFY(!run(m_me.calls->hangUp()).error);
    QVERIFY(bothIdle());

    QVERIFY(waitFor([&] { return QFile::exists(stored(id, m_me.id())) && pendingEmpty(); }, 30000));
    const QByteArray wav = read(stored(id, m_me.id()));
    QVERIFY(wav.size() > 44);
    QVERIFY2(wav.size() - 44 <= room, qPrintable(QString::number(wav.size())));
    QCOMPARE(wav.left(44), CallService::wavHeader(quint32(wav.size() - 44)));
    QCOMPARE(times, 1);
  }

  // An upload the server refuses for good (this call may not be recorded)
  // is not sent again at every reconnection: the pair moves aside, and the
  // person is told once where it is kept.
  void refusedUploadIsSetAside() {
    const QJsonObject call = m_partner.place(QStringLiteral("audio"), false);
    const QString id = call.value(QStringLiteral("id")).toString();
    QVERIFY(waitFor([&] { return m_me.calls->incoming(); }));
    const QString path = QStringLiteral("/api/calls/") + id;
    m_me.request(path + QStringLiteral("/answer"), QStringLiteral("POST"),
                 QJsonObject{{QStringLiteral("recordConsent"), false}});
    m_me.request(path + QStringLiteral("/end"), QStringLiteral("POST"));
    QVERIFY(bothIdle());

    const QString wav = pendingOf(id);
    {
      QFile file(wav);
      QVERIFY(file.open(QIODevice::WriteOnly));
      file.write(CallService::wavHeader(32000) + QByteArray(32000, '\0'));
      QFile side(wav + QStringLiteral(".json"));
      QVERIFY(side.open(QIODevice::WriteOnly));
      side.write(orderedJson({{QStringLiteral("callId"), id},
                              {QStringLiteral("offsetMs"), 0},
                              {QStringLiteral("userId"), m_me.id()},
                              {QStringLiteral("server"), m_server.address()},
                              {QStringLiteral("path"), wav}}));
    }
    m_me.chat->events()->add({{QStringLiteral("type"), QStringLiteral("reconnected")}});
    const QString aside = m_pending.path() + QStringLiteral("/refused/");
    QVERIFY(waitFor([&] { return QFile::exists(aside + QFileInfo(wav).fileName() + QStringLiteral(".json")); }));
    QVERIFY(QFile::exists(aside + QFileInfo(wav).fileName()));
    QVERIFY(pendingEmpty());
    QCOMPARE(uploadsOf(id), 1);
    QVERIFY2(m_me.error().startsWith(texts::uploadRefusedStart) &&
                 m_me.error().endsWith(QStringLiteral("This call was not allowed to be recorded.")),
             qPrintable(m_me.error()));
    QDir(aside).removeRecursively();
  }

  void cleanupTestCase() {
    m_me.calls->dispose();
    m_partner.calls->dispose();
  }
};

QTEST_MAIN(CallRecordingsTest)
#include "tst_call_recordings.moc"
