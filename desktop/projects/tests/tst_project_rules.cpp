// The reading rules of project records and the bodies the editors hand back,
// checked without a window or a server. Runs with TZ=UTC.

#include "editor_keys.h"
#include "project_editors.h"
#include "project_records.h"
#include "project_settings.h"
#include "project_source.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QTest>
#include <QUuid>

using namespace hollowmere;
using namespace hollowmere::projects;

namespace {
QJsonObject json(const char* text) { return QJsonDocument::fromJson(text).object(); }

// Collects each section map's "title" string in order, so section order can be compared as one
// list. A section without a title gives an empty string rather than being skipped, which keeps
// positions aligned.
QStringList titles(const QVariantList& sections) {
  QStringList list;
  for (const QVariant& section : sections) list << section.toMap().value(QStringLiteral("title")).toString();
  return list;
}
// Lists the "id" of every note in a section's "notes" list, in order; a section with no "notes"
// gives an empty list.
QStringList noteIds(const QVariant& section) {
  QStringList list;
  for (const QVariant& note : section.toMap().value(QStringLiteral("notes")).toList())
    list << note.toMap().value(QStringLiteral("id")).toString();
  return list;
}
}  // namespace

// Each private slot is one QtTest case. A slot named X_data fills a table, QtTest runs X once per
// row, and QFETCH reads that row's columns by name and type.
class ProjectRulesTest : public QObject {
  Q_OBJECT
 private slots:
  // projectLabel maps known kind keys to headings and passes an unknown key through unchanged, so
  // "note" comes back as "note".
  void labelsAndTimes() {
    QCOMPARE(projectLabel(QStringLiteral("status")), QStringLiteral("Current position"));
    QCOMPARE(projectLabel(QStringLiteral("suggestion")), QStringLiteral("Suggested next steps"));
    QCOMPARE(projectLabel(QStringLiteral("note")), QStringLiteral("note"));
    // 2026-03-05 14:07:59.900 UTC; the fraction is cut, not rounded.
    QCOMPARE(projectTime(QJsonValue(1772719679900.7)), QStringLiteral("Mar 5 · 2:07 PM"));
    // Zero is the epoch. With TZ=UTC it prints as midnight on Jan 1 in twelve-hour form, with no
    // year.
    QCOMPARE(projectTime(QJsonValue(0)), QStringLiteral("Jan 1 · 12:00 AM"));
    // projectTime accepts only a JSON number. Null, undefined and a numeric string all give an
    // empty string, not a time read from the text.
    QCOMPARE(projectTime(QJsonValue(QJsonValue::Null)), QString());
    QCOMPARE(projectTime(QJsonValue(QStringLiteral("1772719679900"))), QString());
    QCOMPARE(projectTime(QJsonValue(QJsonValue::Undefined)), QString());
  }

  // Project times follow the person's own locale, not US English.
  void timesInTheDefaultLocale() {
    // The old default is captured and restored before QCOMPARE. A failing QCOMPARE returns from
    // the slot, so restoring after it could leave German as the default for later cases such as
    // the banner's caught-up row.
    const QLocale before;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    const QString shown = projectTime(QJsonValue(1772719679900.7));
    QLocale::setDefault(before);
    // Only the month word follows the locale. The day-after-month order and the "2:07 PM"
    // twelve-hour form stay as in the English case.
    QCOMPARE(shown, QStringLiteral("März 5 · 2:07 PM"));
  }

  // Together the rows fix a precedence. Anything but a JSON true for "configured" gives the
  // connect prompt. Then a missing "enabled" means paused, even while "running". Then "running"
  // beats "error", and a non-null "error" beats "limitReached". After those come the pending count
  // and then the last-processed time.
  void banner_data() {
    QTest::addColumn<QString>("ai");
    QTest::addColumn<QString>("text");
    QTest::newRow("missing") << "{}"
                             << "Connect AI to keep projects current automatically.";
    // A numeric 1 for "configured" is not taken as true; only a JSON boolean true passes.
    QTest::newRow("configured is not true") << R"({"configured":1,"enabled":true})"
                                            << "Connect AI to keep projects current automatically.";
    QTest::newRow("paused") << R"({"configured":true,"running":true})"
                            << "Automatic updates are paused.";
    QTest::newRow("running before error") << R"({"configured":true,"enabled":true,"running":true,"error":"x"})"
                                          << "Catching up with your conversation…";
    QTest::newRow("error as sent")
        << R"({"configured":true,"enabled":true,"error":"The key was refused.","limitReached":true})"
        << "The key was refused.";
    // A null "error" counts as no error, so the limit message shows instead of an empty or "null"
    // line.
    QTest::newRow("null error is none") << R"({"configured":true,"enabled":true,"error":null,"limitReached":true})"
                                        << "Daily analysis limit reached. Updates resume tomorrow (UTC).";
    // A pending count above zero wins over "lastProcessed", even when that field is present (0
    // here). A count of 3 gives the plural noun.
    QTest::newRow("pending") << R"({"configured":true,"enabled":true,"pending":3,"lastProcessed":0})"
                             << "3 conversation updates waiting to be processed.";
    // Exactly one pending update switches to the singular "update" and keeps "waiting".
    QTest::newRow("one pending") << R"({"configured":true,"enabled":true,"pending":1})"
                                 << "1 conversation update waiting to be processed.";
    // A null "pending" with no "lastProcessed" gives the ready line, not "0 … waiting" and not a
    // "Caught up" time.
    QTest::newRow("null pending, never") << R"({"configured":true,"enabled":true,"pending":null})"
                                         << "Ready for your next conversation.";
    // With zero pending and a time, "Caught up · " is followed by projectTime of lastProcessed. It
    // is the same value as in labelsAndTimes without the fraction, so it shows the same "Mar 5 ·
    // 2:07 PM".
    QTest::newRow("caught up") << R"({"configured":true,"enabled":true,"pending":0,"lastProcessed":1772719679900})"
                               << "Caught up · Mar 5 · 2:07 PM";
  }
  void banner() {
    QFETCH(QString, ai);
    QFETCH(QString, text);
    // json takes a const char*, so each row's QString is passed as UTF-8 bytes kept alive for the
    // duration of the call.
    QCOMPARE(bannerText(json(ai.toUtf8().constData())), text);
  }

  // cardMeta puts the item count before "notes" and the formatted updated_at last. A zero
  // pending_count leaves out the clarification segment entirely rather than printing "0 need
  // clarification".
  void cardAndNoteLines() {
    QCOMPARE(cardMeta(json(R"({"item_count":1,"pending_count":0,"updated_at":0})")),
             QStringLiteral("1 notes · Jan 1 · 12:00 AM"));
    QCOMPARE(cardMeta(json(R"({"item_count":4,"pending_count":2,"updated_at":0})")),
             QStringLiteral("4 notes · 2 need clarification · Jan 1 · 12:00 AM"));
    // noteMeta joins owner, "Due " plus due, and a status word with " · ", dropping each null
    // part. "active" adds no word, so an active note with neither owner nor due gives an empty
    // string.
    QCOMPARE(noteMeta(json(R"({"owner":"Ana","due":"Friday","status":"completed"})")),
             QStringLiteral("Ana · Due Friday · Reported complete"));
    QCOMPARE(noteMeta(json(R"({"owner":null,"due":"May","status":"active"})")), QStringLiteral("Due May"));
    QCOMPARE(noteMeta(json(R"({"owner":null,"due":null,"status":"active"})")), QString());
    // A project snapshot has a name and an archived flag instead.
    QCOMPARE(snapshotLine(json(R"({"name":"Shop","text":null,"archived":1})")), QStringLiteral("Shop · Archived"));
    QCOMPARE(snapshotLine(json(R"({"name":"Shop","archived":0})")), QStringLiteral("Shop · Open"));
    QCOMPARE(snapshotLine(json(R"({"text":"Ship it","status":"dismissed"})")), QStringLiteral("Ship it · Dismissed"));
  }

  void businessQuestions() {
    // Both the noun and the verb change between one and many.
    QCOMPARE(businessQuestionsLine(json(R"({"businessQuestions":1})")),
             QStringLiteral("1 business note needs clarification"));
    QCOMPARE(businessQuestionsLine(json(R"({"businessQuestions":2})")),
             QStringLiteral("2 business notes need clarification"));
    // A null or missing count gives an empty string, not "0 business notes".
    QCOMPARE(businessQuestionsLine(json(R"({"businessQuestions":null})")), QString());
    QCOMPARE(businessQuestionsLine(json("{}")), QString());
  }

  // A note's state reads as words in history and in the editor, which still
  // sends the raw value.
  void statesInWords() {
    // Each known status has a word. An unknown one such as "someday" passes through raw rather
    // than being dropped.
    QCOMPARE(snapshotLine(json(R"({"text":"Ship it","status":"active"})")), QStringLiteral("Ship it · Confirmed"));
    QCOMPARE(snapshotLine(json(R"({"text":"Ship it","status":"pending"})")),
             QStringLiteral("Ship it · Needs clarification"));
    QCOMPARE(snapshotLine(json(R"({"text":"Ship it","status":"superseded"})")), QStringLiteral("Ship it · Replaced"));
    QCOMPARE(snapshotLine(json(R"({"text":"Ship it","status":"completed"})")),
             QStringLiteral("Ship it · Reported complete"));
    QCOMPARE(snapshotLine(json(R"({"text":"Ship it","status":"someday"})")), QStringLiteral("Ship it · someday"));
    QStringList labels;
    QStringList values;
    // statusChoices gives label/value maps in a fixed order. Labels and values are gathered
    // separately so both the wording and the raw value sent back are pinned, and the labels match
    // the words snapshotLine uses for the same values.
    for (const QVariant& choice : ProjectItemEditorState().statusChoices()) {
      labels << choice.toMap().value(QStringLiteral("label")).toString();
      values << choice.toMap().value(QStringLiteral("value")).toString();
    }
    QCOMPARE(labels, (QStringList{"Confirmed", "Reported complete", "Replaced", "Needs clarification", "Dismissed"}));
    QCOMPARE(values, (QStringList{"active", "completed", "superseded", "pending", "dismissed"}));
  }

  // Why a protected note is left alone: who added it, unless a correction
  // stands; the history says which, and tells its actors by id.
  void lockLines_data() {
    // Each row gives the item, the history array as text, and the name that the people map gives
    // the partner id u-sam. The viewer is always u-ana, set in lockLines.
    QTest::addColumn<QString>("item");
    QTest::addColumn<QString>("history");
    QTest::addColumn<QString>("partnerName");
    QTest::addColumn<QString>("line");
    // An entry creating note "n": a null "before" marks an addition, and QString::arg fills the
    // actor id (%1) and name (%2).
    const QString added =
        R"({"actor_id":"%1","actor_name":"%2","undone":0,"before":null,"after":{"id":"n","text":"Buy soil"}})";
    const QString byAna = added.arg("u-ana", "Ana"), bySam = added.arg("u-sam", "Sam");
    // The partner only changes the status from pending to active and leaves the text alone. The
    // "own note, confirmed" row shows this does not count as a correction, so the line still names
    // the adder.
    const QString confirmed =
        R"({"actor_id":"u-sam","actor_name":"Sam","undone":0,"before":{"id":"n","text":"Buy soil","status":"pending"},"after":{"id":"n","text":"Buy soil","status":"active"}})";
    // A text change by the partner. %1 sets "undone", so one template serves as both a standing
    // correction (0) and an undone one (1).
    const QString corrected =
        R"({"actor_id":"u-sam","actor_name":"Sam","undone":%1,"before":{"id":"n","text":"Buy soil"},"after":{"id":"n","text":"Buy peat"}})";
    const QString locked = R"({"id":"n","locked":1})";
    // An unlocked note gives an empty line even though the history names who added it.
    QTest::newRow("not protected") << R"({"id":"n","locked":0})"
                                   << "[" + byAna + "]"
                                   << "Sam"
                                   << "";
    QTest::newRow("own note") << locked << "[" + byAna + "]"
                              << "Sam"
                              << "Added by you · protected";
    QTest::newRow("partner's note") << locked << "[" + bySam + "]"
                                    << "Sam"
                                    << "Added by Sam · protected";
    // Names are no identity: a partner of the same name is not "you", and a
    // person renamed since is still one of the two, under the present name.
    QTest::newRow("partner of the same name") << locked << "[" + added.arg("u-sam", "Ana") + "]"
                                              << "Ana"
                                              << "Added by Ana · protected";
    QTest::newRow("own note, same name as the partner") << locked << "[" + byAna + "]"
                                                        << "Ana"
                                                        << "Added by you · protected";
    // The entry still records "Samuel", but the line takes the present name for u-sam from the
    // people map.
    QTest::newRow("partner renamed since") << locked << "[" + added.arg("u-sam", "Samuel") + "]"
                                           << "Sam"
                                           << "Added by Sam · protected";
    QTest::newRow("own note, confirmed") << locked << "[" + confirmed + "," + byAna + "]"
                                         << "Sam"
                                         << "Added by you · protected";
    QTest::newRow("own note, corrected") << locked << "[" + corrected.arg(0) + "," + byAna + "]"
                                         << "Sam"
                                         << "Your correction is protected";
    // An undone correction is ignored, so the line falls back to the adder, here the viewer.
    QTest::newRow("correction undone") << locked << "[" + corrected.arg(1) + "," + byAna + "]"
                                       << "Sam"
                                       << "Added by you · protected";
    // The adder has a null actor_id, and the standing correction wins. The correction line says
    // "Your" even though the correcting entry's actor is u-sam.
    QTest::newRow("made by the analysis, corrected")
        << locked
        << "[" + corrected.arg(0) + "," +
               R"({"actor_id":null,"actor_name":"Automatic analysis","undone":0,"before":null,"after":{"id":"n"}})" +
               "]"
        << "Sam"
        << "Your correction is protected";
    // With no history entry for the note, either an empty history or only another id's entries
    // (next row), a locked note still gets the correction wording rather than an empty line.
    QTest::newRow("beyond the history") << locked << "[]"
                                        << "Sam"
                                        << "Your correction is protected";
    QTest::newRow("another note's entry")
        << locked << R"([{"actor_id":"u-ana","actor_name":"Ana","undone":0,"before":null,"after":{"id":"m"}}])"
        << "Sam"
        << "Your correction is protected";
  }
  void lockLines() {
    QFETCH(QString, item);
    QFETCH(QString, history);
    QFETCH(QString, partnerName);
    QFETCH(QString, line);
    // Only history, myId and people are filled; fileNames stays empty for these rows.
    NoteContext context;
    context.history = QJsonDocument::fromJson(history.toUtf8()).array();
    context.myId = QStringLiteral("u-ana");
    context.people = {{QStringLiteral("u-ana"), QStringLiteral("Ana")}, {QStringLiteral("u-sam"), partnerName}};
    // Both the standalone lockLine and the card's "lockLine" field are checked, so noteCard must
    // carry exactly the same text.
    QCOMPARE(lockLine(json(item.toUtf8().constData()), context), line);
    QCOMPARE(noteCard(json(item.toUtf8().constData()), context).value(QStringLiteral("lockLine")).toString(), line);
  }

  // A chip of a cited message that holds only a file is named by the file
  // once it is known; transcript passages and quoted messages are not looked up.
  void chipsNameTheirFiles() {
    // A chip needs a name when its quote is empty or whitespace only. A quoted chip or a
    // transcript-style id does not.
    QVERIFY(needsFileName(json(R"({"id":"m1","quote":""})")));
    QVERIFY(needsFileName(json(R"({"id":"m1","quote":"  "})")));
    QVERIFY(!needsFileName(json(R"({"id":"m1","quote":"See the plan"})")));
    QVERIFY(!needsFileName(json(R"({"id":"transcript:c1:0","quote":""})")));
    NoteContext context;
    context.fileNames.insert(QStringLiteral("m1"), QStringLiteral("plan.pdf"));
    // Three chips: m1 is empty and has a known file name, m2 is empty and unknown, and m3 has its
    // own quote.
    const QVariantList chips =
        noteCard(
            json(R"({"id":"n","sources":[{"id":"m1","quote":""},{"id":"m2","quote":""},{"id":"m3","quote":"Hi"}]})"),
            context)
            .value(QStringLiteral("sources"))
            .toList();
    // m1's quote becomes the file name and is flagged "file". m2 keeps its empty quote because
    // fileNames lacks it, m3 is untouched, and chip order is preserved.
    QCOMPARE(chips.at(0).toMap().value(QStringLiteral("quote")).toString(), QStringLiteral("plan.pdf"));
    QVERIFY(chips.at(0).toMap().value(QStringLiteral("file")).toBool());
    QCOMPARE(chips.at(1).toMap().value(QStringLiteral("quote")).toString(), QString());
    QCOMPARE(chips.at(2).toMap().value(QStringLiteral("quote")).toString(), QStringLiteral("Hi"));
  }

  // The analysis dialog names the service it sends to; only OpenAI's bills.
  void modelService_data() {
    QTest::addColumn<QString>("settings");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("keyLabel");
    const QString openAi =
        "When enabled, chat text, filenames, finished call transcripts, and project/business notes are sent to "
        "OpenAI. File contents and call recordings stay on your server. API usage is billed by OpenAI.";
    // With no settings at all, the OpenAI wording, billing sentence included, is used; only
    // serviceIsOpenAI false switches away from it.
    QTest::newRow("not said") << "{}" << openAi << "OpenAI API key";
    QTest::newRow("OpenAI's") << R"({"serviceHost":"api.openai.com","serviceIsOpenAI":true})" << openAi
                              << "OpenAI API key";
    // The host is printed verbatim, port included, and the billing sentence is dropped.
    QTest::newRow("another")
        << R"({"serviceHost":"models.home.arpa:8080","serviceIsOpenAI":false})"
        << "When enabled, chat text, filenames, finished call transcripts, and project/business notes are sent to "
           "models.home.arpa:8080. File contents and call recordings stay on your server."
        << "API key";
    // Without serviceHost the text falls back to "your model service".
    QTest::newRow("another, unnamed")
        << R"({"serviceIsOpenAI":false})"
        << "When enabled, chat text, filenames, finished call transcripts, and project/business notes are sent to "
           "your model service. File contents and call recordings stay on your server."
        << "API key";
    // "configured" true turns the key label into the optional replace wording.
    QTest::newRow("another, key stored") << R"({"serviceHost":"h","serviceIsOpenAI":false,"configured":true})"
                                         << "When enabled, chat text, filenames, finished call transcripts, and "
                                            "project/business notes are sent to h. File contents and call recordings "
                                            "stay on your server."
                                         << "Replace API key (optional)";
  }
  void modelService() {
    QFETCH(QString, settings);
    QFETCH(QString, text);
    QFETCH(QString, keyLabel);
    // Both are static and take only the settings object, so they run without a dialog state
    // instance.
    QCOMPARE(ProjectSettingsDialogState::serviceTextFor(json(settings.toUtf8().constData())), text);
    QCOMPARE(ProjectSettingsDialogState::keyLabelFor(json(settings.toUtf8().constData())), keyLabel);
  }

  // Save needs Control with Return or keypad Enter. KeypadModifier may come along, but any Shift,
  // or another key such as S, does not save.
  void saveKeys_data() {
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<bool>("saves");
    QTest::newRow("Ctrl+Return") << int(Qt::Key_Return) << int(Qt::ControlModifier) << true;
    QTest::newRow("Ctrl+Enter on the keypad")
        << int(Qt::Key_Enter) << int(Qt::ControlModifier | Qt::KeypadModifier) << true;
    QTest::newRow("Return") << int(Qt::Key_Return) << int(Qt::NoModifier) << false;
    QTest::newRow("Shift+Return") << int(Qt::Key_Return) << int(Qt::ShiftModifier) << false;
    QTest::newRow("Ctrl+Shift+Return") << int(Qt::Key_Return) << int(Qt::ControlModifier | Qt::ShiftModifier) << false;
    QTest::newRow("Ctrl+S") << int(Qt::Key_S) << int(Qt::ControlModifier) << false;
  }
  void saveKeys() {
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(bool, saves);
    QCOMPARE(EditorKeys::saves(key, modifiers), saves);
  }

  void historyUndo_data() {
    QTest::addColumn<QString>("entry");
    QTest::addColumn<bool>("canUndo");
    QTest::addColumn<bool>("undone");
    // can_undo counts only as a JSON boolean true, and only while the entry is not undone.
    // "undone" reads a numeric 1 as true.
    QTest::newRow("can undo") << R"({"undone":0,"can_undo":true})" << true << false;
    QTest::newRow("flag missing") << R"({"undone":0})" << false << false;
    QTest::newRow("flag not true") << R"({"undone":0,"can_undo":1})" << false << false;
    QTest::newRow("undone wins") << R"({"undone":1,"can_undo":true})" << false << true;
  }
  void historyUndo() {
    QFETCH(QString, entry);
    QFETCH(bool, canUndo);
    QFETCH(bool, undone);
    const QVariantMap tile = historyTile(json(entry.toUtf8().constData()));
    QCOMPARE(tile.value(QStringLiteral("canUndo")).toBool(), canUndo);
    QCOMPARE(tile.value(QStringLiteral("undone")).toBool(), undone);
    // None of these entries has "before", and the tile's "before" reads back as an empty string.
    QCOMPARE(tile.value(QStringLiteral("before")).toString(), QString());
  }

  // Section order is fixed by the code, not by input order. Progress comes first in the input but
  // last in the output, and every pending item, whatever its kind, gathers in the clarification
  // section in input order.
  void sectionsOrderAndPending() {
    const QJsonArray items = QJsonDocument::fromJson(R"([
            {"id":"p1","kind":"progress","status":"active"},
            {"id":"q1","kind":"decision","status":"pending","question":"Which one?"},
            {"id":"s1","kind":"status","status":"active"},
            {"id":"c1","kind":"commitment","status":"active"},
            {"id":"c2","kind":"commitment","status":"completed"},
            {"id":"c3","kind":"commitment","status":"pending"},
            {"id":"d1","kind":"decision","status":"dismissed"},
            {"id":"x1","kind":"decision","status":"superseded"},
            {"id":"n1","kind":"note","status":"active"},
            {"id":"n2","kind":"note","status":"pending"}
        ])")
                                 .array();
    const QVariantList sections = noteSections(items);
    // n1, d1 and x1 appear in no section, so an active "note" and a dismissed or superseded
    // decision produce no heading.
    QCOMPARE(titles(sections),
             (QStringList{QStringLiteral("A little clarification"), QStringLiteral("Current position"),
                          QStringLiteral("Commitments"), QStringLiteral("Progress")}));
    QCOMPARE(noteIds(sections.at(0)), (QStringList{QStringLiteral("q1"), QStringLiteral("c3"), QStringLiteral("n2")}));
    // Commitments keep c2 though it is completed; only pending c3 moved to clarification.
    QCOMPARE(noteIds(sections.at(2)), (QStringList{QStringLiteral("c1"), QStringLiteral("c2")}));

    // Buttons: "Mark complete" only on an active commitment.
    const auto note = [&](int section, int at) {
      return sections.at(section).toMap().value(QStringLiteral("notes")).toList().at(at).toMap();
    };
    // c1 is an active commitment, c2 is completed, and c3 is pending and sits at index 1 of
    // clarification. Only c1 may be marked complete.
    QVERIFY(note(2, 0).value(QStringLiteral("canComplete")).toBool());
    QVERIFY(!note(2, 1).value(QStringLiteral("canComplete")).toBool());
    QVERIFY(!note(0, 1).value(QStringLiteral("canComplete")).toBool());
    // A pending note offers "Clarify" and carries its question; others offer "Edit".
    QCOMPARE(note(0, 0).value(QStringLiteral("editLabel")).toString(), QStringLiteral("Clarify"));
    QCOMPARE(note(0, 0).value(QStringLiteral("question")).toString(), QStringLiteral("Which one?"));
    QCOMPARE(note(2, 1).value(QStringLiteral("editLabel")).toString(), QStringLiteral("Edit"));
    // A lone dismissed item gives no sections at all, not an empty heading.
    QVERIFY(noteSections(QJsonArray{json(R"({"id":"d","kind":"idea","status":"dismissed"})")}).isEmpty());
  }

  void noteBodies() {
    // Only the text typed: the defaults.
    ProjectItemEditorState adding;
    QCOMPARE(adding.title(), QStringLiteral("Add a project note"));
    // body(text, owner, due, question) trims each field. Blank owner and due become null, and
    // question is "" because the default status is active, so "ignored" is dropped.
    QCOMPARE(
        QJsonValue::fromVariant(
            adding.body(QStringLiteral("  Draft sent  "), QStringLiteral("   "), QString(), QStringLiteral("ignored")))
            .toObject(),
        json(R"({"kind":"progress","text":"Draft sent","owner":null,"due":null,"status":"active","question":""})"));
    // Text that is blank after trimming gives a null variant instead of a body.
    QVERIFY(adding.body(QStringLiteral(" \n "), QString(), QString(), QString()).isNull());

    // Correcting: revision always, projectId only once chosen, question only while pending.
    ProjectItemEditorState correcting;
    correcting.setItem(
        json(R"({"id":"i1","project_id":"p1","kind":"blocker","status":"pending","revision":7,"text":"t"})"));
    QCOMPARE(correcting.title(), QStringLiteral("Correct project update"));
    // The item's kind, status and revision 7 carry over. Fields are trimmed, and the question is
    // kept because the status is pending.
    QCOMPARE(
        QJsonValue::fromVariant(correcting.body(QStringLiteral("t"), QStringLiteral(" Ana "), QStringLiteral(" May "),
                                                QStringLiteral(" Who? ")))
            .toObject(),
        json(
            R"({"kind":"blocker","text":"t","owner":"Ana","due":"May","status":"pending","question":"Who?","revision":7})"));
    // Switching the status to active empties the question even though "Who?" is passed.
    correcting.setProperty("status", QStringLiteral("active"));
    correcting.setProperty("projectId", QStringLiteral("p1"));
    QCOMPARE(
        QJsonValue::fromVariant(correcting.body(QStringLiteral("t"), QString(), QString(), QStringLiteral("Who?")))
            .toObject(),
        json(
            R"({"kind":"blocker","text":"t","owner":null,"due":null,"status":"active","question":"","revision":7,"projectId":"p1"})"));
  }

  // An editor reopened with what was typed before starts from it, and still
  // corrects the item as it is now.
  void editorStartsFromADraft() {
    ProjectItemEditorState editor;
    editor.setItem(json(
        R"({"id":"i1","project_id":"p1","kind":"blocker","status":"active","revision":9,"text":"Old","owner":"Sam"})"));
    // Before a draft, the start values come from the item.
    QCOMPARE(editor.startText(), QStringLiteral("Old"));
    QCOMPARE(editor.startOwner(), QStringLiteral("Sam"));
    editor.setDraft(json(
        R"({"kind":"decision","text":"Typed","owner":null,"due":"May","status":"pending","question":"Who?","revision":3,"projectId":"p2"})"));
    QCOMPARE(editor.startText(), QStringLiteral("Typed"));
    // The draft's null owner gives an empty start value, overriding the item's "Sam".
    QCOMPARE(editor.startOwner(), QString());
    QCOMPARE(editor.startDue(), QStringLiteral("May"));
    QCOMPARE(editor.startQuestion(), QStringLiteral("Who?"));
    // Kind, status, projectId and fields come from the draft, but revision is the item's 9, not
    // the draft's 3.
    QCOMPARE(
        QJsonValue::fromVariant(
            editor.body(editor.startText(), editor.startOwner(), editor.startDue(), editor.startQuestion()))
            .toObject(),
        json(
            R"({"kind":"decision","text":"Typed","owner":null,"due":"May","status":"pending","question":"Who?","revision":9,"projectId":"p2"})"));
  }

  void projectBodies() {
    ProjectEditDialogState creating;
    QCOMPARE(creating.title(), QStringLiteral("New project"));
    // A new project hides the archive toggle, and its body has only the trimmed name and goal.
    QVERIFY(!creating.showArchive());
    QCOMPARE(QJsonValue::fromVariant(creating.body(QStringLiteral(" Shop "), QStringLiteral(" Sell "))).toObject(),
             json(R"({"name":"Shop","goal":"Sell"})"));
    // A blank name gives a null body, whatever the goal.
    QVERIFY(creating.body(QStringLiteral("  "), QStringLiteral("goal")).isNull());

    ProjectEditDialogState editing;
    editing.setProject(json(R"({"id":"p","name":"Shop","archived":1,"revision":"r3"})"));
    QCOMPARE(editing.title(), QStringLiteral("Edit project"));
    QVERIFY(editing.showArchive());
    // The revision is sent as it came, here the string "r3" and a number for the idea below.
    // archived 1 becomes JSON true, and an empty goal is sent as "".
    QCOMPARE(QJsonValue::fromVariant(editing.body(QStringLiteral("Shop"), QString())).toObject(),
             json(R"({"name":"Shop","goal":"","revision":"r3","archived":true})"));
    // The archived property overrides what setProject read.
    editing.setProperty("archived", false);
    QCOMPARE(QJsonValue::fromVariant(editing.body(QStringLiteral("Shop"), QString()))
                 .toObject()
                 .value(QStringLiteral("archived")),
             QJsonValue(false));

    ProjectEditDialogState idea;
    // isIdea changes the title and name label and hides the archive toggle, yet the body still
    // sends archived false.
    idea.setProperty("isIdea", true);
    idea.setProject(json(R"({"id":"i","name":"Van","archived":0,"revision":1})"));
    QCOMPARE(idea.title(), QStringLiteral("Edit idea"));
    QCOMPARE(idea.nameLabel(), QStringLiteral("Idea name"));
    QVERIFY(!idea.showArchive());
    QCOMPARE(QJsonValue::fromVariant(idea.body(QStringLiteral("Van"), QString()))
                 .toObject()
                 .value(QStringLiteral("archived")),
             QJsonValue(false));
  }

  void retryKeys() {
    const QJsonObject a = json(R"({"kind":"progress","text":"A","owner":null})");
    const QJsonObject b = json(R"({"kind":"progress","text":"B","owner":null})");
    // The key is the same for equal fields given in a different order, and differs when the text
    // or the project id differs.
    QCOMPARE(retryKey(QStringLiteral("p"), a),
             retryKey(QStringLiteral("p"), json(R"({"owner":null,"text":"A","kind":"progress"})")));
    QVERIFY(retryKey(QStringLiteral("p"), a) != retryKey(QStringLiteral("p"), b));
    QVERIFY(retryKey(QStringLiteral("p"), a) != retryKey(QStringLiteral("q"), a));
  }

  void notebookCards_data() {
    QTest::addColumn<QString>("project");
    QTest::addColumn<QString>("meta");
    // Null or missing counts read as 0, and exactly 1 takes the singular "note" or "comment".
    QTest::newRow("one note, comments null") << R"({"item_count":1,"comment_count":null})"
                                             << "1 note · 0 comments";
    QTest::newRow("counts missing") << "{}"
                                    << "0 notes · 0 comments";
    QTest::newRow("one comment") << R"({"item_count":2,"comment_count":1})"
                                 << "2 notes · 1 comment";
  }
  void notebookCards() {
    QFETCH(QString, project);
    QFETCH(QString, meta);
    QCOMPARE(notebookCardMeta(json(project.toUtf8().constData())), meta);
  }

  void notebookRows_data() {
    QTest::addColumn<QString>("item");
    QTest::addColumn<QString>("meta");
    QTest::addColumn<QString>("question");
    // Row meta joins owner and due without the "Due " prefix or a status word. The question shows
    // only for a pending item.
    QTest::newRow("owner and due, string values only")
        << R"({"owner":"Sam","due":"Friday","status":"active","question":"ignored"})"
        << "Sam · Friday"
        << "";
    QTest::newRow("due alone") << R"({"owner":null,"due":"May","status":"completed"})"
                               << "May"
                               << "";
    QTest::newRow("pending with its question") << R"({"status":"pending","question":"Oak or larch?"})"
                                               << ""
                                               << "Oak or larch?";
    // A pending item with a null question shows "Needs clarification" instead.
    QTest::newRow("pending without one") << R"({"status":"pending","question":null})"
                                         << ""
                                         << "Needs clarification";
  }
  void notebookRows() {
    QFETCH(QString, item);
    QFETCH(QString, meta);
    QFETCH(QString, question);
    const QVariantMap row = notebookRow(json(item.toUtf8().constData()));
    QCOMPARE(row.value(QStringLiteral("meta")).toString(), meta);
    QCOMPARE(row.value(QStringLiteral("question")).toString(), question);
  }

  void clientIdsAreKeptPerKey() {
    QHash<QString, QString> ids;
    // The caller's hash holds the ids. The first call for a key stores a random (version 4) UUID,
    // later calls return it, and a new key gets its own.
    const QString first = clientIdFor(ids, QStringLiteral("p:a"));
    QCOMPARE(QUuid::fromString(first).version(), QUuid::Random);
    QCOMPARE(clientIdFor(ids, QStringLiteral("p:a")), first);
    QVERIFY(clientIdFor(ids, QStringLiteral("p:b")) != first);
  }

  void sourceOffsetsAndPaths() {
    // Milliseconds become m:ss with the seconds cut, so 3599999 is 59:59. Minutes are not rolled
    // into hours, so 3600000 is 60:00, and null reads as zero.
    QCOMPARE(ProjectSourceDialogState::callAtText(QJsonValue(QJsonValue::Null)), QStringLiteral("Call at 0:00"));
    QCOMPARE(ProjectSourceDialogState::callAtText(QJsonValue(65000)), QStringLiteral("Call at 1:05"));
    QCOMPARE(ProjectSourceDialogState::callAtText(QJsonValue(3599999)), QStringLiteral("Call at 59:59"));
    QCOMPARE(ProjectSourceDialogState::callAtText(QJsonValue(3600000)), QStringLiteral("Call at 60:00"));
    // The whole id is percent-encoded as one path segment, ':' to %3A and '/' to %2F, so a slash
    // never adds a path level.
    QCOMPARE(ProjectSourceDialogState::sourcePath(QStringLiteral("transcript:c1:4")),
             QStringLiteral("/api/projects/sources/transcript%3Ac1%3A4"));
    QCOMPARE(ProjectSourceDialogState::sourcePath(QStringLiteral("a/b")),
             QStringLiteral("/api/projects/sources/a%2Fb"));
  }
};

// QTEST_MAIN supplies main and runs every slot. The .moc include is needed because a Q_OBJECT
// class is declared in this .cpp.
QTEST_MAIN(ProjectRulesTest)
#include "tst_project_rules.moc"
