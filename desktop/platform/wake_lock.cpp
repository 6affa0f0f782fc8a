/*
 * Inhibits the screen saver through the session's freedesktop ScreenSaver service with blocking
 * D-Bus calls. It keeps the cookie that Inhibit returns so release can hand it back to UnInhibit.
 * Without D-Bus support acquire does nothing and held stays false.
 */
#include "wake_lock.h"

#ifdef HOLLOWMERE_HAS_DBUS
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusReply>
#endif

#include "platform/session_bus.h"

namespace hollowmere {

#ifdef HOLLOWMERE_HAS_DBUS
namespace {

const QString service = QStringLiteral("org.freedesktop.ScreenSaver");
const QString path = QStringLiteral("/org/freedesktop/ScreenSaver");

}  // namespace

QString ScreenWakeLock::availability() {
  return sessionServiceMissing({service}, QStringLiteral("the desktop has no ScreenSaver service"));
}

void ScreenWakeLock::acquire(const QString& reason) {
  // Acquiring twice holds a single inhibition. Service reachability is checked on every attempt,
  // and an invalid reply leaves the lock unheld.
  if (m_held || !availability().isEmpty()) return;
  QDBusInterface screenSaver(service, path, service, QDBusConnection::sessionBus());
  const QDBusReply<uint> cookie = screenSaver.call(QStringLiteral("Inhibit"), QStringLiteral("Hollowmere"), reason);
  if (!cookie.isValid()) return;
  m_cookie = cookie.value();
  m_held = true;
}

void ScreenWakeLock::release() {
  if (!m_held) return;
  m_held = false;
  QDBusInterface screenSaver(service, path, service, QDBusConnection::sessionBus());
  screenSaver.call(QStringLiteral("UnInhibit"), m_cookie);
}
#else
QString ScreenWakeLock::availability() { return {}; }
void ScreenWakeLock::acquire(const QString&) {}
void ScreenWakeLock::release() { m_held = false; }
#endif

}  // namespace hollowmere
