// The desktop client's entry: the platform, the Basic style, then the one
// window of the run.
#include "app_state.h"
#include "platform_services.h"
#include "workspace/theme.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFont>
#include <QLocale>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>

#include <cstdio>
#include <memory>

Q_IMPORT_QML_PLUGIN(Hollowmere_AppPlugin)
Q_IMPORT_QML_PLUGIN(Hollowmere_WorkspacePlugin)
Q_IMPORT_QML_PLUGIN(Hollowmere_ProjectsPlugin)
Q_IMPORT_QML_PLUGIN(Hollowmere_CallsPlugin)

namespace {

// The process's resident memory as the kernel counts it, or -1 where there is
// no /proc (the start-up benchmark compares it with an empty window's).
double residentMiB() {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n'))
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
  return -1;
}

// The launch script and the start-up benchmark ask for a picture of the
// workspace once it is really there: signed in, channels loaded, live, and
// drawn once after that. Then the run ends.
void shootWhenReady(QQuickWindow* window, hollowmere::HollowmereAppState* state, QString path,
                    const QElapsedTimer& clock) {
  auto armed = std::make_shared<bool>(false);
  auto check = [window, state, path, &clock, armed] {
    if (*armed || !state->workspaceReady()) return;
    *armed = true;
    auto frame = std::make_shared<QMetaObject::Connection>();
    *frame = QObject::connect(window, &QQuickWindow::frameSwapped, window, [window, path, &clock, frame] {
      QObject::disconnect(*frame);
      // Said before the picture is taken: encoding a PNG is no part of starting.
      std::printf("Workspace ready: %s after %lld ms, resident %.1f MiB\n", qPrintable(path), clock.elapsed(),
                  residentMiB());
      std::fflush(stdout);
      // Grabbing renders again, which is not allowed inside this frame's end.
      QTimer::singleShot(0, window, [window, path] {
        const bool saved = window->grabWindow().save(path);
        QCoreApplication::exit(saved ? 0 : 1);
      });
    });
    window->update();
  };
  QObject::connect(state, &hollowmere::HollowmereAppState::changed, window, check);
  // The session may have come up while the window was still loading.
  check();
}

}  // namespace

int main(int argc, char* argv[]) {
  QElapsedTimer clock;
  clock.start();

  QApplication application(argc, argv);
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  // Every view inherits the theme's font from here.
  QApplication::setFont(QFont(hollowmere::HollowmereTheme().fontFamily));
  hollowmere::registerPlatformServices(hollowmere::platformServices());
  // Basic draws with the software renderer too; the look comes from the theme.
  QQuickStyle::setStyle(QStringLiteral("Basic"));

  hollowmere::HollowmereAppState state;
  // The session is restored while the views load: its requests wait on the
  // network and the views' loading runs on the engine's own thread, so
  // neither waits for the other.
  state.start();
  QQmlEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/"));
  QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/Hollowmere/App/HollowmereApp.qml")),
                          QQmlComponent::Asynchronous);
  std::unique_ptr<QObject> root;
  bool made = false;
  const QString readyShot = qEnvironmentVariable("HOLLOWMERE_READY_SCREENSHOT");
  const auto show = [&] {
    if (made || component.isLoading()) return;
    made = true;
    root.reset(component.createWithInitialProperties({{QStringLiteral("app"), QVariant::fromValue(&state)}}));
    auto* window = qobject_cast<QQuickWindow*>(root.get());
    if (!window) {
      std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
      QCoreApplication::exit(1);
      return;
    }
    if (!readyShot.isEmpty()) shootWhenReady(window, &state, readyShot, clock);
    window->show();
  };
  QObject::connect(&component, &QQmlComponent::statusChanged, &application, show, Qt::QueuedConnection);
  QTimer::singleShot(0, &application, show);

  QObject::connect(&application, &QCoreApplication::aboutToQuit, &state, &hollowmere::HollowmereAppState::end);
  const int status = application.exec();
  root.reset();
  return status;
}
