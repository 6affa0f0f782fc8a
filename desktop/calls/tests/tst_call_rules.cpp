// The call service's pure rules: the duration label, the WAV header, the
// size limit of a local recording, file names and the screen picker policy.

#include "calls/call_service.h"
#include "calls/screen_capture_policy.h"

#include <QtEndian>
#include <QTest>

using namespace hollowmere;

// Each rule is a QTest data-driven pair: the "_data" slot fills a table of named rows, and the
// slot of the same name runs once per row, reading its columns with QFETCH.
class CallRulesTest : public QObject {
  Q_OBJECT
 private slots:
  void durationLabels_data() {
    QTest::addColumn<qint64>("ms");
    QTest::addColumn<QString>("label");
    // Partial seconds are dropped, so 999 ms still reads "00:00". 75000 ms is 75 s, which is 1 min
    // 15 s and gives "01:15".
    QTest::newRow("ringing") << qint64(0) << "00:00";
    QTest::newRow("just under a second") << qint64(999) << "00:00";
    QTest::newRow("75 s") << qint64(75000) << "01:15";
    QTest::newRow("59:59") << qint64(3599000) << "59:59";
    // 2 h 5 min 3 s is 7503 s. The minutes column counts all 125 minutes and does not roll over
    // into hours.
    QTest::newRow("minutes not capped at 59") << qint64((2 * 3600 + 5 * 60 + 3) * 1000) << "125:03";
    // A negative duration, from a local clock running behind the server's, is shown as zero rather
    // than with a minus sign.
    QTest::newRow("a clock behind the server's") << qint64(-4000) << "00:00";
  }
  void durationLabels() {
    QFETCH(qint64, ms);
    QFETCH(QString, label);
    QCOMPARE(CallService::durationLabelFor(ms), label);
  }

  void wavHeaders_data() {
    QTest::addColumn<quint32>("pcm");
    QTest::newRow("empty") << quint32(0);
    // 320000 bytes is ten seconds at the header's byte rate of 32000 bytes per second.
    QTest::newRow("ten seconds") << quint32(320000);
    // The size limit must fit the header's 32-bit size fields, so the largest allowed recording
    // still gets a valid header.
    QTest::newRow("the size limit") << quint32(CallService::maxAudioBytes);
  }
  void wavHeaders() {
    QFETCH(quint32, pcm);
    const QByteArray header = CallService::wavHeader(pcm);
    // The header is always the 44-byte RIFF/WAVE form with one "fmt " chunk and one "data" chunk,
    // whatever the PCM size.
    QCOMPARE(header.size(), 44);
    const auto u32 = [&](int at) { return qFromLittleEndian<quint32>(header.constData() + at); };
    const auto u16 = [&](int at) { return qFromLittleEndian<quint16>(header.constData() + at); };
    QCOMPARE(header.mid(0, 4), QByteArray("RIFF"));
    // The RIFF size covers everything after its own 8 bytes: 44 - 8 = 36 header bytes plus the
    // PCM.
    QCOMPARE(u32(4), pcm + 36);
    QCOMPARE(header.mid(8, 8), QByteArray("WAVEfmt "));
    QCOMPARE(u32(16), 16u);
    QCOMPARE(u16(20), quint16(1));  // PCM
    QCOMPARE(u16(22), quint16(1));  // mono
    // The format is 16000 Hz, mono, 16-bit. That gives a byte rate of 16000 × 1 × 2 = 32000 and a
    // block align of 2 bytes.
    QCOMPARE(u32(24), 16000u);
    QCOMPARE(u32(28), 32000u);
    QCOMPARE(u16(32), quint16(2));
    QCOMPARE(u16(34), quint16(16));
    QCOMPARE(header.mid(36, 4), QByteArray("data"));
    QCOMPARE(u32(40), pcm);
  }

  // A chunk goes in whole or not at all; the file never passes 240 MiB of PCM.
  void sizeLimit_data() {
    QTest::addColumn<qint64>("written");
    QTest::addColumn<qint64>("chunk");
    QTest::addColumn<bool>("fits");
    const qint64 limit = CallService::maxAudioBytes;
    // 110 min at 32000 bytes/s is 211,200,000 bytes, and 3200 bytes is a tenth of a second. Two
    // hours of audio must still be accepted well before the limit.
    QTest::newRow("1 h 50 min in") << qint64(110 * 60 * 32000) << qint64(3200) << true;
    QTest::newRow("ends exactly at the limit") << limit - 3200 << qint64(3200) << true;
    // Here written + chunk is limit + 1, so the whole chunk is refused rather than cut to fit.
    QTest::newRow("one byte over") << limit - 3199 << qint64(3200) << false;
    QTest::newRow("at the limit") << limit << qint64(2) << false;
  }
  void sizeLimit() {
    QFETCH(qint64, written);
    QFETCH(qint64, chunk);
    QFETCH(bool, fits);
    QCOMPARE(CallService::chunkFits(written, chunk), fits);
  }

  // An upload is tried again only when a later try may succeed.
  void uploadRetries_data() {
    QTest::addColumn<int>("status");  // 0: no answer from the server
    QTest::addColumn<bool>("retry");
    // Only no answer, server faults (500, 503), time-outs (408) and rate limits (429) are retried.
    // The other 4xx answers would fail the same way again.
    QTest::newRow("network failure") << 0 << true;
    QTest::newRow("server fault") << 500 << true;
    QTest::newRow("unavailable") << 503 << true;
    QTest::newRow("time-out") << 408 << true;
    QTest::newRow("too many requests") << 429 << true;
    QTest::newRow("unreadable") << 400 << false;
    QTest::newRow("forbidden") << 403 << false;
    QTest::newRow("no such call") << 404 << false;
    QTest::newRow("not recordable") << 409 << false;
    QTest::newRow("too large") << 413 << false;
  }
  void uploadRetries() {
    QFETCH(int, status);
    QFETCH(bool, retry);
    // Status 0 in the table stands for an empty optional, the case where no HTTP answer arrived at
    // all.
    QCOMPARE(CallService::uploadWorthRetrying(status ? std::optional<int>(status) : std::nullopt), retry);
  }

  void fileNames() {
    // The pending file name joins the two ids with a hyphen and ends in ".wav".
    QCOMPARE(CallService::pendingAudioName(QStringLiteral("c1"), QStringLiteral("u7")), QStringLiteral("c1-u7.wav"));
  }

  void screenPicker() {
    // The app lists sources itself instead of using the system picker, with screens before
    // windows. The picker in tst_call_windows depends on this order.
    QVERIFY(!screen_capture_policy::usesSystemScreenPicker());
    const auto kinds = screen_capture_policy::desktopSourceTypes();
    QCOMPARE(kinds.size(), size_t(2));
    QCOMPARE(kinds.front(), media::DesktopSourceKind::Screen);
    QCOMPARE(kinds.back(), media::DesktopSourceKind::Window);
  }
};

// These rules need no window, so the test runs without a GUI application.
QTEST_GUILESS_MAIN(CallRulesTest)
#include "tst_call_rules.moc"
