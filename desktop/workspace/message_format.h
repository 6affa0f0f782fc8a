#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

// The pure rules behind a message row, kept apart so they can be checked
// without drawing anything.
namespace hollowmere {

// "h:mm a" in local time; empty for no time.
QString shortTime(std::optional<qint64> ms);
QString fileSize(qint64 bytes);
bool isPicture(const QJsonObject& message);
// First grapheme of each of the first two words, upper-cased; "?" for none.
QString initials(const QString& name);
QString callTitle(const QJsonObject& message);
QString callDetail(const QJsonObject& message);
// False for a call that was declined, missed or cancelled, and for a video
// call that is not recorded: it holds nothing to replay or read, so its card
// opens nothing.
bool callHoldsRecord(const QJsonObject& message);
// Local calendar day of an instant, comparable between messages.
qint64 localDay(qint64 ms);
// "Today" or "EEEE, MMM d" for a local day, given today's local day.
QString dayLabel(qint64 ms, qint64 todayDay);
// The small count beside a conversation with unread messages: empty for none,
// "99+" beyond 99.
QString unreadBadge(qint64 unread);
// The "unread" of a channel record; a missing count is 0.
qint64 unreadOf(const QJsonObject& channel);
// The body as rich text whose http(s), mailto and plain e-mail addresses are
// links drawn in the given colour, its other text escaped and its line breaks
// kept; empty when the body holds no such address.
QString linkedBody(const QString& body, const QString& linkColour);

}  // namespace hollowmere
