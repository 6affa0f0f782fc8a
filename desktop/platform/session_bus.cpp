/*
 * Reports why none of a set of services can be reached on the session bus. It checks for a bus,
 * then its connection, then its name registry, before looking at the services themselves.
 */
#include "platform/session_bus.h"

#ifdef HOLLOWMERE_HAS_DBUS
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#endif

namespace hollowmere {

QString sessionServiceMissing(const QStringList& services, const QString& none) {
#ifdef HOLLOWMERE_HAS_DBUS
  if (!sessionBusExpected()) return QStringLiteral("no session bus");
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return QStringLiteral("no session bus: ") + bus.lastError().message();
  QDBusConnectionInterface* names = bus.interface();
  if (!names) return QStringLiteral("the session bus does not answer");
  // An activatable service counts as reachable because the bus starts it on demand; the first
  // reachable service ends the search with an empty text.
  const QStringList activatable = names->activatableServiceNames().value();
  for (const QString& service : services)
    if (names->isServiceRegistered(service).value() || activatable.contains(service)) return {};
  return none;
#else
  Q_UNUSED(services)
  Q_UNUSED(none)
  return QStringLiteral("no session bus");
#endif
}

}  // namespace hollowmere
