/*
 * Turns the raw JSON fields of message, call and channel records into the texts and yes/no
 * decisions that a message row shows. Most functions read only their arguments. localDay keeps a
 * one-day cache in static variables shared by every caller, and times and day labels share one
 * US-English locale. callDetail asks callHoldsRecord first, so a call with nothing recorded reads
 * "Not recorded" whatever its statuses say. linkedBody finds addresses with a regular expression,
 * trims sentence punctuation off them, and passes each through UrlOpener::safeForm before it
 * becomes a link.
 */
#include "message_format.h"

#include "texts.h"
#include "platform/url_opener.h"

#include <QDateTime>
#include <QLocale>
#include <QRegularExpression>
#include <QTextBoundaryFinder>
#include <QUrl>

#include <cmath>

namespace hollowmere {

namespace {
// A fixed US-English locale keeps the AM/PM marker and the day and month names independent of the
// system language. It is built once, on first use.
const QLocale& usLocale() {
  static const QLocale locale(QLocale::English, QLocale::UnitedStates);
  return locale;
}

QString str(const QJsonObject& o, const char* key) { return o.value(QLatin1String(key)).toString(); }
// A missing key or a non-integral value falls back to 0, so only a stored 1 counts as true.
bool isOne(const QJsonObject& o, const char* key) { return o.value(QLatin1String(key)).toInteger(0) == 1; }
// Present and not JSON null. An empty string or a 0 still counts as set here, unlike the stricter
// helper of the row state.
bool isSet(const QJsonObject& o, const char* key) {
  const QJsonValue v = o.value(QLatin1String(key));
  return !v.isNull() && !v.isUndefined();
}
}  // namespace

QString shortTime(std::optional<qint64> ms) {
  if (!ms) return {};
  return usLocale().toString(QDateTime::fromMSecsSinceEpoch(*ms).toLocalTime(), QStringLiteral("h:mm AP"));
}

// 1023 gives "1023 B", 1536 gives "1.5 KB" and 1048576 gives "1.0 MB". Anything larger stays in
// MB, so a gigabyte shows as "1024.0 MB".
QString fileSize(qint64 n) {
  if (n < 1024) return QString::number(n) + QStringLiteral(" B");
  if (n < 1048576) return QString::number(double(n) / 1024.0, 'f', 1) + QStringLiteral(" KB");
  return QString::number(double(n) / 1024.0 / 1024.0, 'f', 1) + QStringLiteral(" MB");
}

// The extension test is case-insensitive and anchored at the end: "shot.PNG" matches,
// "shot.png.zip" does not. 15728640 is 15 × 1024 × 1024, so a picture of 15 MB or more is shown as
// a plain file.
bool isPicture(const QJsonObject& message) {
  static const QRegularExpression pattern(QStringLiteral("\\.(png|jpe?g|webp|gif)$"),
                                          QRegularExpression::CaseInsensitiveOption);
  const QString name = str(message, "file_name");
  const qint64 size = message.value(QStringLiteral("file_size")).toInteger(0);
  return pattern.match(name).hasMatch() && size < 15728640;
}

QString initials(const QString& name) {
  static const QRegularExpression space(QStringLiteral("\\s+"));
  const QStringList words = name.trimmed().split(space, Qt::SkipEmptyParts);
  QString out;
  for (qsizetype i = 0; i < words.size() && i < 2; ++i) {
    // Cutting at the first grapheme boundary keeps a letter together with its combining marks, or
    // both halves of a surrogate pair. When no boundary is found, one code unit is taken. "  ada
    // lovelace byron " gives "AL".
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, words[i]);
    const qsizetype end = finder.toNextBoundary();
    out += words[i].left(end > 0 ? end : 1).toUpper();
  }
  return out.isEmpty() ? QStringLiteral("?") : out;
}

// declined, missed and cancelled replace the base wording entirely. Unknown states keep the bare
// base.
QString callTitle(const QJsonObject& m) {
  const QString base = isOne(m, "solo_recording")                       ? QStringLiteral("Solo recording")
                       : str(m, "media_type") == QLatin1String("video") ? QStringLiteral("Video call")
                                                                        : QStringLiteral("Voice call");
  const QString state = str(m, "call_state");
  QString title;
  if (state == QLatin1String("ringing")) title = base + QStringLiteral(" · ringing");
  else if (state == QLatin1String("active")) title = base + QStringLiteral(" in progress");
  else if (state == QLatin1String("declined")) title = QStringLiteral("Call declined");
  else if (state == QLatin1String("missed")) title = QStringLiteral("Missed call");
  else if (state == QLatin1String("cancelled")) title = QStringLiteral("Call cancelled");
  else title = base;
  // The duration is added only when both timestamps are present, and it is rounded up to whole
  // minutes: answered at 0 and ended at 61000 gives ceil(1.02) = 2, so the title becomes "Video
  // call · 2 min". A zero span gives "0 min".
  if (isSet(m, "call_answered_at") && isSet(m, "call_ended_at")) {
    const qint64 span =
        m.value(QStringLiteral("call_ended_at")).toInteger() - m.value(QStringLiteral("call_answered_at")).toInteger();
    const auto minutes = qint64(std::ceil(double(span) / 60000.0));
    title += QStringLiteral(" · ") + QString::number(minutes) + QStringLiteral(" min");
  }
  return title;
}

bool callHoldsRecord(const QJsonObject& m) {
  const QString state = str(m, "call_state");
  if (state == QLatin1String("declined") || state == QLatin1String("missed") || state == QLatin1String("cancelled"))
    return false;
  // A video call is transcribed from its server recording: with the replay
  // off (answered without consent, or no recording server) there is neither.
  const QString transcript = str(m, "transcript_status");
  // For video, the call is unrecorded only when replay is "off" and the transcript is empty or
  // "off". Any other replay state, such as "processing", still counts as recorded.
  if (str(m, "media_type") == QLatin1String("video"))
    return !(str(m, "replay_status") == QLatin1String("off") &&
             (transcript.isEmpty() || transcript == QLatin1String("off")));
  // An audio call's transcript is set at the answer: "off" from then on means
  // neither partner recorded it.
  return !(isSet(m, "call_answered_at") && transcript == QLatin1String("off"));
}

// The statuses are checked only after callHoldsRecord. Statuses that are not listed fall through
// to a generic label for each medium.
QString callDetail(const QJsonObject& m) {
  if (!callHoldsRecord(m)) return QStringLiteral("Not recorded");
  if (str(m, "media_type") == QLatin1String("video")) {
    const QString replay = str(m, "replay_status");
    if (replay == QLatin1String("ready"))
      return isOne(m, "solo_recording") ? QStringLiteral("Replay recording") : QStringLiteral("Replay call");
    if (replay == QLatin1String("partial")) return QStringLiteral("Replay partial recording");
    if (replay == QLatin1String("processing")) return QStringLiteral("Preparing shared replay…");
    if (replay == QLatin1String("failed")) return QStringLiteral("Recording needs attention");
    if (replay == QLatin1String("recording")) return QStringLiteral("Recording in progress");
    return QStringLiteral("Call recording & transcript");
  }
  const QString transcript = str(m, "transcript_status");
  if (transcript == QLatin1String("ready")) return QStringLiteral("View transcript");
  if (transcript == QLatin1String("processing")) return QStringLiteral("Transcribing on your server…");
  if (transcript == QLatin1String("partial")) return QStringLiteral("View partial transcript");
  if (transcript == QLatin1String("failed")) return QStringLiteral("Transcript needs attention");
  if (transcript == QLatin1String("awaiting_audio")) return QStringLiteral("Waiting for call audio");
  return QStringLiteral("Call details");
}

qint64 localDay(qint64 ms) {
  // A conversation of thousands of messages spans a handful of days, and a time
  // zone conversion costs microseconds: remember the bounds of the last day found.
  static qint64 knownStart = 1, knownEnd = 0, knownDay = 0;
  if (ms >= knownStart && ms < knownEnd) return knownDay;
  const QDate date = QDateTime::fromMSecsSinceEpoch(ms).toLocalTime().date();
  const qint64 start = date.startOfDay().toMSecsSinceEpoch();
  const qint64 end = date.addDays(1).startOfDay().toMSecsSinceEpoch();
  // The bounds are kept only if they really contain the instant. A day whose bounds come out odd
  // around a clock change is then returned without being cached, and never stored with the wrong
  // range.
  if (ms >= start && ms < end) {
    knownStart = start;
    knownEnd = end;
    knownDay = date.toJulianDay();
  }
  return date.toJulianDay();
}

QString dayLabel(qint64 ms, qint64 todayDay) {
  const QDateTime local = QDateTime::fromMSecsSinceEpoch(ms).toLocalTime();
  // The comparison is by Julian day, so todayDay must come from localDay of the current instant.
  // Any other day shows its weekday, short month name and day.
  if (local.date().toJulianDay() == todayDay) return texts::today;
  return usLocale().toString(local, QStringLiteral("dddd, MMM d"));
}

QString unreadBadge(qint64 unread) {
  if (unread <= 0) return {};
  // 0 or a negative count gives an empty string. 100 gives "99+".
  return unread > 99 ? QStringLiteral("99+") : QString::number(unread);
}

qint64 unreadOf(const QJsonObject& channel) { return channel.value(QStringLiteral("unread")).toInteger(0); }

namespace {
// Where an address ends in running text: punctuation after it belongs to the
// sentence, and a closing bracket only when the address opened none.
qsizetype addressEnd(const QString& text, qsizetype start, qsizetype end) {
  // Trailing punctuation is stripped one character at a time. A ')' is dropped only while the
  // address holds more closing than opening brackets. For a match ending in "_(b)).", the '.' goes
  // first, then the unmatched ')', and the loop stops at the balanced "_(b)".
  static const QString trailing = QStringLiteral(".,;:!?'\"*");
  while (end > start) {
    const QChar last = text.at(end - 1);
    if (trailing.contains(last)) {
      --end;
      continue;
    }
    if (last == QLatin1Char(')')) {
      const QStringView address = QStringView(text).mid(start, end - start);
      if (address.count(QLatin1Char(')')) > address.count(QLatin1Char('('))) {
        --end;
        continue;
      }
    }
    break;
  }
  return end;
}
}  // namespace

QString linkedBody(const QString& body, const QString& linkColour) {
  // Web and mailto addresses, or a plain e-mail address (captured).
  static const QRegularExpression address(QStringLiteral("\\b(?:https?://|mailto:)[^\\s<>\"]+|(?<![\\w.%+/:-])(") +
                                              UrlOpener::mailAddressPattern() + QStringLiteral(")"),
                                          QRegularExpression::CaseInsensitiveOption);
  QString html;
  qsizetype done = 0;
  bool linked = false;
  for (auto it = address.globalMatch(body); it.hasNext();) {
    const QRegularExpressionMatch match = it.next();
    const qsizetype start = match.capturedStart();
    // Group 1 exists only in the plain e-mail branch. Its match needs no trimming, because the
    // mail pattern already bounds it.
    const bool plainMail = match.capturedStart(1) >= 0;
    const qsizetype end = plainMail ? match.capturedEnd() : addressEnd(body, start, match.capturedEnd());
    const QString target = body.mid(start, end - start);
    // "https://" alone, or "mailto:" with nobody after it, is no address; a
    // mail link keeps only what may reach the mail program.
    const QUrl url = UrlOpener::safeForm(plainMail ? QUrl(QStringLiteral("mailto:") + target, QUrl::StrictMode)
                                                   : QUrl(target, QUrl::StrictMode));
    // A rejected match does not advance done, so its text stays in the next escaped run as plain
    // text.
    if (url.isEmpty()) continue;
    html += body.mid(done, start - done).toHtmlEscaped();
    // The href holds the encoded URL, while the visible text is the address exactly as written.
    // Both are HTML-escaped.
    html += QStringLiteral("<a style=\"color:%1\" href=\"%2\">%3</a>")
                .arg(linkColour, QString::fromUtf8(url.toEncoded()).toHtmlEscaped(), target.toHtmlEscaped());
    done = end;
    linked = true;
  }
  // Returning empty lets the caller show the plain body instead of rich text.
  if (!linked) return {};
  html += body.mid(done).toHtmlEscaped();
  // pre-wrap keeps the body's line breaks and runs of spaces in rich text.
  return QStringLiteral("<span style=\"white-space: pre-wrap\">") + html + QStringLiteral("</span>");
}

}  // namespace hollowmere
