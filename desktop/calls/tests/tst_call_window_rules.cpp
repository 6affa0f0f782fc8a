// The call windows' pure rules: the transcript's stamps and text, every
// status text of the replay and transcript dialogs, the call window's texts
// and enabling rules, the tiles' video-or-avatar choice, the layout switch,
// and the picture fitting and colour conversion of the video item.

#include "calls/call_replay_dialog.h"
#include "calls/call_window_texts.h"
#include "calls/transcript_dialog.h"
#include "calls/video_call_dialog.h"
#include "calls/video_frame_item.h"

#include <QJsonArray>
#include <QTest>

using namespace hollowmere;

namespace {

// Builds one transcript segment in the JSON shape the dialog reads. The start goes in as a double
// because JSON numbers are doubles.
QJsonObject segment(qint64 start, const QString& name, const QString& text) {
  return {
      {QStringLiteral("start_ms"), double(start)}, {QStringLiteral("user_name"), name}, {QStringLiteral("text"), text}};
}

// A solo preview with a camera and a microphone, on a server that records.
CallWindowFacts soloPreview() {
  CallWindowFacts facts;
  facts.solo = true;
  facts.hasCamera = true;
  facts.hasMicrophone = true;
  facts.cameraOn = true;
  facts.mediaConnected = true;
  facts.recordingEnabled = true;
  facts.duration = QStringLiteral("00:00");
  return facts;
}

// A two-party call built on the preview. Media counts as connected only once the call is answered,
// and the fixed duration lets the title checks compare exact text.
CallWindowFacts call(bool ringing, bool recording) {
  CallWindowFacts facts = soloPreview();
  facts.solo = false;
  facts.hasCall = true;
  facts.ringing = ringing;
  facts.recording = recording;
  facts.mediaConnected = !ringing;
  facts.duration = QStringLiteral("01:05");
  return facts;
}

// One I420 frame whose left half is black and right half white.
media::VideoFrame halfWhite(int width, int height) {
  media::VideoFrame frame;
  frame.width = width;
  frame.height = height;
  // The chroma planes are half size rounded up: a 6×4 frame has 3×2 chroma and a 5×3 frame also
  // has 3×2. The buffer is Y plus two chroma planes, 24 + 2 × 6 = 36 bytes for 6×4.
  const int cw = (width + 1) / 2, ch = (height + 1) / 2;
  // Filling with 128 makes U and V neutral, so the picture has no colour. The loop below then sets
  // luma only.
  frame.i420.assign(std::size_t(width) * height + 2 * std::size_t(cw) * ch, 128);
  for (int row = 0; row < height; ++row)
    for (int col = 0; col < width; ++col) frame.i420[std::size_t(row) * width + col] = col < width / 2 ? 16 : 235;
  return frame;
}

}  // namespace

class CallWindowRulesTest : public QObject {
  Q_OBJECT
 private slots:
  void stamps_data() {
    QTest::addColumn<qint64>("ms");
    QTest::addColumn<QString>("stamp");
    QTest::newRow("start") << qint64(0) << "00:00";
    QTest::newRow("a second short of one") << qint64(999) << "00:00";
    QTest::newRow("65 s") << qint64(65000) << "01:05";
    // 3725000 ms is 62 min 5 s. The minutes keep counting past 59 with no hour field, unlike the
    // replay clock.
    QTest::newRow("minutes not capped") << qint64(3725000) << "62:05";
    QTest::newRow("three digits of minutes") << qint64(6000000) << "100:00";
  }
  void stamps() {
    QFETCH(qint64, ms);
    QFETCH(QString, stamp);
    QCOMPARE(TranscriptDialogState::stamp(ms), stamp);
  }

  void transcriptText() {
    // No segments give an empty string, not a blank line.
    QCOMPARE(TranscriptDialogState::textOf({}), QString());
    const QJsonArray one{segment(0, QStringLiteral("Ana"), QStringLiteral("Hello."))};
    QCOMPARE(TranscriptDialogState::textOf(one), QStringLiteral("[00:00] Ana: Hello."));
    const QJsonArray two{segment(0, QStringLiteral("Ana"), QStringLiteral("Hello.")),
                         segment(65000, QStringLiteral("Ben"), QStringLiteral("Hi – ça va?"))};
    const QString text = TranscriptDialogState::textOf(two);
    // Each segment becomes "[mm:ss] name: text" and segments are separated by one blank line.
    // Splitting on '\n' therefore gives the first line, an empty line and the second line.
    QCOMPARE(text, QStringLiteral("[00:00] Ana: Hello.\n\n[01:05] Ben: Hi – ça va?"));
    QCOMPARE(text.split(QLatin1Char('\n')).size(), 3);
    QVERIFY(!text.endsWith(QLatin1Char('\n')));
  }

  // The passage a project note cites is the segment said at that moment.
  void citedSegment_data() {
    QTest::addColumn<qint64>("cited");
    QTest::addColumn<int>("index");
    // A negative time means no citation and gives -1. So does a time before the earliest start,
    // such as 500 ms against 1000.
    QTest::newRow("opened for itself") << qint64(-1) << -1;
    QTest::newRow("before the first word") << qint64(500) << -1;
    QTest::newRow("exactly the first") << qint64(1000) << 0;
    // The cited segment is the one with the latest start not after the cited time. 9000 picks the
    // one starting at 8000.
    QTest::newRow("inside the second") << qint64(9000) << 1;
    // 13000 picks the segment starting at 12000 even though it is listed last. The search is by
    // start time, not by array position.
    QTest::newRow("inside one listed last") << qint64(13000) << 5;
    // Two segments start at 20000. The one listed first, index 2, wins.
    QTest::newRow("exactly the third, said at once by both") << qint64(20000) << 2;
    // Past every start, the latest-starting segment, at 30000 and index 4, is cited.
    QTest::newRow("after the last") << qint64(600000) << 4;
  }
  void citedSegment() {
    QFETCH(qint64, cited);
    QFETCH(int, index);
    // In the server's order, which need not be by time.
    const QJsonArray segments{segment(1000, QStringLiteral("Ana"), QStringLiteral("Hello.")),
                              segment(8000, QStringLiteral("Ben"), QStringLiteral("The garden.")),
                              segment(20000, QStringLiteral("Ana"), QStringLiteral("Decided.")),
                              segment(20000, QStringLiteral("Ben"), QStringLiteral("Agreed.")),
                              segment(30000, QStringLiteral("Ben"), QStringLiteral("Bye.")),
                              segment(12000, QStringLiteral("Ana"), QStringLiteral("Late upload."))};
    QCOMPARE(TranscriptDialogState::citedIndexIn(segments, cited), index);
    QCOMPARE(TranscriptDialogState::citedIndexIn({}, cited), -1);
  }

  void transcriptStatus_data() {
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("video");
    QTest::addColumn<QString>("audio");
    // In place of the segments while there are none: only a finished transcript heard nothing.
    QTest::addColumn<QString>("empty");
    // Every status but "ready" keeps the not-yet text in place of the segments.
    const QString notYet = texts::transcriptNotYet;
    QTest::newRow("off") << "off" << texts::transcriptOffVideo << texts::transcriptOffAudio << notYet;
    QTest::newRow("awaiting_audio") << "awaiting_audio" << texts::transcriptAwaitingVideo
                                    << texts::transcriptAwaitingAudio << notYet;
    QTest::newRow("processing") << "processing" << texts::transcriptProcessing << texts::transcriptProcessing << notYet;
    QTest::newRow("partial") << "partial" << texts::transcriptPartial << texts::transcriptPartial << notYet;
    QTest::newRow("failed") << "failed" << texts::transcriptFailed << texts::transcriptFailed << notYet;
    QTest::newRow("ready") << "ready" << texts::transcriptReady << texts::transcriptReady
                           << QStringLiteral("No speech was recognised in this call.");
    // An unknown status reads like "ready" rather than like an error.
    QTest::newRow("unknown") << "later" << texts::transcriptReady << texts::transcriptReady << notYet;
  }
  void transcriptStatus() {
    QFETCH(QString, status);
    QFETCH(QString, video);
    QFETCH(QString, audio);
    QFETCH(QString, empty);
    // Only "off" and "awaiting_audio" word themselves differently for a video call than for an
    // audio call.
    QCOMPARE(TranscriptDialogState::statusTextFor(status, QStringLiteral("video")), video);
    QCOMPARE(TranscriptDialogState::statusTextFor(status, QStringLiteral("audio")), audio);
    QCOMPARE(TranscriptDialogState::emptyTextFor(status), empty);
  }

  void replayStatus_data() {
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("text");
    QTest::newRow("recording") << "recording"
                               << "active" << texts::replayRecording;
    // "awaiting_media" depends on the call state: while the call rings the partner is awaited, and
    // once it is answered the recording is connecting.
    QTest::newRow("awaiting, ringing") << "awaiting_media"
                                       << "ringing" << texts::replayWaitingForPartner;
    QTest::newRow("awaiting, answered") << "awaiting_media"
                                        << "active" << texts::connectingRecording;
    QTest::newRow("processing") << "processing"
                                << "ended" << texts::replayProcessing;
    QTest::newRow("failed") << "failed"
                            << "ended" << texts::replayFailed;
    QTest::newRow("off") << "off"
                         << "ended" << texts::replayOff;
    // Even a ready replay says it is opening until the player exists. An unknown status is treated
    // the same way.
    QTest::newRow("ready, before the player") << "ready"
                                              << "ended" << texts::replayOpening;
    QTest::newRow("unknown") << "later"
                             << "ended" << texts::replayOpening;
  }
  void replayStatus() {
    QFETCH(QString, status);
    QFETCH(QString, state);
    QFETCH(QString, text);
    const QJsonObject record{{QStringLiteral("replay_status"), status}, {QStringLiteral("state"), state}};
    QCOMPARE(CallReplayDialogState::statusTextFor(record), text);
    // No record yet means the call details are still loading, whatever the status.
    QCOMPARE(CallReplayDialogState::statusTextFor(std::nullopt), texts::loadingCallDetails);
    // Among the statuses in this table only "ready" is playable. The next slot shows that
    // "partial" is playable too.
    QCOMPARE(CallReplayDialogState::playable(status), status == QLatin1String("ready"));
  }

  void replayPlayable() {
    QVERIFY(CallReplayDialogState::playable(QStringLiteral("partial")));
    // The replay clock pads only the seconds and adds hours from one hour up: 3725000 ms is 1 h 2
    // min 5 s, which gives "1:02:05".
    QCOMPARE(CallReplayDialogState::clock(0), QStringLiteral("0:00"));
    QCOMPARE(CallReplayDialogState::clock(95000), QStringLiteral("1:35"));
    QCOMPARE(CallReplayDialogState::clock(3725000), QStringLiteral("1:02:05"));
  }

  // The window's texts by session: title, status, end button, footer.
  void callWindowTexts() {
    const CallWindowFacts preview = soloPreview();
    QCOMPARE(VideoCallDialogState::titleFor(preview), texts::cameraPreview);
    QCOMPARE(VideoCallDialogState::statusTextFor(preview), texts::previewOnly);
    QCOMPARE(VideoCallDialogState::endLabelFor(preview), texts::closePreview);
    QCOMPARE(VideoCallDialogState::footerFor(preview), texts::nothingSavedYet);
    QVERIFY(VideoCallDialogState::showRecordFor(preview));

    // A solo session that has a call and is recording. The title switches to "Solo recording" with
    // the duration, and the record button is hidden.
    CallWindowFacts solo = preview;
    solo.hasCall = true;
    solo.recording = true;
    solo.duration = QStringLiteral("00:07");
    QCOMPARE(VideoCallDialogState::titleFor(solo), QStringLiteral("Solo recording · 00:07"));
    QCOMPARE(VideoCallDialogState::statusTextFor(solo),
             QStringLiteral("Recording your camera/screen and microphone to shared history"));
    // Without a microphone the status says the recording has no sound instead of naming the
    // microphone.
    solo.hasMicrophone = false;
    QCOMPARE(VideoCallDialogState::statusTextFor(solo),
             QStringLiteral("Recording your camera/screen without sound to shared history"));
    QCOMPARE(VideoCallDialogState::endLabelFor(solo), texts::stopAndSave);
    QCOMPARE(VideoCallDialogState::footerFor(solo), texts::replayAfterProcessing);
    QVERIFY(!VideoCallDialogState::showRecordFor(solo));

    // One call goes through three stages: ringing waits for the partner, answered but not yet
    // recording is connecting, and recording says so.
    QCOMPARE(VideoCallDialogState::titleFor(call(true, false)), QStringLiteral("Video call · 01:05"));
    QCOMPARE(VideoCallDialogState::statusTextFor(call(true, false)), texts::waitingForPartner);
    QCOMPARE(VideoCallDialogState::statusTextFor(call(false, false)), texts::connectingRecording);
    QCOMPARE(VideoCallDialogState::statusTextFor(call(false, true)), texts::recordingCall);
    QCOMPARE(VideoCallDialogState::endLabelFor(call(false, true)), texts::endCall);
    QCOMPARE(VideoCallDialogState::footerFor(call(false, true)), texts::replayAfterProcessing);
  }

  // A preview with neither camera nor microphone, and a server that cannot record.
  void callWindowControls() {
    CallWindowFacts bare = soloPreview();
    // Chained assignment turns all three device flags off at once.
    bare.hasCamera = bare.hasMicrophone = bare.cameraOn = false;
    QCOMPARE(VideoCallDialogState::micLabelFor(bare), texts::noMicrophone);
    QVERIFY(!VideoCallDialogState::micEnabledFor(bare));
    QVERIFY(!VideoCallDialogState::recordEnabledFor(bare));
    // With nothing to record, the footer asks for a screen share. Sharing a screen is enough to
    // enable recording.
    QCOMPARE(VideoCallDialogState::footerFor(bare), texts::shareToRecord);
    bare.sharingScreen = true;
    QVERIFY(VideoCallDialogState::recordEnabledFor(bare));
    QCOMPARE(VideoCallDialogState::footerFor(bare), texts::nothingSavedYet);
    // In a preview, busy disables both recording and closing. Compare the busy call below, where
    // ending stays enabled.
    bare.busy = true;
    QVERIFY(!VideoCallDialogState::recordEnabledFor(bare));
    QVERIFY(!VideoCallDialogState::endEnabledFor(bare));

    CallWindowFacts noRecorder = soloPreview();
    // A server that cannot record disables the record button even when every device is present.
    noRecorder.recordingEnabled = false;
    QVERIFY(!VideoCallDialogState::recordEnabledFor(noRecorder));
    QCOMPARE(VideoCallDialogState::footerFor(noRecorder), texts::recordingUnavailableHere);

    // A call: the microphone always, the screen only once connected.
    CallWindowFacts ringing = call(true, false);
    ringing.hasMicrophone = false;
    // In a call the mic button stays enabled with no microphone. While muted it offers to unmute.
    QVERIFY(VideoCallDialogState::micEnabledFor(ringing));
    ringing.muted = true;
    QCOMPARE(VideoCallDialogState::micLabelFor(ringing), texts::unmute);
    // Sharing waits until a call is connected, while a solo preview may share at once. A true
    // first argument disables sharing in every case here, as when the picker is open in
    // tst_call_windows.
    QVERIFY(!VideoCallDialogState::shareEnabledFor(false, ringing));
    QVERIFY(VideoCallDialogState::shareEnabledFor(false, call(false, true)));
    QVERIFY(!VideoCallDialogState::shareEnabledFor(true, call(false, true)));
    QVERIFY(VideoCallDialogState::shareEnabledFor(false, soloPreview()));
    CallWindowFacts busyCall = call(false, true);
    busyCall.busy = true;
    QVERIFY(VideoCallDialogState::endEnabledFor(busyCall));
  }

  void tiles_data() {
    QTest::addColumn<bool>("own");
    QTest::addColumn<bool>("source");
    // The three flags mean different things for one's own tile and the partner's tile, as the
    // notes on each column say.
    QTest::addColumn<bool>("a");  // own: cameraOn; partner: remoteMediaKnown
    QTest::addColumn<bool>("b");  // own: sharingScreen; partner: remoteCamera
    QTest::addColumn<bool>("c");  // partner: remoteScreen
    QTest::addColumn<bool>("video");
    // The partner's line without a picture: a camera they turned off is no fault.
    QTest::addColumn<QString>("off");
    const QString waiting = QStringLiteral("Waiting for video…"), cameraOff = QStringLiteral("Camera off");
    // One's own tile shows video only with a source and with either the camera or a screen share.
    // The off column is not checked for own rows.
    QTest::newRow("own camera") << true << true << true << false << false << true << cameraOff;
    QTest::newRow("own camera off") << true << true << false << false << false << false << cameraOff;
    QTest::newRow("own screen, camera off") << true << true << false << true << false << true << cameraOff;
    QTest::newRow("own without a source") << true << false << true << false << false << false << cameraOff;
    // Before the partner's media state is known, any source is shown as video. Once it is known,
    // video needs their camera or screen.
    QTest::newRow("partner before media-state") << false << true << false << false << false << true << waiting;
    // The partner's tile reads "Camera off" only when their state is known and neither camera nor
    // screen is on. Otherwise it says video is on its way.
    QTest::newRow("partner camera off") << false << true << true << false << false << false << cameraOff;
    QTest::newRow("partner camera") << false << true << true << true << false << true << waiting;
    QTest::newRow("partner screen") << false << true << true << false << true << true << waiting;
    QTest::newRow("partner without a source") << false << false << false << true << true << false << waiting;
    QTest::newRow("partner camera off, no source yet")
        << false << false << true << false << false << false << cameraOff;
  }
  void tiles() {
    QFETCH(bool, own);
    QFETCH(bool, source);
    QFETCH(bool, a);
    QFETCH(bool, b);
    QFETCH(bool, c);
    QFETCH(bool, video);
    QFETCH(QString, off);
    QCOMPARE(
        own ? VideoCallDialogState::ownVideoFor(source, a, b) : VideoCallDialogState::partnerVideoFor(source, a, b, c),
        video);
    if (!own) QCOMPARE(VideoCallDialogState::partnerOffTextFor(a, b, c), off);
  }

  void sideBySide() {
    // Side by side needs a width strictly above 700: 700 stacks and 700.5 does not.
    QVERIFY(!VideoCallDialogState::sideBySideFor(700));
    QVERIFY(VideoCallDialogState::sideBySideFor(700.5));
    QVERIFY(!VideoCallDialogState::sideBySideFor(320));
  }

  // Fitted without cropping: letterboxed in a tall box, pillarboxed in a wide one.
  void fitting() {
    // The picture is scaled by the smaller ratio. 1280×720 in 320×320 scales by 0.25 to 320×180
    // and is centred with (320 − 180) / 2 = 70 above and below.
    QCOMPARE(VideoFrameItem::fitted(QSizeF(1280, 720), QRectF(0, 0, 320, 320)), QRectF(0, 70, 320, 180));
    // 640×480 in 400×180 scales by 180 / 480 = 0.375 to 240×180. It is centred at x = 10 + (400 −
    // 240) / 2 = 90.
    QCOMPARE(VideoFrameItem::fitted(QSizeF(640, 480), QRectF(10, 0, 400, 180)), QRectF(10 + 80, 0, 240, 180));
    QCOMPARE(VideoFrameItem::fitted(QSizeF(1280, 720), QRectF(0, 0, 160, 90)), QRectF(0, 0, 160, 90));
    // An empty frame size gives an empty rectangle, so nothing is drawn.
    QVERIFY(VideoFrameItem::fitted(QSizeF(), QRectF(0, 0, 160, 90)).isEmpty());
  }

  void conversion() {
    const media::VideoFrame frame = halfWhite(6, 4);
    const QImage plain = VideoFrameItem::toImage(frame, false);
    QCOMPARE(plain.size(), QSize(6, 4));
    // With neutral chroma, luma 16 becomes pure black and 235 pure white, so the range is expanded
    // to full.
    QCOMPARE(plain.pixel(0, 0), qRgb(0, 0, 0));
    QCOMPARE(plain.pixel(5, 3), qRgb(255, 255, 255));
    const QImage mirrored = VideoFrameItem::toImage(frame, true);
    // Mirroring flips left and right, so the corners swap colours.
    QCOMPARE(mirrored.pixel(0, 0), qRgb(255, 255, 255));
    QCOMPARE(mirrored.pixel(5, 3), qRgb(0, 0, 0));
    // Odd sizes round the chroma planes up; a short buffer draws nothing.
    QCOMPARE(VideoFrameItem::toImage(halfWhite(5, 3), false).size(), QSize(5, 3));
    media::VideoFrame cut = frame;
    cut.i420.resize(cut.i420.size() - 1);
    // A buffer one byte short of the Y-plus-chroma size gives a null image instead of reading past
    // the end.
    QVERIFY(VideoFrameItem::toImage(cut, false).isNull());
  }
};

// The conversion and fitting are checked on plain data, so no GUI application is needed.
QTEST_GUILESS_MAIN(CallWindowRulesTest)
#include "tst_call_window_rules.moc"
