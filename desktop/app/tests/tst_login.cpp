// The root view and the sign-in screen: the sign-in rules on their own, then
// the whole window loaded offscreen with the software renderer and driven with
// real input against the real server. Screenshots go to HOLLOWMERE_SCREENSHOTS.

#include "test_support.h"
#include "tls_support.h"
#include "window_support.h"

#include "app_state.h"
#include "login_screen.h"
#include "platform_services.h"

#include "hollowmere/media/media.h"
#include "hollowmere/media/player.h"

#include <QDir>
#include <QImage>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include <cstdio>

Q_IMPORT_QML_PLUGIN(Hollowmere_AppPlugin)
Q_IMPORT_QML_PLUGIN(Hollowmere_WorkspacePlugin)
Q_IMPORT_QML_PLUGIN(Hollowmere_ProjectsPlugin)
Q_IMPORT_QML_PLUGIN(Hollowmere_CallsPlugin)

using namespace hollowmere;
using namespace hollowmere::test;

namespace {

const QString badLogin = QStringLiteral("The e-mail address or password is not correct.");
const QString badCode =
    QStringLiteral("The setup or invitation code is not valid. Check it, or ask your partner for a new invitation.");

ChatStateOptions withStore(MemoryStore& store) {
  ChatStateOptions options;
  options.storage = &store;
  options.testMode = false;
  return options;
}

// TextInput.Normal and TextInput.Password.
constexpr int normalEcho = 0;
constexpr int passwordEcho = 2;

QString storedSession(const QString& server) {
  return QStringLiteral("{\"server\":\"%1\",\"token\":\"stale\"}").arg(server);
}

QString setupCodeOf(const ServerFixture& server) {
  static const QRegularExpression setupLine(QStringLiteral("Setup code[^:]*: (\\S+)"));
  return setupLine.match(QString::fromLocal8Bit(server.log())).captured(1);
}

// A short WebM clip made by ffmpeg, as a replay would be.
QString makeClip(const QTemporaryDir& folder) {
  const QString path = folder.filePath(QStringLiteral("clip.webm"));
  QProcess ffmpeg;
  ffmpeg.start(QStringLiteral("ffmpeg"),
               {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"),
                QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                QStringLiteral("testsrc=size=160x120:rate=15"), QStringLiteral("-t"), QStringLiteral("2"),
                QStringLiteral("-c:v"), QStringLiteral("libvpx"), path});
  return ffmpeg.waitForFinished(60000) && ffmpeg.exitCode() == 0 ? path : QString();
}

// Plays an address with the session's headers, as the replay dialog does,
// until a picture arrives or the player reports an error. True for a picture.
bool playsOverTheSession(ChatApi& api, const QString& path) {
  int frames = 0;
  std::vector<std::string> errors;
  media::Executor executor = [](std::function<void()> task) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(task), Qt::QueuedConnection);
  };
  media::Player::Callbacks callbacks;
  callbacks.onFrame = [&](const media::VideoFrame&) { ++frames; };
  callbacks.onError = [&](const std::string& error) { errors.push_back(error); };
  media::Player player(executor, callbacks);
  std::map<std::string, std::string> headers;
  const auto apiHeaders = api.headers();
  for (auto it = apiHeaders.cbegin(); it != apiHeaders.cend(); ++it)
    headers.emplace(it.key().toStdString(), it.value().toStdString());
  player.open((api.server() + path).toStdString(), headers);
  (void)QTest::qWaitFor([&] { return frames > 0 || !errors.empty(); }, 30000);
  player.close();
  return frames > 0;
}

}  // namespace

class LoginTest : public QObject {
  Q_OBJECT
 private:
  QTemporaryDir m_home;
  ServerFixture m_server;
  QQmlEngine* m_engine = nullptr;
  MemoryStore m_store;
  std::unique_ptr<HollowmereAppState> m_app;
  std::unique_ptr<QQuickWindow> m_window;

  // The window as the entry point makes it, with the test's store.
  bool launch(MemoryStore& store, QSize size = QSize(1200, 800)) {
    m_app = std::make_unique<HollowmereAppState>(withStore(store));
    QQmlComponent component(m_engine);
    component.setData("import Hollowmere.App\nHollowmereApp {}", QUrl());
    QObject* made = component.createWithInitialProperties({{QStringLiteral("app"), QVariant::fromValue(m_app.get())}});
    if (!made) {
      qWarning() << component.errorString();
      return false;
    }
    m_window.reset(qobject_cast<QQuickWindow*>(made));
    m_window->resize(size);
    m_window->show();
    return QTest::qWaitForWindowExposed(m_window.get());
  }

  void close() {
    if (m_app) m_app->end();
    m_window.reset();
    m_app.reset();
    // Aborted requests finish on the next turns of the loop.
    QTest::qWait(50);
  }

  void shoot(const QString& name) { QVERIFY(saveScreenshot(m_window.get(), name)); }

  // A shown item by its objectName.
  QQuickItem* shown(const QString& name) const { return findItem(m_window->contentItem(), name, true); }
  bool waitShown(const QString& name, int ms = 10000) const {
    return QTest::qWaitFor([&] { return shown(name) != nullptr; }, ms);
  }
  QString textOf(const QString& name) const {
    QQuickItem* item = shown(name);
    return item ? item->property("text").toString() : QString();
  }
  LoginScreenState* login() const {
    QQuickItem* screen = shown(QStringLiteral("loginScreen"));
    return screen ? screen->property("loginState").value<LoginScreenState*>() : nullptr;
  }

  // Items that just appeared are placed by the next polish and frame.
  void settle() {
    QSignalSpy frame(m_window.get(), &QQuickWindow::frameSwapped);
    m_window->update();
    frame.wait(1000);
  }
  void click(const QString& name) {
    settle();
    QQuickItem* item = shown(name);
    QVERIFY2(item, qPrintable(name));
    QTest::mouseClick(m_window.get(), Qt::LeftButton, Qt::NoModifier, centreOf(item));
  }
  // Replaces a field's text by typing, as a person would.
  void fill(const QString& field, const QString& text) {
    click(field);
    QVERIFY(QTest::qWaitFor([&] { return shown(field)->hasActiveFocus(); }, 2000));
    QTest::keyClick(m_window.get(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(m_window.get(), Qt::Key_Backspace);
    typeText(m_window.get(), text);
    QCOMPARE(shown(field)->property("text").toString(), text);
  }
  // A server without an account offers a new setup code at every start.
  QString setupCode() const {
    static const QRegularExpression setupLine(QStringLiteral("Setup code[^:]*: (\\S+)"));
    QString code;
    for (auto it = setupLine.globalMatch(QString::fromLocal8Bit(m_server.log())); it.hasNext();)
      code = it.next().captured(1);
    return code;
  }
  int requestsTo(const QString& route) const {
    return int(QString::fromLocal8Bit(m_server.log()).count(QStringLiteral("POST ") + route + QStringLiteral(" ")));
  }

 private slots:
  void initTestCase() {
    // The start's platform services, as the entry point registers them; the
    // data folder they make goes to a temporary place.
    QVERIFY(m_home.isValid());
    qputenv("XDG_DATA_HOME", m_home.filePath(QStringLiteral("data")).toUtf8());
    registerPlatformServices(platformServices(), nullptr);
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    QVERIFY2(m_server.start(), m_server.log().constData());
    QVERIFY2(!setupCode().isEmpty(), m_server.log().constData());
    m_engine = new QQmlEngine(this);
    m_engine->addImportPath(QStringLiteral("qrc:/"));
  }

  void cleanupTestCase() { close(); }

  // The rules of the form, without a window.

  void wideNeedsRoomOnBothAxes_data() {
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("wide");
    QTest::addColumn<double>("formWidth");
    QTest::newRow("just over both") << QSize(851, 651) << true << 425.5 - 96;
    QTest::newRow("850 wide") << QSize(850, 651) << false << 410.0;
    QTest::newRow("650 high") << QSize(851, 650) << false << 410.0;
    QTest::newRow("desktop") << QSize(1200, 800) << true << 410.0;
    QTest::newRow("small window") << QSize(400, 800) << false << 352.0;
  }
  void wideNeedsRoomOnBothAxes() {
    QFETCH(QSize, size);
    QFETCH(bool, wide);
    QFETCH(double, formWidth);
    LoginScreenState state;
    state.setWidth(size.width());
    state.setHeight(size.height());
    QCOMPARE(state.wide(), wide);
    QCOMPARE(state.margin(), wide ? 48.0 : 24.0);
    QCOMPARE(state.formWidth(), formWidth);
  }

  void validation_data() {
    const QString required = texts::signIn::required;
    const QString tooShort = texts::signIn::passwordTooShort;
    QTest::addColumn<bool>("create");
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("code");
    // Expected messages: server, password, name, code.
    QTest::addColumn<QStringList>("errors");
    const QString eleven = QStringLiteral("abcdefghijk");
    const QString twelve = QStringLiteral("abcdefghijkl");
    QTest::newRow("sign in, 11") << false << "s" << eleven << ""
                                 << "" << QStringList{"", tooShort, "", ""};
    QTest::newRow("sign in, 12") << false << "s" << twelve << ""
                                 << "" << QStringList{"", "", "", ""};
    QTest::newRow("create, 11") << true << "s" << eleven << "Ann"
                                << "c" << QStringList{"", tooShort, "", ""};
    QTest::newRow("create, 12") << true << "s" << twelve << "Ann"
                                << "c" << QStringList{"", "", "", ""};
    // Counted in characters: 22 bytes, or 22 UTF-16 units, are still 11.
    QTest::newRow("11 accented") << false << "s" << QString(11, QChar(0xE9)) << ""
                                 << "" << QStringList{"", tooShort, "", ""};
    QTest::newRow("12 accented") << false << "s" << QString(12, QChar(0xE9)) << ""
                                 << "" << QStringList{"", "", "", ""};
    QTest::newRow("11 emoji") << false << "s" << QString::fromUtf8("🔑").repeated(11) << ""
                              << "" << QStringList{"", tooShort, "", ""};
    QTest::newRow("blank name and code") << true << "s" << twelve << "   "
                                         << "\t " << QStringList{"", "", required, required};
    QTest::newRow("sign in ignores them") << false << "s" << twelve << "   "
                                          << "" << QStringList{"", "", "", ""};
    QTest::newRow("blank server") << false << "  " << twelve << ""
                                  << "" << QStringList{required, "", "", ""};
  }
  void validation() {
    QFETCH(bool, create);
    QFETCH(QString, server);
    QFETCH(QString, password);
    QFETCH(QString, name);
    QFETCH(QString, code);
    QFETCH(QStringList, errors);
    LoginScreenState state;
    if (create) state.switchMode();
    state.setServer(server);
    state.setEmail(QStringLiteral("ann@example.com"));
    state.setPassword(password);
    state.setName(name);
    state.setCode(code);
    QCOMPARE(state.validate(), errors.join(QString()).isEmpty());
    QCOMPARE((QStringList{state.serverError(), state.passwordError(), state.nameError(), state.codeError()}), errors);
    QCOMPARE(state.emailError(), QString());
  }

  // The screen opens with the session's error and follows its storage
  // notice; switching the mode keeps the texts and drops the error.
  void openingStateAndModeSwitch() {
    MemoryStore store;
    store.failRead = true;
    ChatState chat(withStore(store));
    chat.showError(QStringLiteral("Cannot reach the server."));
    LoginScreenState state;
    state.setChat(&chat);
    QCOMPARE(state.error(), std::optional<QString>(QStringLiteral("Cannot reach the server.")));
    QCOMPARE(state.server(), QString());
    QCOMPARE(state.storageNotice(), QString());

    QSignalSpy changed(&state, &LoginScreenState::changed);
    QVERIFY(run(chat.restore()).value);
    QCOMPARE(state.storageNotice(), texts::storageUnavailable);
    QVERIFY(!changed.isEmpty());

    state.setEmail(QStringLiteral("ann@example.com"));
    state.setPassword(QStringLiteral("a long password"));
    state.switchMode();
    QVERIFY(state.createMode());
    QVERIFY(!state.error());
    QCOMPARE(state.email(), QStringLiteral("ann@example.com"));
    QCOMPARE(state.password(), QStringLiteral("a long password"));
    QCOMPARE(state.heading(), QStringLiteral("Make yourself at home."));
    QCOMPARE(state.submitText(), QStringLiteral("Create account"));
    QCOMPARE(state.modeText(), QStringLiteral("Already have an account? Sign in"));
    state.switchMode();
    QCOMPARE(state.heading(), QStringLiteral("Welcome back."));
    QCOMPARE(state.modeText(), QStringLiteral("New here? Create your account"));
    chat.dispose();
  }

  void failingServiceDoesNotStopStart() {
    QStringList ran;
    const QList<PlatformService> services{
        {QStringLiteral("Secure credential store"),
         [&] {
           ran << "store";
           return QStringLiteral("no keyring");
         }},
        {QStringLiteral("File chooser"),
         [&]() -> QString {
           ran << "chooser";
           throw std::runtime_error("no dialogs");
         }},
        {QStringLiteral("File-system locations"),
         [&] {
           ran << "folders";
           return QString();
         }},
    };
    std::FILE* out = std::tmpfile();
    QVERIFY(out);
    const QStringList lines = registerPlatformServices(services, out);
    QCOMPARE(ran, (QStringList{"store", "chooser", "folders"}));
    QCOMPARE(lines, (QStringList{QStringLiteral("Secure credential store could not be registered: no keyring"),
                                 QStringLiteral("File chooser could not be registered: no dialogs")}));
    std::rewind(out);
    char buffer[512] = {};
    const size_t read = std::fread(buffer, 1, sizeof buffer - 1, out);
    std::fclose(out);
    QCOMPARE(QString::fromUtf8(buffer, qsizetype(read)), lines.join(QLatin1Char('\n')) + QLatin1Char('\n'));
  }

  // The whole window.

  // A stored session whose server never answers keeps the spinner up; when
  // the server goes away the sign-in screen offers its address and says why.
  void startupSpinnerUntilRestoreEnds() {
    auto silent = std::make_unique<ScriptedServer>();
    silent->answer(ScriptedServer::Reply::silence());
    const QString address = silent->address();
    MemoryStore store;
    store.values.insert(texts::sessionKey, storedSession(address));
    QVERIFY(launch(store));
    QVERIFY(shown(QStringLiteral("startupSpinner")));
    QVERIFY(QTest::qWaitFor([&] { return !silent->requests.isEmpty(); }, 5000));
    QTest::qWait(300);
    QVERIFY(shown(QStringLiteral("startupSpinner")));
    QVERIFY(!shown(QStringLiteral("loginScreen")));
    QCOMPARE(m_window->title(), QStringLiteral("Hollowmere"));

    silent.reset();
    QVERIFY(waitShown(QStringLiteral("loginScreen")));
    QVERIFY(!shown(QStringLiteral("startupSpinner")));
    QCOMPARE(textOf(QStringLiteral("serverField")), address);
    QCOMPARE(textOf(QStringLiteral("errorText")), texts::unreachable);
    QVERIFY(store.values.contains(texts::sessionKey));
    close();
  }

  // From here on one window, with an empty store, on the fresh server.
  void signInScreenOpens() {
    m_store.values.clear();
    QVERIFY(launch(m_store));
    QVERIFY(waitShown(QStringLiteral("loginScreen")));
    QVERIFY(shown(QStringLiteral("sidePanel")));
    QVERIFY(!shown(QStringLiteral("errorBox")));
    QVERIFY(!shown(QStringLiteral("nameField")) && !shown(QStringLiteral("codeField")));
    QCOMPARE(textOf(QStringLiteral("serverField")), QString());
    QCOMPARE(textOf(QStringLiteral("heading")), QStringLiteral("Welcome back."));
    shoot(QStringLiteral("sign-in-wide"));

    m_window->resize(700, 800);
    QVERIFY(QTest::qWaitFor([&] { return !shown(QStringLiteral("sidePanel")); }, 2000));
    shoot(QStringLiteral("sign-in-narrow"));
    // The smallest window that still has the side panel.
    m_window->resize(851, 651);
    QVERIFY(QTest::qWaitFor([&] { return shown(QStringLiteral("sidePanel")) != nullptr; }, 2000));
    shoot(QStringLiteral("sign-in-smallest-wide"));
    m_window->resize(1200, 800);
    QVERIFY(QTest::qWaitFor([&] { return shown(QStringLiteral("sidePanel")) != nullptr; }, 2000));
  }

  // Refusals of the address come from the client before anything is sent.
  void addressRefusals_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("message");
    QTest::newRow("no scheme") << "chat.example.com" << texts::badAddress;
    QTest::newRow("http on the internet")
        << "http://chat.example.com"
        << QStringLiteral("Use HTTPS for an internet server. HTTP is allowed only on a trusted local network.");
  }
  void addressRefusals() {
    QFETCH(QString, typed);
    QFETCH(QString, message);
    fill(QStringLiteral("serverField"), typed);
    fill(QStringLiteral("emailField"), QStringLiteral("ann@example.com"));
    fill(QStringLiteral("passwordField"), QStringLiteral("a long password"));
    click(QStringLiteral("submitButton"));
    QVERIFY(QTest::qWaitFor([&] { return textOf(QStringLiteral("errorText")) == message; }, 5000));
    QVERIFY(!login()->busy());
    QCOMPARE(textOf(QStringLiteral("serverField")), typed);
  }

  // Enter submits from the password field; a second Enter while the first
  // is on its way sends nothing more. The server's refusal is shown as is.
  void refusedSignInSendsOneRequest() {
    fill(QStringLiteral("serverField"), m_server.address());
    fill(QStringLiteral("passwordField"), QStringLiteral("not the password"));
    // The eye shows what was typed, and says so.
    QCOMPARE(shown(QStringLiteral("passwordField"))->property("echoMode").toInt(), passwordEcho);
    QCOMPARE(shown(QStringLiteral("passwordToggle"))->property("tip").toString(), QStringLiteral("Show password"));
    click(QStringLiteral("passwordToggle"));
    QCOMPARE(shown(QStringLiteral("passwordField"))->property("echoMode").toInt(), normalEcho);
    QCOMPARE(shown(QStringLiteral("passwordToggle"))->property("tip").toString(), QStringLiteral("Hide password"));
    click(QStringLiteral("passwordToggle"));

    click(QStringLiteral("passwordField"));
    QTest::keyClick(m_window.get(), Qt::Key_Return);
    QVERIFY(login()->busy());
    QVERIFY(!shown(QStringLiteral("errorBox")));
    QVERIFY(shown(QStringLiteral("submitSpinner")));
    QVERIFY(!shown(QStringLiteral("modeButton"))->isEnabled());
    QTest::keyClick(m_window.get(), Qt::Key_Return);
    QVERIFY(QTest::qWaitFor([&] { return textOf(QStringLiteral("errorText")) == badLogin; }, 20000));
    QVERIFY(!login()->busy());
    QVERIFY(!shown(QStringLiteral("submitSpinner")));
    QCOMPARE(textOf(QStringLiteral("passwordField")), QStringLiteral("not the password"));

    // A second request, had one gone out, is answered (and logged) well
    // within a second; the log is complete once the server has stopped.
    QTest::qWait(1000);
    QVERIFY2(m_server.restart(), m_server.log().constData());
    QCOMPARE(requestsTo(QStringLiteral("/api/auth/login")), 1);
  }

  // Create mode: the mode switch keeps what was typed and drops the error;
  // blank name and code are refused; a wrong code shows the server's words.
  void createModeRefusals() {
    QVERIFY(shown(QStringLiteral("errorBox")));
    click(QStringLiteral("modeButton"));
    QVERIFY(waitShown(QStringLiteral("nameField")));
    QVERIFY(shown(QStringLiteral("codeField")));
    QVERIFY(!shown(QStringLiteral("errorBox")));
    QCOMPARE(textOf(QStringLiteral("heading")), QStringLiteral("Make yourself at home."));
    QCOMPARE(textOf(QStringLiteral("serverField")), m_server.address());
    QCOMPARE(textOf(QStringLiteral("passwordField")), QStringLiteral("not the password"));

    fill(QStringLiteral("nameField"), QStringLiteral("   "));
    click(QStringLiteral("submitButton"));
    QCOMPARE(textOf(QStringLiteral("nameFieldError")), texts::signIn::required);
    QCOMPARE(textOf(QStringLiteral("codeFieldError")), texts::signIn::required);
    QVERIFY(!login()->busy());

    fill(QStringLiteral("nameField"), QStringLiteral("  Ann "));
    fill(QStringLiteral("codeField"), QStringLiteral("WRONG-CODE"));
    click(QStringLiteral("submitButton"));
    QVERIFY(QTest::qWaitFor([&] { return textOf(QStringLiteral("errorText")) == badCode; }, 20000));
    QVERIFY(!shown(QStringLiteral("nameFieldError")));
    shoot(QStringLiteral("sign-in-create-error"));
  }

  // The setup code makes the first account; the workspace replaces the
  // sign-in screen without any navigation.
  void createAccountOpensWorkspace() {
    m_store.failWrite = true;
    fill(QStringLiteral("codeField"), setupCode());
    click(QStringLiteral("submitButton"));
    QVERIFY(waitShown(QStringLiteral("workspaceScreen"), 20000));
    QVERIFY(!shown(QStringLiteral("loginScreen")));
    ChatState* chat = m_app->chat();
    QCOMPARE(chat->user()->value(QStringLiteral("name")).toString(), QStringLiteral("Ann"));
    QCOMPARE(chat->user()->value(QStringLiteral("email")).toString(), QStringLiteral("ann@example.com"));
    QVERIFY(QTest::qWaitFor([&] { return m_app->workspaceReady(); }, 10000));
  }

  // Chat alone never sets the media stack up: not the start's platform
  // services, not the sign-in, not the workspace with its channels shown and
  // live. The first solo preview does, and its camera still shows pictures.
  void mediaWaitsForTheFirstPreview() {
    QVERIFY(m_app && m_app->workspaceReady());
    QVERIFY(shown(QStringLiteral("board")));
    QVERIFY(!media::initialized());

    qputenv("HOLLOWMERE_FAKE_MEDIA", "1");
    CallService* calls = m_app->calls();
    const auto preview = run(calls->startSoloPreview(), 60000);
    QVERIFY2(preview.value, qPrintable(preview.errorText()));
    QVERIFY(media::initialized());
    QVERIFY(calls->soloPreview());
    QVERIFY(QTest::qWaitFor([&] { return calls->localFrames() > 0; }, 30000));
    QVERIFY(run(calls->hangUp(), 30000).value);
    QVERIFY(!calls->soloPreview());
    qunsetenv("HOLLOWMERE_FAKE_MEDIA");
  }

  // Signing out shows the sign-in screen again, with the keyring's notice
  // from the sign-in at its foot.
  void signOutReturnsToSignIn() {
    QVERIFY(run(m_app->chat()->logout()).value);
    QVERIFY(waitShown(QStringLiteral("loginScreen")));
    QVERIFY(!shown(QStringLiteral("workspaceScreen")));
    QVERIFY(!shown(QStringLiteral("errorBox")));
    QCOMPARE(textOf(QStringLiteral("heading")), QStringLiteral("Welcome back."));
    QCOMPARE(textOf(QStringLiteral("serverField")), QString());
    QCOMPARE(textOf(QStringLiteral("storageNotice")), texts::storageWriteFailed);
    close();
  }

  // A self-signed server: the screen says so in its own sentence, shows the
  // fingerprint and offers to trust exactly that certificate; trusting signs
  // in and the replay player accepts the same certificate. Restarted with
  // another certificate, the next start refuses with a sentence of its own.
  void certificateTrustedOnFirstUse() {
    TestCertificates certificates;
    const auto first = certificates.selfSigned(QStringLiteral("first"));
    const auto second = certificates.selfSigned(QStringLiteral("second"));
    QVERIFY(certificates.ok());
    ServerFixture server;
    server.tlsCertificate = first.certificate;
    server.tlsKey = first.key;
    QVERIFY2(server.start(), server.log().constData());
    const QString fingerprint = TestCertificates::fingerprintOf(first.certificate);

    MemoryStore store;
    QVERIFY(launch(store));
    QVERIFY(waitShown(QStringLiteral("loginScreen")));
    QVERIFY(!shown(QStringLiteral("trustButton")) && !shown(QStringLiteral("certificateFingerprint")));
    click(QStringLiteral("modeButton"));
    QVERIFY(waitShown(QStringLiteral("nameField")));
    fill(QStringLiteral("serverField"), server.address());
    fill(QStringLiteral("nameField"), QStringLiteral("Ann"));
    fill(QStringLiteral("emailField"), QStringLiteral("ann@example.com"));
    fill(QStringLiteral("passwordField"), QStringLiteral("a long password 1"));
    fill(QStringLiteral("codeField"), setupCodeOf(server));
    click(QStringLiteral("submitButton"));
    QVERIFY(QTest::qWaitFor([&] { return textOf(QStringLiteral("errorText")) == texts::certificateUntrusted; }, 30000));
    QCOMPARE(textOf(QStringLiteral("certificateFingerprint")).remove(QLatin1Char('\n')), fingerprint);
    QCOMPARE(textOf(QStringLiteral("trustButton")), texts::signIn::trustCertificate);
    QVERIFY(!store.values.contains(texts::sessionKey));
    shoot(QStringLiteral("sign-in-certificate-untrusted"));

    click(QStringLiteral("trustButton"));
    QVERIFY(waitShown(QStringLiteral("workspaceScreen"), 30000));
    QVERIFY(QTest::qWaitFor([&] { return m_app->workspaceReady(); }, 30000));
    const QJsonObject stored = QJsonDocument::fromJson(store.values.value(texts::sessionKey).toUtf8()).object();
    QCOMPARE(stored.value(QStringLiteral("certificate")).toString(), fingerprint);

    // The replay player reads from the same server on its own.
    QTemporaryDir folder;
    const QString clip = makeClip(folder);
    QVERIFY2(!clip.isEmpty(), "ffmpeg could not make the test clip");
    qputenv("HOLLOWMERE_FAKE_MEDIA", "1");
    ChatApi* api = m_app->chat()->api();
    const auto file = run(api->upload(QStringLiteral("/api/files"), clip), 30000);
    QVERIFY2(file.value, qPrintable(file.errorText()));
    const QString filePath = QStringLiteral("/api/files/") + file.value->value(QStringLiteral("id")).toString();
    QVERIFY(playsOverTheSession(*api, filePath));
    close();

    // Another certificate on the same server: refused at the next start.
    server.tlsCertificate = second.certificate;
    server.tlsKey = second.key;
    QVERIFY2(server.restart(), server.log().constData());
    QVERIFY(launch(store));
    QVERIFY(waitShown(QStringLiteral("loginScreen"), 30000));
    QCOMPARE(textOf(QStringLiteral("errorText")), texts::certificateChanged);
    QCOMPARE(textOf(QStringLiteral("certificateFingerprint")).remove(QLatin1Char('\n')),
             TestCertificates::fingerprintOf(second.certificate));
    QCOMPARE(textOf(QStringLiteral("trustButton")), texts::signIn::trustNewCertificate);
    QCOMPARE(textOf(QStringLiteral("serverField")), server.address());
    shoot(QStringLiteral("sign-in-certificate-changed"));
    m_window->resize(700, 800);
    QVERIFY(QTest::qWaitFor([&] { return !shown(QStringLiteral("sidePanel")); }, 2000));
    shoot(QStringLiteral("sign-in-certificate-changed-narrow"));
    // The player follows the session: the old certificate no longer plays,
    // the new one is not trusted behind the person's back.
    QVERIFY(!playsOverTheSession(*m_app->chat()->api(), filePath));
    close();
    qunsetenv("HOLLOWMERE_FAKE_MEDIA");
  }
};

QTEST_MAIN(LoginTest)
#include "tst_login.moc"
