#pragma once

#include <QJsonValue>
#include <QString>

namespace hollowmere {

// A record's id as text, whether its JSON holds it as a string or as a number, so
// that ids compare equal however a record arrived.
inline QString idText(const QJsonValue& v) { return v.isString() ? v.toString() : QString::number(v.toInteger()); }

}  // namespace hollowmere
