/*
 * Builds the desktop services the client sets up at start and runs them in order. Application
 * identity and window icon, two writable folders and, on Linux only, a check for a keyring service
 * are each a setup function that returns an empty text when ready or a reason otherwise.
 * registerPlatformServices calls each one, turns thrown exceptions into reasons too, and prints
 * and collects one line per failure without stopping.
 */
#include "platform_services.h"

#include "platform/desktop_notifications.h"
#include "platform/wake_lock.h"

#include <QDir>
#include <QGuiApplication>
#include <QIcon>
#include <QImageReader>
#include <QStandardPaths>

#ifdef Q_OS_LINUX
#include "platform/session_bus.h"
#endif

#include <exception>

namespace hollowmere {

namespace {

const QString iconPath = QStringLiteral(":/Hollowmere/App/hollowmere.svg");

QString setUpApplication() {
  QGuiApplication::setApplicationName(QStringLiteral("Hollowmere"));
  QGuiApplication::setApplicationDisplayName(QStringLiteral("Hollowmere"));
  QGuiApplication::setApplicationVersion(QStringLiteral(HOLLOWMERE_VERSION));
  QGuiApplication::setDesktopFileName(QStringLiteral("hollowmere"));
  // Without the SVG image plugin the window has no icon; nothing else suffers.
  QImageReader icon(iconPath);
  // When the SVG cannot be read, the window icon is left unset and the reason is returned.
  if (!icon.canRead()) return QStringLiteral("the window icon could not be read: ") + icon.errorString();
  QGuiApplication::setWindowIcon(QIcon(iconPath));
  return {};
}

QString setUpLocations() {
  // Stops at the first failing location, so if AppData has no writable path or cannot be made, the
  // temporary folder is never checked.
  for (const auto location : {QStandardPaths::AppDataLocation, QStandardPaths::TempLocation}) {
    const QString path = QStandardPaths::writableLocation(location);
    if (path.isEmpty()) return QStringLiteral("no writable %1 folder").arg(QStandardPaths::displayName(location));
    if (!QDir().mkpath(path)) return QStringLiteral("cannot create ") + path;
  }
  return {};
}

QString setUpCredentialStore() {
#ifdef Q_OS_LINUX
  // The keyring is reached over the session bus: the Secret Service, or
  // KWallet. Without either, sessions are not remembered.
  return sessionServiceMissing({QStringLiteral("org.freedesktop.secrets"), QStringLiteral("org.kde.kwalletd6"),
                                QStringLiteral("org.kde.kwalletd5")},
                               QStringLiteral("neither the Secret Service nor KWallet is available"));
#else
  // Other platforms report the credential store ready without checking anything.
  return {};
#endif
}

}  // namespace

QList<PlatformService> platformServices() {
  return {{QStringLiteral("Application information"), setUpApplication},
          {QStringLiteral("File-system locations"), setUpLocations},
          {QStringLiteral("Secure credential store"), setUpCredentialStore},
          {QStringLiteral("Screen wake lock"), [] { return ScreenWakeLock::availability(); }},
          {QStringLiteral("Desktop notifications"), [] { return DesktopNotifications::availability(); }}};
}

QStringList registerPlatformServices(const QList<PlatformService>& services, std::FILE* out) {
  QStringList lines;
  for (const PlatformService& service : services) {
    QString problem;
    try {
      // An exception becomes the problem text, just like a returned reason, so one failing service
      // never stops the ones after it.
      problem = service.setUp();
    } catch (const std::exception& e) {
      problem = QString::fromLocal8Bit(e.what());
    } catch (...) {
      problem = QStringLiteral("unknown failure");
    }
    // An empty result means ready, and that service adds no line.
    if (problem.isEmpty()) continue;
    const QString line = service.name + QStringLiteral(" could not be registered: ") + problem;
    lines << line;
    // A null stream prints nothing, but the lines are still collected and returned.
    if (out) {
      std::fprintf(out, "%s\n", qPrintable(line));
      std::fflush(out);
    }
  }
  return lines;
}

}  // namespace hollowmere
