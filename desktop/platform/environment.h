#pragma once

#include <QString>

namespace hollowmere {

// The value of a process environment variable, empty when it is not set.
inline QString environmentValue(const char* name) { return qEnvironmentVariable(name); }

}  // namespace hollowmere
