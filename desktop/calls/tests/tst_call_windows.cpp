// The call windows against the real server, its media worker and real
// media: the replay dialog following a recorded call from its ringing to
// playback, a start offset, the transcript dialog with a real transcript,
// and the call window in a call, in a screen share, in a solo preview and
// with its screen picker. Each view leaves a screenshot.

#include "call_test_support.h"
#include "call_window_support.h"
#include "window_support.h"

#include "calls/call_replay_dialog.h"
#include "calls/call_window_texts.h"
#include "calls/transcript_dialog.h"
#include "calls/video_call_dialog.h"
#include "calls/video_frame_item.h"
#include "platform/file_chooser.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QProcess>
#include <QSignalSpy>
#include <QtQml/qqmlextensionplugin.h>

// Links in the app's QML modules, so the dialogs opened below by type name resolve in this
// executable.
Q_IMPORT_QML_PLUGIN(Hollowmere_WorkspacePlugin)
Q_IMPORT_QML_PLUGIN(Hollowmere_CallsPlugin)

using namespace hollowmere;
using namespace hollowmere::test;

namespace {

// Answers the save dialog with "saved" and keeps what was written.
class SavingChooser : public FileChooser {
 public:
  // These keep the last save request so a test can compare the suggested name and bytes with the
  // transcript.
  QString savedName;
  QByteArray savedBytes;
  // Opening reports no file picked, as if cancelled. Only saving is used here.
  QCoro::Task<std::optional<PickedFile>> openFile(QString, bool) override { co_return std::nullopt; }
  QCoro::Task<bool> saveFile(QString, QString suggestedName, QByteArray bytes) override {
    savedName = suggestedName;
    savedBytes = bytes;
    // Reports the save as done, so the dialog takes its success path.
    co_return true;
  }
};

}  // namespace

class CallWindowsTest : public QObject {
  Q_OBJECT

  ServerFixture m_server;
  // One temporary folder serves both sides for pending audio and also holds the synthesised speech
  // file.
  QTemporaryDir m_pending;
  CallSide m_me;
  CallSide m_partner;
  // Created once in initTestCase and shared by every dialog. It is deleted in cleanupTestCase.
  QQmlEngine* m_engine = nullptr;
  // The recorded call whose replay the offset test reuses.
  QString m_recordedCall;

  bool bothIdle() {
    // Both sides must be idle before the next test starts a call.
    return waitFor([&] { return m_me.idle() && m_partner.idle(); });
  }
  QString replayStatusOf(const QString& id) {
    return m_me.request(QStringLiteral("/api/calls/") + id).value(QStringLiteral("replay_status")).toString();
  }

 private slots:
  void initTestCase() {
    qputenv("HOLLOWMERE_FAKE_MEDIA", "1");
    // Has the fixture run the media worker, which the replay and transcript tests wait on to
    // process recordings.
    m_server.mediaWorker = true;
    QVERIFY2(m_server.start(), m_server.log().constData());
    QVERIFY(m_me.open(m_server, false, m_pending.path()));
    QVERIFY(m_partner.open(m_server, true, m_pending.path()));
    // The replay and transcript tests need a server that records calls. The server log is shown if
    // it does not.
    QVERIFY2(m_me.chat->callRecordingEnabled(), m_server.log().constData());
    m_engine = new QQmlEngine(this);
    // Lets the engine find the QML modules under the resource root.
    m_engine->addImportPath(QStringLiteral("qrc:/"));
  }

  void cleanup() {
    // Runs after every test, even a failed one, and hangs up any call left so the next test starts
    // from idle.
    if (!m_me.idle()) run(m_me.calls->hangUp());
    if (!m_partner.idle()) run(m_partner.calls->hangUp());
    QVERIFY(bothIdle());
  }

  // Opened while the recorded call still rings, the replay dialog follows
  // the server's "call.updated" events to playback on its own.
  void replayFollowsTheCallToPlayback() {
    QVERIFY(!run(m_me.calls->start()).error);
    QVERIFY(waitFor([&] { return m_partner.calls->incoming(); }));
    const QString id = m_me.callId();

    DialogWindow view;
    QObject* dialog =
        view.open(*m_engine, "CallReplayDialog",
                  {{QStringLiteral("chat"), QVariant::fromValue(m_me.chat.get())}, {QStringLiteral("callId"), id}});
    QVERIFY(dialog);
    auto* replay = dialog->property("replayState").value<CallReplayDialogState*>();
    QStringList seen;
    // Collects each distinct status text shown before the player exists, skipping immediate
    // repeats, so the order of stages can be checked after playback starts.
    connect(replay, &CallReplayDialogState::changed, this, [&] {
      if (!replay->hasPlayer() && (seen.isEmpty() || seen.last() != replay->statusText())) seen << replay->statusText();
    });
    QVERIFY(waitFor([&] { return replay->statusText() == texts::replayWaitingForPartner; }));
    QVERIFY(!view.find(QStringLiteral("retryReplay")));
    QVERIFY(saveScreenshot(&view.window, QStringLiteral("replay-waiting")));

    QVERIFY(!run(m_partner.calls->answer(true)).error);
    QVERIFY(waitFor([&] { return m_me.calls->recording() && m_partner.calls->recording(); }, 30000));
    QVERIFY(waitFor([&] { return replay->statusText() == texts::replayRecording; }));
    // Long enough for the offset test below.
    QTest::qWait(6000);
    QVERIFY(!run(m_me.calls->hangUp()).error);
    QVERIFY(bothIdle());
    QVERIFY(waitFor([&] { return replay->hasPlayer(); }, 30000));
    QVERIFY(waitFor([&] { return replay->frames() > 10 && replay->playing(); }));
    QVERIFY(waitFor([&] { return replay->durationMs() > 4000; }));

    const QStringList expected{texts::replayWaitingForPartner, texts::connectingRecording, texts::replayRecording,
                               texts::replayProcessing};
    // The expected texts must appear in this order, with other texts allowed between them. For
    // example, seen [waiting, connecting, recording, processing] advances at to 4.
    qsizetype at = 0;
    for (const QString& text : seen)
      if (at < expected.size() && text == expected.at(at)) ++at;
    QVERIFY2(at == expected.size(), qPrintable(seen.join(QStringLiteral(" | "))));
    QVERIFY(!view.find(QStringLiteral("retryReplay")));
    QVERIFY(!view.find(QStringLiteral("partialNote")));
    QCOMPARE(replay->errorText(), QString());
    auto* video = qobject_cast<VideoFrameItem*>(view.find(QStringLiteral("replayVideo")));
    QVERIFY(video);
    QVERIFY(waitFor([&] { return video->framesTaken() > 5; }));
    QVERIFY(saveScreenshot(&view.window, QStringLiteral("replay-playing"), 400));

    // A dialog standing over the replay (its transcript, say) takes the clicks on it:
    // one there over the picture leaves the playback alone; one on the picture pauses.
    QObject* tap = view.window.contentItem()->findChild<QObject*>(QStringLiteral("replayTap"));
    QVERIFY(tap);
    QSignalSpy taps(tap, SIGNAL(tapped(QEventPoint, Qt::MouseButton)));
    {
      QQmlComponent component(m_engine);
      component.setData(
          "import QtQuick.Controls.Basic\nimport QtQuick.Templates as T\n"
          "Popup { parent: T.Overlay.overlay; modal: true; width: parent.width; height: parent.height }",
          QUrl());
      // The popup is owned by the block and built in two steps, so its parent is set before
      // creation completes. Leaving the block destroys it, freeing the picture for the next click.
      std::unique_ptr<QObject> cover(component.beginCreate(m_engine->rootContext()));
      QVERIFY2(cover, qPrintable(component.errorString()));
      cover->setParent(view.host);
      component.completeCreate();
      QMetaObject::invokeMethod(cover.get(), "open");
      QVERIFY(waitFor([&] { return cover->property("opened").toBool(); }));
      QTest::mouseClick(&view.window, Qt::LeftButton, {}, centreOf(video));
      QCOMPARE(taps.count(), 0);
    }
    // Pausing stops the clock; closing stops the player.
    QTest::mouseClick(&view.window, Qt::LeftButton, {}, centreOf(video));
    QCOMPARE(taps.count(), 1);
    QVERIFY(waitFor([&] { return !replay->playing(); }));
    QMetaObject::invokeMethod(dialog, "close");
    QVERIFY(waitFor([&] { return !replay->hasPlayer(); }));
    // Reached only if every check above passed, since a failed QVERIFY returns early. Otherwise
    // the next test skips.
    m_recordedCall = id;
    QCOMPARE(m_me.error(), QString());
  }

  // A start offset plays from there; without one, from the beginning.
  void replayStartsAtItsOffset() {
    if (m_recordedCall.isEmpty()) QSKIP("needs the recorded call of the test before");
    // These states are used without a window: each opens the replay itself and plays it directly.
    CallReplayDialogState later;
    later.setChat(m_me.chat.get());
    later.setCallId(m_recordedCall);
    later.setStartMs(4000);
    later.open();
    QVERIFY(waitFor([&] { return later.frames() > 3 && later.playing(); }, 30000));
    // Playback must reach the requested 4000 ms offset rather than start from zero.
    QVERIFY(waitFor([&] { return later.player()->positionMs() >= 4000; }));

    CallReplayDialogState start;
    start.setChat(m_me.chat.get());
    start.setCallId(m_recordedCall);
    start.open();
    QVERIFY(waitFor([&] { return start.frames() > 3 && start.playing(); }, 30000));
    const auto position = start.player()->positionMs();
    // Without an offset, playback begins under 3 s in, that is, near the start.
    QVERIFY2(position >= 0 && position < 3000, qPrintable(QString::number(position)));
  }

  // The transcript of a real audio call: shown while the server works,
  // refreshed by each "call.updated", copied and saved as its text.
  void transcriptOfARealCall() {
    const QJsonObject call = m_me.place(QStringLiteral("audio"), true);
    const QString id = call.value(QStringLiteral("id")).toString();
    QVERIFY2(!id.isEmpty(), qPrintable(call.value(QStringLiteral("error")).toString()));
    // The partner answers with recording consent over the REST API, and the call is ended at once.
    // The call has no audio yet, so the transcript awaits it.
    QVERIFY(m_partner
                .request(QStringLiteral("/api/calls/") + id + QStringLiteral("/answer"), QStringLiteral("POST"),
                         QJsonObject{{QStringLiteral("recordConsent"), true}})
                .contains(QStringLiteral("id")));
    QVERIFY(m_me.request(QStringLiteral("/api/calls/") + id + QStringLiteral("/end"), QStringLiteral("POST"))
                .contains(QStringLiteral("id")));

    DialogWindow view;
    QObject* dialog =
        view.open(*m_engine, "TranscriptDialog",
                  {{QStringLiteral("chat"), QVariant::fromValue(m_me.chat.get())}, {QStringLiteral("callId"), id}},
                  QSize(900, 800));
    QVERIFY(dialog);
    auto* transcript = dialog->property("transcriptState").value<TranscriptDialogState*>();
    QVERIFY(waitFor([&] { return transcript->hasRecord(); }));
    QCOMPARE(transcript->statusText(), texts::transcriptAwaitingAudio);
    QVERIFY(view.find(QStringLiteral("noTranscript")));
    // With no segments there is nothing to copy or save, so both buttons are disabled.
    QVERIFY(!view.find(QStringLiteral("copyTranscript"))->isEnabled());
    QVERIFY(!view.find(QStringLiteral("saveTranscript"))->isEnabled());
    const int loadsBefore = transcript->loads();

    const QString wav = spokenWav(m_pending.path(), QStringLiteral("speech"),
                                  {QStringLiteral("We should plan the garden this weekend.")}, 120);
    QVERIFY(!wav.isEmpty());
    const QString path = QStringLiteral("/api/calls/") + id + QStringLiteral("/recordings");
    const QVariantMap fields{{QStringLiteral("offsetMs"), QStringLiteral("0")}};
    // The synthesised speech is uploaded as this call's recording at offset zero. The server then
    // transcribes it.
    QVERIFY(!run(m_me.chat->api()->upload(path, wav, true, fields), 30000).error);
    QVERIFY(waitFor([&] { return !transcript->segments().isEmpty(); }, 60000));
    // At least two loads beyond the first: the dialog reloads on the server's updates on the way
    // to segments, not only once.
    QVERIFY(transcript->loads() > loadsBefore + 1);
    // The speech starts at the beginning of the recording, so the first stamp is under ten
    // seconds.
    QVERIFY(transcript->text().startsWith(QStringLiteral("[00:0")));
    QVERIFY(!view.find(QStringLiteral("retryTranscript")));
    QVERIFY(saveScreenshot(&view.window, QStringLiteral("transcript-segments")));

    QSignalSpy notices(transcript, &TranscriptDialogState::notice);
    view.click(QStringLiteral("copyTranscript"));
    QCOMPARE(QGuiApplication::clipboard()->text(), transcript->text());
    QCOMPARE(notices.size(), 1);
    // Copying puts exactly the transcript text on the clipboard and sends one notice.
    QCOMPARE(notices.first().first().toString(), texts::transcriptCopied);

    SavingChooser chooser;
    transcript->setFileChooser(&chooser);
    QVERIFY(!run(transcript->saveNow()).error);
    // The suggested name is "call-" plus the call id plus ".txt", and the bytes are the text in
    // UTF-8.
    QCOMPARE(chooser.savedName, QStringLiteral("call-") + id + QStringLiteral(".txt"));
    QCOMPARE(chooser.savedBytes, transcript->text().toUtf8());

    // An update of another call does not reload.
    const int loads = transcript->loads();
    // An update for another call id, added directly to the local event stream. The 300 ms wait
    // gives any wrong reload time to show up.
    m_me.chat->events()->add({{QStringLiteral("type"), QStringLiteral("call.updated")},
                              {QStringLiteral("callId"), QStringLiteral("another")}});
    QTest::qWait(300);
    QCOMPARE(transcript->loads(), loads);
    QCOMPARE(m_me.error(), QString());
  }

  // In a call: both tiles with live video, side by side and stacked; the
  // picker lists the display's screens then windows with thumbnails; a
  // shared screen; the window closes itself when the partner hangs up.
  void callWindowInACall() {
    QProcess window;
    // A real X window titled "Garden plan" gives the picker an application window to list. The
    // guard kills it on every exit, including a failed check.
    window.start(QStringLiteral("xmessage"), {QStringLiteral("-title"), QStringLiteral("Garden plan"),
                                              QStringLiteral("Garden plan for the weekend")});
    QVERIFY(window.waitForStarted());
    auto stopWindow = qScopeGuard([&] {
      window.kill();
      window.waitForFinished();
    });

    QVERIFY(!run(m_me.calls->start()).error);
    QVERIFY(waitFor([&] { return m_partner.calls->incoming(); }));
    DialogWindow view;
    QObject* dialog = view.open(*m_engine, "VideoCallDialog",
                                {{QStringLiteral("chat"), QVariant::fromValue(m_me.chat.get())},
                                 {QStringLiteral("calls"), QVariant::fromValue(m_me.calls.get())}},
                                QSize(1280, 1000));
    QVERIFY(dialog);
    auto* call = dialog->property("callState").value<VideoCallDialogState*>();
    QCOMPARE(call->statusText(), texts::waitingForPartner);
    // Sharing waits until the call is connected, so the button is disabled while it rings.
    QVERIFY(!view.find(QStringLiteral("shareButton"))->isEnabled());

    QVERIFY(!run(m_partner.calls->answer(true)).error);
    QVERIFY(waitFor([&] { return m_me.calls->mediaConnected() && m_me.calls->recording(); }, 30000));
    QVERIFY(waitFor([&] { return call->ownVideo() && call->partnerVideo(); }));
    auto* own = qobject_cast<VideoFrameItem*>(view.find(QStringLiteral("ownVideo")));
    auto* partner = qobject_cast<VideoFrameItem*>(view.find(QStringLiteral("partnerVideo")));
    QVERIFY(own && partner);
    // One's own camera is mirrored like a mirror image and the partner's is not. A shared screen,
    // checked below, is not mirrored either.
    QVERIFY(own->mirrored());
    QVERIFY(!partner->mirrored());
    QVERIFY(waitFor([&] { return own->framesTaken() > 5 && partner->framesTaken() > 5; }));
    QCOMPARE(call->statusText(), texts::recordingCall);
    const QQuickItem* ownTile = view.find(QStringLiteral("ownTile"));
    const QQuickItem* partnerTile = view.find(QStringLiteral("partnerTile"));
    // At 1280 wide the tiles sit side by side, with one's own tile on the left.
    QVERIFY(ownTile->mapToScene({0, 0}).x() < partnerTile->mapToScene({0, 0}).x());
    QVERIFY(saveScreenshot(&view.window, QStringLiteral("call-side-by-side"), 400));

    // The partner turns the camera off and mutes: their tile says so plainly.
    QVERIFY(!view.find(QStringLiteral("partnerMutedMark")));
    m_partner.calls->toggleCamera();
    m_partner.calls->toggleMute();
    // Both signs must appear together: the camera-off text in place of the video, and the muted
    // mark.
    QVERIFY(waitFor([&] { return !call->partnerVideo() && view.find(QStringLiteral("partnerMutedMark")); }));
    QCOMPARE(view.find(QStringLiteral("partnerOffText"))->property("text").toString(), texts::cameraOff);
    QVERIFY(saveScreenshot(&view.window, QStringLiteral("call-partner-camera-off-muted"), 200));
    m_partner.calls->toggleCamera();
    m_partner.calls->toggleMute();
    QVERIFY(waitFor([&] { return call->partnerVideo() && !view.find(QStringLiteral("partnerMutedMark")); }));

    // 680 is below the 700 threshold, so the tiles stack with the partner's tile above one's own.
    view.window.resize(QSize(680, 1300));
    QVERIFY(waitFor([&] { return partnerTile->mapToScene({0, 0}).y() < ownTile->mapToScene({0, 0}).y(); }));
    QVERIFY(saveScreenshot(&view.window, QStringLiteral("call-stacked"), 400));
    view.window.resize(QSize(1280, 1000));

    view.click(QStringLiteral("shareButton"));
    // Waits for either the picker itself or its first entry to show.
    QVERIFY(waitFor([&] { return view.find(QStringLiteral("screenPicker")) || view.find(QStringLiteral("source0")); }));
    const QVariantList sources = call->sources();
    QVERIFY(sources.size() >= 2);
    // The first source is a screen with a thumbnail, and some later entry is an application
    // window. This follows the policy's order of screens then windows.
    QVERIFY(sources.first().toMap().value(QStringLiteral("screen")).toBool());
    QVERIFY(sources.first().toMap().value(QStringLiteral("hasThumbnail")).toBool());
    bool windowListed = false;
    for (const QVariant& source : sources)
      windowListed |= !source.toMap().value(QStringLiteral("screen")).toBool() &&
                      source.toMap().value(QStringLiteral("kind")).toString() == texts::applicationWindow;
    QVERIFY(windowListed);
    // Sharing stays disabled while the picker is open.
    QVERIFY(!call->shareEnabled());
    QVERIFY(saveScreenshot(&view.window, QStringLiteral("call-picker"), 400));

    view.click(QStringLiteral("source0"));
    QVERIFY(waitFor([&] { return m_me.calls->sharingScreen() && !call->picking(); }));
    QVERIFY(!own->mirrored());
    QVERIFY(call->ownLabel().endsWith(texts::tileSharing));
    QCOMPARE(call->shareLabel(), texts::stopSharing);
    const auto taken = own->framesTaken();
    QVERIFY(waitFor([&] { return own->framesTaken() > taken + 5; }));
    QVERIFY(saveScreenshot(&view.window, QStringLiteral("call-sharing"), 400));

    // The picker cancelled: nothing changes.
    view.click(QStringLiteral("shareButton"));
    QVERIFY(waitFor([&] { return !m_me.calls->sharingScreen() && !call->picking(); }));
    view.click(QStringLiteral("shareButton"));
    // The picker is opened again and cancelled. Nothing is shared, and sharing is enabled again.
    QVERIFY(waitFor([&] { return view.find(QStringLiteral("cancelPicker")) != nullptr; }));
    view.click(QStringLiteral("cancelPicker"));
    QVERIFY(waitFor([&] { return !call->picking(); }));
    QVERIFY(!m_me.calls->sharingScreen());
    QVERIFY(call->shareEnabled());

    QSignalSpy closed(dialog, SIGNAL(closed()));
    QVERIFY(!run(m_partner.calls->hangUp()).error);
    // The partner hanging up closes the window by itself, once, and marks it as closing.
    QVERIFY(waitFor([&] { return closed.size() == 1; }));
    QVERIFY(call->closing());
    QCOMPARE(m_me.error(), QString());
  }

  // A solo preview without devices: the avatar, "No microphone", and
  // recording only once a screen is shared.
  void callWindowInASoloPreviewWithoutDevices() {
    qputenv("HOLLOWMERE_FAKE_MEDIA", "none");
    // "none" means no media devices at all. The guard restores "1" for later tests even if a check
    // fails.
    auto restore = qScopeGuard([] { qputenv("HOLLOWMERE_FAKE_MEDIA", "1"); });
    QVERIFY(!run(m_me.calls->startSoloPreview()).error);
    DialogWindow view;
    QObject* dialog = view.open(*m_engine, "VideoCallDialog",
                                {{QStringLiteral("chat"), QVariant::fromValue(m_me.chat.get())},
                                 {QStringLiteral("calls"), QVariant::fromValue(m_me.calls.get())}},
                                QSize(1100, 800));
    QVERIFY(dialog);
    auto* solo = dialog->property("callState").value<VideoCallDialogState*>();
    QCOMPARE(solo->title(), texts::cameraPreview);
    QVERIFY(!solo->ownVideo());
    QVERIFY(view.find(QStringLiteral("ownOffText")));
    QVERIFY(!view.find(QStringLiteral("partnerTile")));
    QCOMPARE(solo->micLabel(), texts::noMicrophone);
    QVERIFY(!view.find(QStringLiteral("micButton"))->isEnabled());
    QVERIFY(!view.find(QStringLiteral("recordButton"))->isEnabled());
    QVERIFY(view.find(QStringLiteral("shareButton"))->isEnabled());
    QCOMPARE(solo->footer(), texts::shareToRecord);
    QVERIFY(saveScreenshot(&view.window, QStringLiteral("call-solo-preview")));
    // Only its own close button minimises the window.
    QTest::keyClick(&view.window, Qt::Key_Escape);
    QVERIFY(dialog->property("opened").toBool());
    QVERIFY(!solo->closing());

    // Shares the first screen directly through the service, skipping the picker.
    m_me.calls->shareScreen(QStringLiteral("screen:0"));
    QVERIFY(waitFor([&] { return solo->ownVideo(); }));
    QVERIFY(view.find(QStringLiteral("recordButton"))->isEnabled());

    QSignalSpy closed(dialog, SIGNAL(closed()));
    view.click(QStringLiteral("endButton"));
    QVERIFY(waitFor([&] { return closed.size() == 1; }));
    // The service said why there is no camera; nothing else went wrong.
    QCOMPARE(m_me.error(), hollowmere::texts::cameraUnavailable);
    m_me.chat->clearError();
  }

  void cleanupTestCase() {
    // Deleted explicitly at the end of the run. As a child of this object, it is removed from the
    // child list on deletion and is not deleted twice.
    delete m_engine;
    m_engine = nullptr;
  }
};

// Unlike the rule tests, this one needs a full GUI application for windows, the clipboard and
// screenshots.
QTEST_MAIN(CallWindowsTest)
#include "tst_call_windows.moc"
