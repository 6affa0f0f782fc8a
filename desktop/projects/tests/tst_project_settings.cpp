// The analysis settings dialog against the real server: what it loads and
// saves, the key it sends and forgets, the daily limit it refuses, and the
// learned business notes it corrects, dismisses and undoes (learned from a
// scripted model on loopback). The dialog itself is shot offscreen.

#include "test_support.h"
#include "window_support.h"

#include "model_script.h"
#include "project_settings.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <QUuid>
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest/quicktest.h>

// Checks the project settings state and its QML dialog against a started server, for loading,
// saving, the key, the daily limit and learned business notes. ready() and get() are the waiting
// and fetching helpers that every test uses. LearnedNote builds its own server whose analysis
// answers from a scripted model, and then waits until one pending note has been learned.
// DialogWindow loads the real dialog into an offscreen window and presses its buttons by object
// name. The slots that need no learned note share one server, store and signed-in chat, which
// initTestCase sets up. Slots run in declaration order, so the keyboard test sees whatever
// savesSettingsAndKey left stored.
Q_IMPORT_QML_PLUGIN(Hollowmere_WorkspacePlugin)
Q_IMPORT_QML_PLUGIN(Hollowmere_ProjectsPlugin)

using namespace hollowmere;
using namespace hollowmere::test;

namespace {
// Returns once the state has either loaded or recorded an error, and no save is in flight, or
// false after 10 s. Because an error also ends the wait, callers check loaded() or error()
// themselves.
bool ready(const ProjectSettingsDialogState& dialog) {
  // The saving check lets this follow save() as well: a refused or failed save ends the wait just
  // like a finished load.
  return QTest::qWaitFor([&] { return (dialog.loaded() || !dialog.error().isEmpty()) && !dialog.saving(); }, 10000);
}

// Runs one request to completion and gives back its JSON object. On failure it returns an empty
// object, so a chained value() lookup yields an undefined value instead of dereferencing an empty
// optional.
QJsonObject get(ChatState& chat, const QString& path) {
  const auto answer = run(chat.api()->request(path));
  return answer.value ? answer.value->toObject() : QJsonObject();
}

// A server whose analysis has learned one business note that waits for
// clarification, from a message in "general".
struct LearnedNote {
  // The scripted completion endpoint. Its address is handed to the server before the server
  // starts.
  ScriptedServer model;
  ServerFixture server;
  MemoryStore store;
  // Created only after the server is up, because testModeState takes the running fixture.
  std::unique_ptr<ChatState> chat;

  // Returns false at the first step that fails, so the caller's single QVERIFY covers every step.
  bool start() {
    // Called before start(), so the server starts with its analysis aimed at the scripted model.
    pointAnalysisAt(server, model.address());
    if (!server.start()) return false;
    chat = testModeState(server, store);
    if (!signIn(*chat, false)) return false;
    // The fresh clientId gives each run its own message. The id the server returns becomes the
    // note's only source.
    const auto said = run(chat->api()->request(
        QStringLiteral("/api/channels/general/messages"), QStringLiteral("POST"),
        QJsonObject{{QStringLiteral("body"), QStringLiteral("We deliver within ten kilometres")},
                    {QStringLiteral("clientId"), QUuid::createUuid().toString(QUuid::WithoutBraces)}}));
    if (!said.value) return false;
    const QJsonArray sources{said.value->toObject().value(QStringLiteral("id")).toString()};
    // Queues one 200 answer holding a single add_business_note operation: a pending Delivery note
    // with a question, citing the message just posted.
    model.answerJson(
        200, completion(QJsonArray{analysisOp(QStringLiteral("add_business_note"),
                                              {{QStringLiteral("category"), QStringLiteral("Delivery")},
                                               {QStringLiteral("text"), QStringLiteral("Deliveries reach 10 km")},
                                               {QStringLiteral("status"), QStringLiteral("pending")},
                                               {QStringLiteral("question"), QStringLiteral("Is that by bike?")},
                                               {QStringLiteral("sources"), sources}})}));
    // Only a failed sync request aborts here. The note itself is learned afterwards, which is why
    // the settings are polled below.
    if (run(chat->api()->request(QStringLiteral("/api/projects/sync"), QStringLiteral("POST"))).error) return false;
    // Polls the settings for up to 15 s until learnedFacts is no longer empty.
    return QTest::qWaitFor(
        [&] {
          return !get(*chat, QStringLiteral("/api/projects/settings"))
                      .value(QStringLiteral("learnedFacts"))
                      .toArray()
                      .isEmpty();
        },
        15000);
  }
};

// The real dialog, open in an offscreen window.
struct DialogWindow {
  QQmlEngine engine;
  QQuickWindow window;
  std::unique_ptr<QObject> root;
  QObject* dialog = nullptr;
  ProjectSettingsDialogState* state = nullptr;
  QString error;

  // Returns false with error filled in when the QML fails to load or create. A window that never
  // shows returns false without a message.
  bool open(ChatState* chat) {
    // Lets the engine resolve Hollowmere.Projects from the resources of the statically imported
    // plugins.
    engine.addImportPath(QStringLiteral("qrc:/"));
    window.resize(900, 1000);
    window.setColor(QColor(0xF8, 0xF9, 0xF6));
    QQmlComponent component(&engine);
    // Wraps the dialog in an Item whose alias lets C++ reach the dialog object after creation.
    component.setData(
        "import QtQuick\nimport Hollowmere.Projects\nItem { property alias dialog: d; ProjectSettingsDialog { id: d } "
        "}",
        QUrl());
    // Waits up to 5 s for loading to end, then requires the component to be ready. Otherwise
    // errorString() explains why.
    if (!QTest::qWaitFor([&] { return !component.isLoading(); }, 5000) || !component.isReady()) {
      error = component.errorString();
      return false;
    }
    // root owns the created object tree and deletes it when the window struct goes away.
    root.reset(component.createWithInitialProperties({}));
    if (!root) {
      error = component.errorString();
      return false;
    }
    // The cast cannot fail for this source, because its root is a QML Item.
    auto* item = qobject_cast<QQuickItem*>(root.get());
    item->setParentItem(window.contentItem());
    item->setSize(window.size());
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) return false;
    dialog = root->property("dialog").value<QObject*>();
    // The chat must be set before the state is started, since start() then loads through it.
    dialog->setProperty("chat", QVariant::fromValue(chat));
    state = dialog->property("settingsState").value<ProjectSettingsDialogState*>();
    state->start();
    // The dialog is opened only after start(). The wait then covers both the load and the
    // appearance of the save button.
    QMetaObject::invokeMethod(dialog, "open");
    return ready(*state) && QTest::qWaitFor([&] { return find(QStringLiteral("saveSettings")) != nullptr; }, 5000);
  }
  // Recursive search by objectName below the window's content item; nullptr if nothing matches.
  QQuickItem* find(const QString& name) { return findItem(window.contentItem(), name, true); }
  // A press where a person would aim, once the dialog has settled.
  bool click(const QString& name) {
    QQuickItem* target = find(name);
    // Waiting for polish makes the geometry final, so the centre point lands on the button and not
    // on an old position.
    if (!target || !QQuickTest::qWaitForPolish(&window)) return false;
    // The move before the press mirrors a real pointer reaching the button.
    QTest::mouseMove(&window, centreOf(target));
    QTest::mouseClick(&window, Qt::LeftButton, Qt::NoModifier, centreOf(target));
    return true;
  }
};

}  // namespace

class ProjectSettingsTest : public QObject {
  Q_OBJECT
 private:
  // Shared by the slots that need no learned note. Request counts on it therefore accumulate
  // across those slots.
  ServerFixture m_server;
  MemoryStore m_store;
  std::unique_ptr<ChatState> m_chat;

  // A fresh state bound to the chat and already started. Callers wait with ready() before they
  // assert.
  std::unique_ptr<ProjectSettingsDialogState> opened(ChatState& chat) {
    auto dialog = std::make_unique<ProjectSettingsDialogState>();
    dialog->setChat(&chat);
    dialog->start();
    return dialog;
  }

 private slots:
  void initTestCase() {
    QVERIFY2(m_server.start(), m_server.log().constData());
    m_chat = testModeState(m_server, m_store);
    QVERIFY(signIn(*m_chat, false));
  }

  // Only whole numbers from 1 to 500 count, after the surrounding spaces are trimmed. For example
  // " 500 " gives 500, while "501", "2.5" and "ten" are refused.
  void dailyLimits_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("limit");
    QTest::newRow("zero") << "0" << 0;
    QTest::newRow("above") << "501" << 0;
    QTest::newRow("empty") << "" << 0;
    QTest::newRow("a word") << "ten" << 0;
    QTest::newRow("a fraction") << "2.5" << 0;
    QTest::newRow("spaces around") << " 500 " << 500;
    QTest::newRow("one") << "1" << 1;
  }
  void dailyLimits() {
    QFETCH(QString, typed);
    QFETCH(int, limit);
    // A refused entry is nullopt, which value_or folds to 0. The "zero" row shows that 0 is itself
    // refused, so a 0 in any row can only mean rejection.
    QCOMPARE(ProjectSettingsDialogState::dailyLimit(typed).value_or(0), limit);
  }

  // Everything typed is saved in the body's order and form; the key goes
  // out trimmed, is cleared after the save, and is later forgotten.
  void savesSettingsAndKey() {
    auto dialog = opened(*m_chat);
    QVERIFY(ready(*dialog));
    QVERIFY(dialog->loaded());
    // The shared server starts with no key stored, which is what the label asserted next depends
    // on.
    QVERIFY(!dialog->configured());
    QCOMPARE(dialog->keyLabel(), QStringLiteral("OpenAI API key"));
    QVERIFY(!dialog->limit().isEmpty());

    // A refused limit sends nothing.
    const int puts = m_server.served(QStringLiteral("PUT /api/projects/settings"));
    dialog->setLimit(QStringLiteral("501"));
    dialog->save();
    // The limit is refused on the client, before any request goes out. saving() stays false.
    QCOMPARE(dialog->error(), QStringLiteral("Choose a daily analysis limit from 1 to 500."));
    QVERIFY(!dialog->saving());
    QCOMPARE(m_server.served(QStringLiteral("PUT /api/projects/settings")), puts);

    // Every value is typed with spaces around it, to show what the body trims.
    dialog->setLimit(QStringLiteral(" 42 "));
    dialog->setModel(QStringLiteral("  small-model  "));
    dialog->setEnabled(false);
    dialog->setContext(QStringLiteral("equipment"), QStringLiteral(" Two cargo bikes "));
    // ideas is set, general is set, then ideas is cleared and set again. Both end up excluded,
    // ideas only once, and the array holds exactly general then ideas.
    dialog->setExcluded(QStringLiteral("ideas"), true);
    dialog->setExcluded(QStringLiteral("general"), true);
    dialog->setExcluded(QStringLiteral("ideas"), false);
    dialog->setExcluded(QStringLiteral("ideas"), true);
    dialog->setKey(QStringLiteral("  sk-typed-key  "));
    const QJsonObject body = *dialog->body();
    QCOMPARE(body.value(QStringLiteral("apiKey")).toString(), QStringLiteral("sk-typed-key"));
    QCOMPARE(body.value(QStringLiteral("forgetKey")), QJsonValue(false));
    QCOMPARE(body.value(QStringLiteral("excludedChannels")).toArray(),
             (QJsonArray{QStringLiteral("general"), QStringLiteral("ideas")}));
    // The context carries five keys, although only equipment was set here.
    QCOMPARE(body.value(QStringLiteral("context")).toObject().keys().size(), 5);

    QSignalSpy saved(dialog.get(), &ProjectSettingsDialogState::saved);
    dialog->save();
    // save() marks saving at once and clears the earlier limit error before the reply arrives.
    QVERIFY(dialog->saving());
    QCOMPARE(dialog->error(), QString());
    QVERIFY(saved.wait(10000));
    // After a successful save the typed key is cleared from the field.
    QCOMPARE(dialog->key(), QString());

    const QJsonObject stored = get(*m_chat, QStringLiteral("/api/projects/settings"));
    QCOMPARE(stored.value(QStringLiteral("model")).toString(), QStringLiteral("small-model"));
    QCOMPARE(stored.value(QStringLiteral("dailyLimit")).toInt(), 42);
    QCOMPARE(stored.value(QStringLiteral("enabled")), QJsonValue(false));
    QCOMPARE(stored.value(QStringLiteral("excludedChannels")).toArray(),
             (QJsonArray{QStringLiteral("general"), QStringLiteral("ideas")}));
    QCOMPARE(stored.value(QStringLiteral("context")).toObject().value(QStringLiteral("equipment")).toString(),
             QStringLiteral("Two cargo bikes"));
    // configured turns true because a key was stored with this save.
    QCOMPARE(stored.value(QStringLiteral("configured")), QJsonValue(true));

    // Reopened: initialised afresh, the key field empty; a blank key keeps
    // the stored one, and the box forgets it.
    auto again = opened(*m_chat);
    QVERIFY(ready(*again));
    QCOMPARE(again->model(), QStringLiteral("small-model"));
    // The limit comes back as text, the form it has in the field.
    QCOMPARE(again->limit(), QStringLiteral("42"));
    QVERIFY(!again->enabled());
    QCOMPARE(again->excluded(), (QStringList{QStringLiteral("general"), QStringLiteral("ideas")}));
    QCOMPARE(again->key(), QString());
    // The label changes once a key is stored, because typing a key would now replace it.
    QCOMPARE(again->keyLabel(), QStringLiteral("Replace API key (optional)"));
    // Opened before the forget-key save below, so this state's loaded revision becomes outdated.
    auto stale = opened(*m_chat);
    QVERIFY(ready(*stale));
    // A key of spaces only is left out of the body entirely, which keeps the stored key.
    again->setKey(QStringLiteral("   "));
    QVERIFY(!again->body()->contains(QStringLiteral("apiKey")));
    // Forgetting the key removes it, so the server reports configured false afterwards.
    again->setForgetKey(true);
    QSignalSpy savedAgain(again.get(), &ProjectSettingsDialogState::saved);
    again->save();
    QVERIFY(savedAgain.wait(10000));
    QCOMPARE(get(*m_chat, QStringLiteral("/api/projects/settings")).value(QStringLiteral("configured")),
             QJsonValue(false));

    // A stale save shows the server's sentence and keeps what was typed.
    stale->setModel(QStringLiteral("other-model"));
    stale->setKey(QStringLiteral("sk-kept"));
    // The server refuses this save because the settings changed after stale loaded them. ready()
    // returns on the resulting error.
    stale->save();
    QVERIFY(ready(*stale));
    QVERIFY(!stale->error().isEmpty());
    QCOMPARE(stale->model(), QStringLiteral("other-model"));
    QCOMPARE(stale->key(), QStringLiteral("sk-kept"));
    // The typed fields and key survive the refusal, and saving stays possible for a retry.
    QVERIFY(stale->canSave());
  }

  // A note learned by the analysis: corrected (which confirms it), its
  // history undone without touching what is being typed, then dismissed.
  void correctsUndoesAndDismissesBusinessNotes() {
    LearnedNote learned;
    QVERIFY(learned.start());
    ChatState* chat = learned.chat.get();

    auto dialog = opened(*chat);
    QVERIFY(ready(*dialog));
    // On this server the key comes from the environment. The body therefore neither sends a key
    // nor asks to forget one.
    QVERIFY(dialog->keyFromEnvironment());
    QVERIFY(!dialog->body()->contains(QStringLiteral("apiKey")));
    QCOMPARE(dialog->body()->value(QStringLiteral("forgetKey")), QJsonValue(false));
    // The learned note has pending status, so anyPending is true before any action.
    QVERIFY(dialog->anyPending());
    QCOMPARE(dialog->facts().size(), 1);
    // Each entry is a display map. The raw server object sits under "fact", and it is what
    // factAction and the id lookup below use.
    const QVariantMap fact = dialog->facts().at(0).toMap();
    QCOMPARE(fact.value(QStringLiteral("question")).toString(), QStringLiteral("Is that by bike?"));
    QCOMPARE(fact.value(QStringLiteral("sources")).toList().size(), 1);

    // The padded text is stored trimmed. The correction also moves the note from pending to
    // active.
    dialog->factAction(QJsonObject::fromVariantMap(fact.value(QStringLiteral("fact")).toMap()), QStringLiteral("edit"),
                       QStringLiteral("  Deliveries by bike reach 10 km "));
    QVERIFY(ready(*dialog));
    QCOMPARE(dialog->error(), QString());
    const QJsonObject corrected = get(*chat, QStringLiteral("/api/projects/settings"))
                                      .value(QStringLiteral("learnedFacts"))
                                      .toArray()
                                      .at(0)
                                      .toObject();
    QCOMPARE(corrected.value(QStringLiteral("text")).toString(), QStringLiteral("Deliveries by bike reach 10 km"));
    QCOMPARE(corrected.value(QStringLiteral("status")).toString(), QStringLiteral("active"));
    QVERIFY(!dialog->anyPending());
    QCOMPARE(dialog->facts().at(0).toMap().value(QStringLiteral("text")).toString(),
             QStringLiteral("Deliveries by bike reach 10 km"));

    // What is being typed survives the reload that follows an undo.
    dialog->setModel(QStringLiteral("half-typ"));
    dialog->setContext(QStringLiteral("business"), QStringLiteral("We repair bi"));
    // history.at(0) is the correction just made. The raw entry under "entry" is what undo() sends.
    const QVariantList history = dialog->history();
    QVERIFY(!history.isEmpty());
    QVERIFY(history.at(0).toMap().value(QStringLiteral("canUndo")).toBool());
    dialog->undo(QJsonObject::fromVariantMap(history.at(0).toMap().value(QStringLiteral("entry")).toMap()));
    QVERIFY(ready(*dialog));
    QCOMPARE(dialog->error(), QString());
    // Undoing the correction restores the note's original text.
    QCOMPARE(dialog->facts().at(0).toMap().value(QStringLiteral("text")).toString(),
             QStringLiteral("Deliveries reach 10 km"));
    QCOMPARE(dialog->model(), QStringLiteral("half-typ"));
    QCOMPARE(dialog->context().value(QStringLiteral("business")).toString(), QStringLiteral("We repair bi"));

    // The dialog itself, with the learned note and its history open.
    DialogWindow shown;
    // The window binds to the same chat, so it shows the note as it is after the undo.
    QVERIFY2(shown.open(chat), qPrintable(shown.error));
    ProjectSettingsDialogState* state = shown.state;
    const auto find = [&](const QString& name) { return shown.find(name); };
    // With the key from the environment, the dialog shows keyFromServer and offers neither a key
    // field nor forgetting.
    QVERIFY(QTest::qWaitFor([&] { return find(QStringLiteral("keyFromServer")) != nullptr; }, 3000));
    QVERIFY(!find(QStringLiteral("keyField")));
    QVERIFY(!find(QStringLiteral("forgetKey")));
    // Each note's card is named "fact-" plus the note's id.
    QVERIFY(find(QStringLiteral("fact-") + fact.value(QStringLiteral("id")).toString()));
    QVERIFY(find(QStringLiteral("confirmFact")));
    QVERIFY(saveScreenshot(&shown.window, QStringLiteral("projects_settings_dialog"), 400));

    // "Correct" opens the note with the cursor after its text, and Ctrl+Enter saves.
    QVERIFY(shown.click(QStringLiteral("correctFact")));
    QVERIFY(QTest::qWaitFor(
        [&] {
          QQuickItem* field = find(QStringLiteral("businessNoteField"));
          return field && field->hasActiveFocus();
        },
        5000));
    // The typed words land after the existing text, which shows where the cursor started.
    typeText(&shown.window, QStringLiteral(" by bike"));
    QCOMPARE(find(QStringLiteral("businessNoteField"))->property("text").toString(),
             QStringLiteral("Deliveries reach 10 km by bike"));
    QVERIFY(saveScreenshot(&shown.window, QStringLiteral("projects_business_note_editor")));
    // Ctrl+Return in the focused field saves. The state's facts then carry the appended text once
    // saving ends.
    QTest::keyClick(&shown.window, Qt::Key_Return, Qt::ControlModifier);
    QVERIFY(QTest::qWaitFor(
        [&] {
          return !state->saving() && !state->facts().isEmpty() &&
                 state->facts().at(0).toMap().value(QStringLiteral("text")) ==
                     QStringLiteral("Deliveries reach 10 km by bike");
        },
        5000));
    // The editor closes after a successful save.
    QVERIFY(QTest::qWaitFor([&] { return find(QStringLiteral("businessNoteField")) == nullptr; }, 5000));

    // A dismissed note drops out of the state's facts. The server still keeps it, with status
    // dismissed.
    QVERIFY(shown.click(QStringLiteral("dismissFact")));
    QVERIFY(QTest::qWaitFor([&] { return state->facts().isEmpty() && !state->saving(); }, 5000));
    QCOMPARE(get(*chat, QStringLiteral("/api/projects/settings"))
                 .value(QStringLiteral("learnedFacts"))
                 .toArray()
                 .at(0)
                 .toObject()
                 .value(QStringLiteral("status"))
                 .toString(),
             QStringLiteral("dismissed"));
    // With the only note dismissed, no confirm button remains.
    QVERIFY(!find(QStringLiteral("confirmFact")));
  }

  // What the partner changed meanwhile is not undone by a save from fields
  // loaded before it, even after the dialog reloaded its learned notes.
  void partnersChangeStandsAfterAReload() {
    LearnedNote learned;
    QVERIFY(learned.start());
    ChatState* chat = learned.chat.get();
    auto dialog = opened(*chat);
    QVERIFY(ready(*dialog));
    QVERIFY(dialog->enabled());
    QVERIFY(dialog->excluded().isEmpty());

    // The partner pauses the analysis and keeps "general" out of it.
    const QJsonObject current = get(*chat, QStringLiteral("/api/projects/settings"));
    const QJsonObject partners{{QStringLiteral("revision"), current.value(QStringLiteral("revision"))},
                               {QStringLiteral("enabled"), false},
                               {QStringLiteral("model"), current.value(QStringLiteral("model"))},
                               {QStringLiteral("dailyLimit"), current.value(QStringLiteral("dailyLimit"))},
                               {QStringLiteral("excludedChannels"), QJsonArray{QStringLiteral("general")}},
                               {QStringLiteral("context"), QJsonObject()},
                               {QStringLiteral("forgetKey"), false}};
    QVERIFY(run(chat->api()->request(QStringLiteral("/api/projects/settings"), QStringLiteral("PUT"), partners)).value);

    // A business note confirmed here reloads the settings without touching the fields.
    const QJsonObject fact =
        QJsonObject::fromVariantMap(dialog->facts().at(0).toMap().value(QStringLiteral("fact")).toMap());
    // Confirming the note reloads the learned notes. The enabled check right after shows the
    // loaded fields were left alone.
    dialog->factAction(fact, QStringLiteral("confirm"));
    QVERIFY(ready(*dialog));
    QCOMPARE(dialog->error(), QString());
    QVERIFY(dialog->enabled());

    dialog->setModel(QStringLiteral("mine"));
    QSignalSpy saved(dialog.get(), &ProjectSettingsDialogState::saved);
    dialog->save();
    // Ends on either outcome, so a save that wrongly succeeds is also caught, by the count check.
    QVERIFY(QTest::qWaitFor([&] { return !dialog->saving() || saved.count() > 0; }, 10000));
    // The save is refused because its fields were loaded before the partner's change. The typed
    // model stays, and the server keeps the partner's values.
    QCOMPARE(saved.count(), 0);
    QCOMPARE(dialog->error(), QStringLiteral("This changed meanwhile. Reload and try again."));
    QCOMPARE(dialog->model(), QStringLiteral("mine"));
    const QJsonObject stored = get(*chat, QStringLiteral("/api/projects/settings"));
    QCOMPARE(stored.value(QStringLiteral("enabled")), QJsonValue(false));
    QCOMPARE(stored.value(QStringLiteral("excludedChannels")).toArray(), QJsonArray{QStringLiteral("general")});
  }

  // Typed into the real dialog, the business notes keep the keyboard from
  // key to key; Ctrl+Enter saves what was typed.
  void businessNotesAreTypedAndSavedFromTheKeyboard() {
    DialogWindow shown;
    QVERIFY2(shown.open(m_chat.get()), qPrintable(shown.error));
    // The business context fields appear only after their section is pressed open.
    QVERIFY(shown.click(QStringLiteral("businessSection")));
    QVERIFY(QTest::qWaitFor([&] { return shown.find(QStringLiteral("context-business")) != nullptr; }, 5000));
    QVERIFY(shown.click(QStringLiteral("context-business")));
    // The field must hold focus before typing, or typeText would send the keys elsewhere.
    QVERIFY(QTest::qWaitFor([&] { return shown.find(QStringLiteral("context-business"))->hasActiveFocus(); }, 5000));
    typeText(&shown.window, QStringLiteral("We fix bikes"));
    // Each key reaches the state's context, and the field keeps focus from key to key.
    QCOMPARE(shown.state->context().value(QStringLiteral("business")).toString(), QStringLiteral("We fix bikes"));
    QQuickItem* field = shown.find(QStringLiteral("context-business"));
    QCOMPARE(field->property("text").toString(), QStringLiteral("We fix bikes"));
    QVERIFY(field->hasActiveFocus());
    QVERIFY(saveScreenshot(&shown.window, QStringLiteral("projects_settings_business_typed")));

    QSignalSpy saved(shown.state, &ProjectSettingsDialogState::saved);
    // Ctrl+Return saves the typed context. The server then stores it under business.
    QTest::keyClick(&shown.window, Qt::Key_Return, Qt::ControlModifier);
    QVERIFY(saved.wait(10000));
    QCOMPARE(get(*m_chat, QStringLiteral("/api/projects/settings"))
                 .value(QStringLiteral("context"))
                 .toObject()
                 .value(QStringLiteral("business"))
                 .toString(),
             QStringLiteral("We fix bikes"));
  }
};

// Creates the application and runs the private slots in declaration order.
QTEST_MAIN(ProjectSettingsTest)
#include "tst_project_settings.moc"
