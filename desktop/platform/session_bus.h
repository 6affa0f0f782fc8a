#pragma once

#include <QFileInfo>
#include <QString>

namespace hollowmere {

// Asking for the session bus with neither an address nor the user's bus
// socket would start dbus-launch only to learn there is none, slowing every
// start.
inline bool sessionBusExpected()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return !qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")
        || (!runtime.isEmpty() && QFileInfo::exists(runtime + QStringLiteral("/bus")));
}

} // namespace hollowmere
