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

Q_IMPORT_QML_PLUGIN(Hollowmere_WorkspacePlugin)
Q_IMPORT_QML_PLUGIN(Hollowmere_ProjectsPlugin)

using namespace hollowmere;
using namespace hollowmere::test;

namespace {
bool ready(const ProjectSettingsDialogState& dialog) {
  return QTest::qWaitFor([&] { return (dialog.loaded() || !dialog.error().isEmpty()) && !dialog.saving(); }, 10000);
}

QJsonObject get(ChatState& chat, const QString& path) {
  const auto answer = run(chat.api()->request(path));
  return answer.value ? answer.value->toObject() : QJsonObject();
}

}  // namespace

class ProjectSettingsTest : public QObject {
  Q_OBJECT
 private:
  ServerFixture m_server;
  MemoryStore m_store;
  std::unique_ptr<ChatState> m_chat;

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
    QCOMPARE(ProjectSettingsDialogState::dailyLimit(typed).value_or(0), limit);
  }

  // Everything typed is saved in the body's order and form; the key goes
  // out trimmed, is cleared after the save, and is later forgotten.
  void savesSettingsAndKey() {
    auto dialog = opened(*m_chat);
    QVERIFY(ready(*dialog));
    QVERIFY(dialog->loaded());
    QVERIFY(!dialog->configured());
    QCOMPARE(dialog->keyLabel(), QStringLiteral("OpenAI API key"));
    QVERIFY(!dialog->limit().isEmpty());

    // A refused limit sends nothing.
    const int puts = m_server.served(QStringLiteral("PUT /api/projects/settings"));
    dialog->setLimit(QStringLiteral("501"));
    dialog->save();
    QCOMPARE(dialog->error(), QStringLiteral("Choose a daily analysis limit from 1 to 500."));
    QVERIFY(!dialog->saving());
    QCOMPARE(m_server.served(QStringLiteral("PUT /api/projects/settings")), puts);

    dialog->setLimit(QStringLiteral(" 42 "));
    dialog->setModel(QStringLiteral("  small-model  "));
    dialog->setEnabled(false);
    dialog->setContext(QStringLiteral("equipment"), QStringLiteral(" Two cargo bikes "));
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
    QCOMPARE(body.value(QStringLiteral("context")).toObject().keys().size(), 5);

    QSignalSpy saved(dialog.get(), &ProjectSettingsDialogState::saved);
    dialog->save();
    QVERIFY(dialog->saving());
    QCOMPARE(dialog->error(), QString());
    QVERIFY(saved.wait(10000));
    QCOMPARE(dialog->key(), QString());

    const QJsonObject stored = get(*m_chat, QStringLiteral("/api/projects/settings"));
    QCOMPARE(stored.value(QStringLiteral("model")).toString(), QStringLiteral("small-model"));
    QCOMPARE(stored.value(QStringLiteral("dailyLimit")).toInt(), 42);
    QCOMPARE(stored.value(QStringLiteral("enabled")), QJsonValue(false));
    QCOMPARE(stored.value(QStringLiteral("excludedChannels")).toArray(),
             (QJsonArray{QStringLiteral("general"), QStringLiteral("ideas")}));
    QCOMPARE(stored.value(QStringLiteral("context")).toObject().value(QStringLiteral("equipment")).toString(),
             QStringLiteral("Two cargo bikes"));
    QCOMPARE(stored.value(QStringLiteral("configured")), QJsonValue(true));

    // Reopened: initialised afresh, the key field empty; a blank key keeps
    // the stored one, and the box forgets it.
    auto again = opened(*m_chat);
    QVERIFY(ready(*again));
    QCOMPARE(again->model(), QStringLiteral("small-model"));
    QCOMPARE(again->limit(), QStringLiteral("42"));
    QVERIFY(!again->enabled());
    QCOMPARE(again->excluded(), (QStringList{QStringLiteral("general"), QStringLiteral("ideas")}));
    QCOMPARE(again->key(), QString());
    QCOMPARE(again->keyLabel(), QStringLiteral("Replace API key (optional)"));
    auto stale = opened(*m_chat);
    QVERIFY(ready(*stale));
    again->setKey(QStringLiteral("   "));
    QVERIFY(!again->body()->contains(QStringLiteral("apiKey")));
    again->setForgetKey(true);
    QSignalSpy savedAgain(again.get(), &ProjectSettingsDialogState::saved);
    again->save();
    QVERIFY(savedAgain.wait(10000));
    QCOMPARE(get(*m_chat, QStringLiteral("/api/projects/settings")).value(QStringLiteral("configured")),
             QJsonValue(false));

    // A stale save shows the server's sentence and keeps what was typed.
    stale->setModel(QStringLiteral("other-model"));
    stale->setKey(QStringLiteral("sk-kept"));
    stale->save();
    QVERIFY(ready(*stale));
    QVERIFY(!stale->error().isEmpty());
    QCOMPARE(stale->model(), QStringLiteral("other-model"));
    QCOMPARE(stale->key(), QStringLiteral("sk-kept"));
    QVERIFY(stale->canSave());
  }

  // A note learned by the analysis: corrected (which confirms it), its
  // history undone without touching what is being typed, then dismissed.
  void correctsUndoesAndDismissesBusinessNotes() {
    ScriptedServer model;
    ServerFixture server;
    pointAnalysisAt(server, model.address());
    QVERIFY(server.start());
    MemoryStore store;
    auto chat = testModeState(server, store);
    QVERIFY(signIn(*chat, false));

    const auto said = run(chat->api()->request(
        QStringLiteral("/api/channels/general/messages"), QStringLiteral("POST"),
        QJsonObject{{QStringLiteral("body"), QStringLiteral("We deliver within ten kilometres")},
                    {QStringLiteral("clientId"), QUuid::createUuid().toString(QUuid::WithoutBraces)}}));
    QVERIFY(said.value);
    const QJsonArray sources{said.value->toObject().value(QStringLiteral("id")).toString()};
    model.answerJson(
        200, completion(QJsonArray{analysisOp(QStringLiteral("add_business_note"),
                                              {{QStringLiteral("category"), QStringLiteral("Delivery")},
                                               {QStringLiteral("text"), QStringLiteral("Deliveries reach 10 km")},
                                               {QStringLiteral("status"), QStringLiteral("pending")},
                                               {QStringLiteral("question"), QStringLiteral("Is that by bike?")},
                                               {QStringLiteral("sources"), sources}})}));
    QVERIFY(!run(chat->api()->request(QStringLiteral("/api/projects/sync"), QStringLiteral("POST"))).error);
    QVERIFY(QTest::qWaitFor(
        [&] {
          return !get(*chat, QStringLiteral("/api/projects/settings"))
                      .value(QStringLiteral("learnedFacts"))
                      .toArray()
                      .isEmpty();
        },
        15000));

    auto dialog = opened(*chat);
    QVERIFY(ready(*dialog));
    QVERIFY(dialog->keyFromEnvironment());
    QVERIFY(!dialog->body()->contains(QStringLiteral("apiKey")));
    QCOMPARE(dialog->body()->value(QStringLiteral("forgetKey")), QJsonValue(false));
    QVERIFY(dialog->anyPending());
    QCOMPARE(dialog->facts().size(), 1);
    const QVariantMap fact = dialog->facts().at(0).toMap();
    QCOMPARE(fact.value(QStringLiteral("question")).toString(), QStringLiteral("Is that by bike?"));
    QCOMPARE(fact.value(QStringLiteral("sources")).toList().size(), 1);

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
    const QVariantList history = dialog->history();
    QVERIFY(!history.isEmpty());
    QVERIFY(history.at(0).toMap().value(QStringLiteral("canUndo")).toBool());
    dialog->undo(QJsonObject::fromVariantMap(history.at(0).toMap().value(QStringLiteral("entry")).toMap()));
    QVERIFY(ready(*dialog));
    QCOMPARE(dialog->error(), QString());
    QCOMPARE(dialog->facts().at(0).toMap().value(QStringLiteral("text")).toString(),
             QStringLiteral("Deliveries reach 10 km"));
    QCOMPARE(dialog->model(), QStringLiteral("half-typ"));
    QCOMPARE(dialog->contextFields().at(0).toMap().value(QStringLiteral("text")).toString(),
             QStringLiteral("We repair bi"));

    // The dialog itself, with the learned note and its history open.
    QQmlEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/"));
    QQuickWindow window;
    window.resize(900, 1000);
    window.setColor(QColor(0xF8, 0xF9, 0xF6));
    QQmlComponent component(&engine);
    component.setData(
        "import QtQuick\nimport Hollowmere.Projects\nItem { property alias dialog: d; ProjectSettingsDialog { id: d } "
        "}",
        QUrl());
    QVERIFY(QTest::qWaitFor([&] { return !component.isLoading(); }, 5000));
    QVERIFY2(component.isReady(), qPrintable(component.errorString()));
    std::unique_ptr<QObject> root(component.createWithInitialProperties({}));
    QVERIFY2(root, qPrintable(component.errorString()));
    auto* item = qobject_cast<QQuickItem*>(root.get());
    item->setParentItem(window.contentItem());
    item->setSize(window.size());
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QObject* shown = root->property("dialog").value<QObject*>();
    shown->setProperty("chat", QVariant::fromValue(chat.get()));
    auto* state = shown->property("settingsState").value<ProjectSettingsDialogState*>();
    state->start();
    QMetaObject::invokeMethod(shown, "open");
    QVERIFY(ready(*state));
    const auto find = [&](const QString& name) { return findItem(window.contentItem(), name, true); };
    QVERIFY(QTest::qWaitFor([&] { return find(QStringLiteral("keyFromServer")) != nullptr; }, 3000));
    QVERIFY(!find(QStringLiteral("keyField")));
    QVERIFY(!find(QStringLiteral("forgetKey")));
    QVERIFY(find(QStringLiteral("fact-") + fact.value(QStringLiteral("id")).toString()));
    QVERIFY(find(QStringLiteral("confirmFact")));
    QVERIFY(saveScreenshot(&window, QStringLiteral("projects_settings_dialog"), 400));
    QTest::mouseClick(&window, Qt::LeftButton, Qt::NoModifier, centreOf(find(QStringLiteral("dismissFact"))));
    QVERIFY(QTest::qWaitFor([&] { return state->facts().isEmpty() && !state->saving(); }, 5000));
    QCOMPARE(get(*chat, QStringLiteral("/api/projects/settings"))
                 .value(QStringLiteral("learnedFacts"))
                 .toArray()
                 .at(0)
                 .toObject()
                 .value(QStringLiteral("status"))
                 .toString(),
             QStringLiteral("dismissed"));
    QVERIFY(!find(QStringLiteral("confirmFact")));
  }
};

QTEST_MAIN(ProjectSettingsTest)
#include "tst_project_settings.moc"
