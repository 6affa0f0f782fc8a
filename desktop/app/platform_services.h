#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <functional>

namespace hollowmere {

// One desktop service the client sets up at start. `setUp` returns an empty
// text when the service is ready, else what went wrong (it may also throw).
struct PlatformService {
  QString name;
  std::function<QString()> setUp;
};

// The services of a real run: application information, file-system
// locations, the secure credential store, the screen wake lock and desktop
// notifications. The media layer is not among them: it is set up on the first
// call, preview or replay.
QList<PlatformService> platformServices();

// Sets up each service in turn. A failure prints one line naming the service
// and the error, and the next service still runs: the client starts anyway.
// Returns the lines printed.
QStringList registerPlatformServices(const QList<PlatformService>& services, std::FILE* out = stderr);

}  // namespace hollowmere
