#pragma once

#include <QFileInfo>
#include <QString>
#include <QStringList>

namespace hollowmere {

// Asking for the session bus with neither an address nor the user's bus
// socket would start dbus-launch only to learn there is none, slowing every
// start.
inline bool sessionBusExpected() {
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  return !qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS") ||
         (!runtime.isEmpty() && QFileInfo::exists(runtime + QStringLiteral("/bus")));
}

// Why none of SERVICES can be reached on the session bus, running or
// activatable: no bus, a bus that does not answer, or NONE. Empty when one can.
QString sessionServiceMissing(const QStringList& services, const QString& none);

}  // namespace hollowmere
