// A decision said in a recorded audio call reaches the projects and leads
// back to the call: the real server transcribes the uploaded recordings, the
// scripted model cites the passage, and in the workspace screen the note's
// source opens the call's transcript at that passage. Screenshots go to
// HOLLOWMERE_SCREENSHOTS for a person to look at.

#include "workspace_test_support.h"
#include "screen_window.h"

#include "calls/transcript_dialog.h"
#include "model_script.h"
#include "projects_view.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QQmlEngine>
#include <QQuickItem>
#include <QTemporaryDir>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest/quicktest.h>

// Checks end to end that a decision spoken in a recorded audio call becomes a project note whose
// cited source opens that call's transcript at the spoken passage. A scripted server gets the
// analysis requests; its responder parses each one, finds the passage spoken by the partner and
// answers with create_project and add_note operations that both cite that passage's id. The single
// test first turns analysis off and records a call from both sides. It then waits for the real
// transcription and triggers one catch-up sync. Last, it walks the workspace screen from the
// projects view's source chip to the transcript dialog. The three imports register the QML modules
// those screens load.
Q_IMPORT_QML_PLUGIN(Hollowmere_WorkspacePlugin)
Q_IMPORT_QML_PLUGIN(Hollowmere_ProjectsPlugin)
Q_IMPORT_QML_PLUGIN(Hollowmere_CallsPlugin)

using namespace hollowmere;
using namespace hollowmere::test;

namespace {

// The document the analysis gave the model: the user message's data between
// its marker lines.
QJsonObject analysisInput(const QByteArray& request) {
  // The request arrives as raw HTTP bytes, so the JSON body starts after the blank line that ends
  // the headers. If there is no such line, indexOf gives -1 and mid(3) yields text that does not
  // parse, so the result is an empty object.
  const QJsonObject body = QJsonDocument::fromJson(request.mid(request.indexOf("\r\n\r\n") + 4)).object();
  // The content of the second chat message, at index 1, is taken. An absent message or field turns
  // into an empty string here rather than failing.
  const QString content =
      body.value(QStringLiteral("messages")).toArray().at(1).toObject().value(QStringLiteral("content")).toString();
  // The data is taken to lie between the first and the last newline. For example, the content
  // "A\n{}\nB" gives from = 1 and to = 4, so mid(2, 2) returns "{}".
  const qsizetype from = content.indexOf(QLatin1Char('\n')), to = content.lastIndexOf(QLatin1Char('\n'));
  // With no newline, or only one, there is nothing between markers. The responder then sees no
  // transcripts and answers with an empty operations list.
  if (from < 0 || to <= from) return {};
  return QJsonDocument::fromJson(content.mid(from + 1, to - from - 1).toUtf8()).object();
}

}  // namespace

class ProjectCallSourceTest : public QObject {
  Q_OBJECT
 private:
  // Records every request it receives in requests, which the test counts to prove the model was
  // asked exactly once.
  ScriptedServer m_model;
  Partners m_p;
  QQmlEngine* m_engine = nullptr;
  ScreenWindow m_s;
  // Holds the generated WAV recordings for the lifetime of the test object.
  QTemporaryDir m_folder;

  // Runs a request as the given signed-in side with a 30 s limit. It returns the answer's object,
  // or an empty object when the request failed or the answer is not an object, so callers check
  // fields rather than errors.
  QJsonObject api(ChatState& who, const QString& path, const QString& method = QStringLiteral("GET"),
                  std::optional<QJsonObject> body = std::nullopt) {
    const auto answer = run(who.api()->request(path, method, body), 30000);
    return answer.value ? answer.value->toObject() : QJsonObject();
  }
  // Read from the partner's signed-in user record. The responder and the transcript checks match
  // speakers against this name, so it must equal what the server puts in speaker and user_name.
  QString partnerName() const { return m_p.partner->user()->value(QStringLiteral("name")).toString(); }

 private slots:
  // The responder and the analysis address are set before the server starts, so the launched
  // process gets the key and base URL. The window opens only after both sides are signed in by
  // start().
  void initTestCase() {
    // The model cites what the partner said in a call, whatever the words
    // came out as, and makes a decision of it.
    m_model.responder = [this](const QByteArray& request) {
      // Stays empty when no passage is the partner's. The model then answers with an empty
      // operations list and no project is made.
      QJsonArray operations;
      for (const QJsonValue& value : analysisInput(request).value(QStringLiteral("transcripts")).toArray()) {
        const QJsonObject passage = value.toObject();
        // Passages from the user's own recording are skipped, so only the partner's decision is
        // cited.
        if (passage.value(QStringLiteral("speaker")).toString() != partnerName()) continue;
        // Both operations cite this one passage id, so the note's first source points at the
        // partner's words.
        const QJsonArray cited{passage.value(QStringLiteral("id"))};
        // The ref "g" lets the add_note in the same batch name the project created just before it.
        operations =
            QJsonArray{analysisOp(QStringLiteral("create_project"), {{QStringLiteral("ref"), QStringLiteral("g")},
                                                                     {QStringLiteral("name"), QStringLiteral("Garden")},
                                                                     {QStringLiteral("sources"), cited}}),
                       analysisOp(QStringLiteral("add_note"),
                                  {{QStringLiteral("project"), QStringLiteral("g")},
                                   {QStringLiteral("kind"), QStringLiteral("decision")},
                                   {QStringLiteral("text"), QStringLiteral("Plan the garden this weekend")},
                                   {QStringLiteral("sources"), cited}})};
        // Only the first matching passage is used, so a partner line split into several segments
        // still yields one project.
        break;
      }
      return ScriptedServer::response(200, completion(operations), "application/json");
    };
    pointAnalysisAt(m_p.server, m_model.address());
    // Enabled before start, so that the server transcribes the recordings this test uploads.
    m_p.server.mediaWorker = true;
    // On failure, the server's log becomes the failure message.
    QVERIFY2(m_p.start(), m_p.server.log().constData());
    m_engine = new QQmlEngine(this);
    // Lets the engine resolve the imported Hollowmere modules from the resource root.
    m_engine->addImportPath(QStringLiteral("qrc:/"));
    // Low enough that the transcript scrolls to reach the passage.
    QVERIFY(m_s.open(*m_engine, *m_p.me, QSize(1100, 560)));
  }

  // Drops the window at the end of the test case, while the engine and the signed-in states it
  // shows are still alive.
  void cleanupTestCase() { m_s.window.reset(); }

  void noteSourceOpensTheCallAtThePassage() {
    // Paused, so that only the catch-up below asks the model, once both
    // recordings are transcribed.
    const QJsonObject settings = api(*m_p.me, QStringLiteral("/api/projects/settings"));
    // The PUT carries the revision just read and copies every other setting back unchanged. Only
    // enabled is turned off, dailyLimit is set to 100 and forgetKey stays false, so the stored
    // model and context survive.
    QJsonObject paused{{QStringLiteral("revision"), settings.value(QStringLiteral("revision"))},
                       {QStringLiteral("enabled"), false},
                       {QStringLiteral("model"), settings.value(QStringLiteral("model"))},
                       {QStringLiteral("dailyLimit"), 100},
                       {QStringLiteral("excludedChannels"), settings.value(QStringLiteral("excludedChannels"))},
                       {QStringLiteral("context"), settings.value(QStringLiteral("context"))},
                       {QStringLiteral("forgetKey"), false}};
    api(*m_p.me, QStringLiteral("/api/projects/settings"), QStringLiteral("PUT"), paused);
    QCOMPARE(api(*m_p.me, QStringLiteral("/api/projects/settings")).value(QStringLiteral("enabled")),
             QJsonValue(false));

    // An audio call in #general, recorded by both: a few sentences of small
    // talk first, and half a minute in the partner's decision.
    const QJsonObject call = api(*m_p.me, QStringLiteral("/api/calls"), QStringLiteral("POST"),
                                 QJsonObject{{QStringLiteral("channelId"), QStringLiteral("general")},
                                             {QStringLiteral("mediaType"), QStringLiteral("audio")},
                                             {QStringLiteral("record"), true}});
    // A failed POST gives an empty object and so an empty id, which stops the test here.
    const QString callId = call.value(QStringLiteral("id")).toString();
    QVERIFY(!callId.isEmpty());
    const QString path = QStringLiteral("/api/calls/") + callId;
    // The partner answers with consent to recording; the answer must come back as a call record
    // with an id.
    QVERIFY(api(*m_p.partner, path + QStringLiteral("/answer"), QStringLiteral("POST"),
                QJsonObject{{QStringLiteral("recordConsent"), true}})
                .contains(QStringLiteral("id")));
    // The call is ended before any upload, so both recordings attach to a finished call.
    QVERIFY(api(*m_p.me, path + QStringLiteral("/end"), QStringLiteral("POST")).contains(QStringLiteral("id")));
    // Six sentences of small talk come first, so the partner's segment sits at index 3 or later
    // and the transcript has to scroll to reach it.
    const QString mine = spokenWav(m_folder.path(), QStringLiteral("mine"),
                                   {QStringLiteral("Good morning."), QStringLiteral("The weather is fine today."),
                                    QStringLiteral("I watered the plants."), QStringLiteral("The shop was busy."),
                                    QStringLiteral("We sold ten chairs."), QStringLiteral("Now the garden.")});
    // An empty path from either helper means the speech could not be made, which fails the check
    // below.
    const QString theirs = spokenWav(m_folder.path(), QStringLiteral("theirs"),
                                     {QStringLiteral("We decided to plan the garden this weekend.")});
    QVERIFY(!mine.isEmpty() && !theirs.isEmpty());
    const QString recordings = path + QStringLiteral("/recordings");
    // The user's recording starts at the beginning of the call (offset 0).
    QVERIFY(
        !run(m_p.me->api()->upload(recordings, mine, true, {{QStringLiteral("offsetMs"), QStringLiteral("0")}}), 30000)
             .error);
    // The partner's recording is placed 30 000 ms into the call, so its segment's start_ms must be
    // at least 30 000, which is checked further down.
    QVERIFY(!run(m_p.partner->api()->upload(recordings, theirs, true,
                                            {{QStringLiteral("offsetMs"), QStringLiteral("30000")}}),
                 30000)
                 .error);
    QJsonObject record;
    // Polls the call record for up to 180 s. It stops on failed as well as ready, so a failed
    // transcription shows up in the comparison below instead of as a timeout.
    QVERIFY(QTest::qWaitFor(
        [&] {
          record = api(*m_p.me, path);
          return record.value(QStringLiteral("transcript_status")).toString() == QLatin1String("ready") ||
                 record.value(QStringLiteral("transcript_status")).toString() == QLatin1String("failed");
        },
        180000));
    QCOMPARE(record.value(QStringLiteral("transcript_status")).toString(), QStringLiteral("ready"));
    const QJsonArray segments = record.value(QStringLiteral("segments")).toArray();
    // At least four segments are expected, from the user's sentences plus the partner's line. The
    // segments are dumped on failure.
    QVERIFY2(segments.size() >= 4, QJsonDocument(segments).toJson().constData());

    // "Catch up now": the model is asked once and cites the partner's passage.
    api(*m_p.me, QStringLiteral("/api/projects/sync"), QStringLiteral("POST"));
    // Filled in by the poll with the id of the project named Garden, once the sync has made it.
    QString projectId;
    QVERIFY(QTest::qWaitFor(
        [&] {
          for (const QJsonValue& p :
               api(*m_p.me, QStringLiteral("/api/projects")).value(QStringLiteral("projects")).toArray())
            if (p.toObject().value(QStringLiteral("name")).toString() == QLatin1String("Garden"))
              projectId = p.toObject().value(QStringLiteral("id")).toString();
          return !projectId.isEmpty();
        },
        60000));
    // Exactly one request shows that the paused analysis did not run on its own and that only the
    // sync asked the model.
    QCOMPARE(m_model.requests.size(), 1);
    // The note added by the scripted add_note is expected as the project's first item.
    const QJsonObject note = api(*m_p.me, QStringLiteral("/api/projects/") + projectId)
                                 .value(QStringLiteral("items"))
                                 .toArray()
                                 .at(0)
                                 .toObject();
    // The first source of the note, whose quote holds the transcript text the server stored for
    // the cited passage.
    const QJsonObject reference = note.value(QStringLiteral("sources")).toArray().at(0).toObject();
    // Transcript source ids begin with "transcript:" followed by the call id, which ties the
    // citation to this call.
    QVERIFY2(reference.value(QStringLiteral("id")).toString().startsWith(QStringLiteral("transcript:") + callId),
             QJsonDocument(note).toJson().constData());
    // The partner's words as the transcript holds them, and when they were said.
    QJsonObject said;
    // Keeps the last segment whose text equals the reference quote and whose speaker is the
    // partner. It stays -1 when none matches.
    int saidIndex = -1;
    for (int i = 0; i < segments.size(); ++i) {
      const QJsonObject segment = segments.at(i).toObject();
      if (segment.value(QStringLiteral("text")) == reference.value(QStringLiteral("quote")) &&
          segment.value(QStringLiteral("user_name")).toString() == partnerName()) {
        said = segment;
        saidIndex = i;
      }
    }
    // Index 3 or more means at least three of the user's segments come before the passage, which
    // the scroll check relies on.
    QVERIFY2(saidIndex >= 3, QJsonDocument(segments).toJson().constData());
    // JSON numbers are doubles, so start_ms is read as a double and narrowed to milliseconds.
    const qint64 saidMs = qint64(said.value(QStringLiteral("start_ms")).toDouble());
    QVERIFY(saidMs >= 30000);

    // In the projects view the note's source chip opens the source dialog.
    m_s.state()->changeView(QStringLiteral("projects"));
    // Taken from the shown projectsView item's viewState property, polled because the view is
    // created after changeView returns.
    ProjectsViewState* view = nullptr;
    QVERIFY(QTest::qWaitFor(
        [&] {
          QQuickItem* shown = m_s.findShown(QStringLiteral("projectsView"));
          view = shown ? shown->property("viewState").value<ProjectsViewState*>() : nullptr;
          return view != nullptr;
        },
        10000));
    // Opens the Garden project so its note and the note's source chip appear.
    view->open(projectId);
    QQuickItem* chip = nullptr;
    QVERIFY(QTest::qWaitFor([&] { return (chip = m_s.findShown(QStringLiteral("sourceChip"))) != nullptr; }, 10000));
    // Waits for pending polish, so the chip's geometry is final before its centre is clicked.
    QVERIFY(QQuickTest::qWaitForPolish(m_s.window.get()));
    QTest::mouseClick(m_s.window.get(), Qt::LeftButton, Qt::NoModifier, m_s.centre(chip));
    QVERIFY(QTest::qWaitFor([&] { return m_s.opened(QStringLiteral("projectSourceDialog")); }, 10000));
    QVERIFY(QTest::qWaitFor([&] { return m_s.shown(QStringLiteral("openRecordedCall")); }, 10000));
    // Formats minutes and zero-padded seconds from saidMs. For example, 31 500 ms gives 31500 /
    // 60000 = 0 and (31500 / 1000) % 60 = 31, so "Call at 0:31"; 65 000 ms gives "Call at 1:05".
    const QString callAt =
        QStringLiteral("Call at %1:%2").arg(saidMs / 60000).arg((saidMs / 1000) % 60, 2, 10, QLatin1Char('0'));
    QCOMPARE(m_s.text(QStringLiteral("sourceCallAt")), callAt);
    QVERIFY(saveScreenshot(m_s.window.get(), QStringLiteral("projects-call-source")));

    // "Open recorded call": the source dialog gives way to the transcript,
    // scrolled to the passage, which is marked.
    QVERIFY(m_s.click(QStringLiteral("openRecordedCall")));
    // The transcript dialog must open, and the source dialog must then close.
    QVERIFY(QTest::qWaitFor([&] { return m_s.opened(QStringLiteral("transcriptDialog")); }, 10000));
    QVERIFY(QTest::qWaitFor([&] { return !m_s.popup(QStringLiteral("projectSourceDialog")); }, 10000));
    QObject* dialog = m_s.popup(QStringLiteral("transcriptDialog"));
    auto* transcript = dialog->property("transcriptState").value<TranscriptDialogState*>();
    // The dialog's state loads the call record asynchronously; citedIndex and segments are only
    // meaningful after that.
    QVERIFY(QTest::qWaitFor([&] { return transcript->hasRecord(); }, 10000));
    // The dialog must mark the same segment this test found by quote and speaker.
    QCOMPARE(transcript->citedIndex(), saidIndex);
    auto* list = qobject_cast<QQuickItem*>(m_s.find(QStringLiteral("segments")));
    QVERIFY(list);
    QQuickItem* cited = nullptr;
    // True only when the cited row exists and its box, mapped into the list's coordinates, lies
    // fully inside the list's visible height.
    const auto inView = [&] {
      cited = m_s.findShown(QStringLiteral("citedSegment"));
      if (!cited) return false;
      const QRectF box = cited->mapRectToItem(list, QRectF(0, 0, cited->width(), cited->height()));
      return box.top() >= 0 && box.bottom() <= list->height();
    };
    QVERIFY(QTest::qWaitFor(inView, 10000));
    // A contentY past originY proves the list scrolled to show the passage rather than starting on
    // it.
    QVERIFY2(list->property("contentY").toReal() > list->property("originY").toReal(),
             "the passage lies below the first screenful");
    const QVariantMap row = transcript->segments().at(saidIndex).toMap();
    QCOMPARE(row.value(QStringLiteral("name")).toString(), partnerName());
    QCOMPARE(row.value(QStringLiteral("text")).toString(), reference.value(QStringLiteral("quote")).toString());
    QVERIFY(row.value(QStringLiteral("cited")).toBool());
    int marked = 0;
    // Exactly one row may be marked cited, so a second mark elsewhere in the transcript fails the
    // count.
    for (const QVariant& each : transcript->segments()) marked += each.toMap().value(QStringLiteral("cited")).toBool();
    QCOMPARE(marked, 1);
    QVERIFY(saveScreenshot(m_s.window.get(), QStringLiteral("projects-call-transcript")));
    // Closing through the dialog's own method lets the popup finish closing before the view is
    // disposed.
    QMetaObject::invokeMethod(dialog, "close");
    QVERIFY(QTest::qWaitFor([&] { return !m_s.popup(QStringLiteral("transcriptDialog")); }, 10000));
    view->dispose();
  }
};

// Creates the application and runs every private slot of the test object in declaration order.
QTEST_MAIN(ProjectCallSourceTest)
#include "tst_project_call_source.moc"
