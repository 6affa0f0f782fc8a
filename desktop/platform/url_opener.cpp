/*
 * Filters links before they reach the desktop. safeForm passes http and https links that have a
 * host unchanged, rebuilds mailto links from a checked address plus only subject and body, and
 * refuses everything else with an empty URL. open calls the subclass's openAccepted only when that
 * result is not empty.
 */
#include "platform/url_opener.h"

#include <QDesktopServices>
#include <QRegularExpression>

namespace hollowmere {

namespace {
UrlOpener* installed = nullptr;

QUrl safeMailForm(const QUrl& url) {
  const QString address = url.path(QUrl::FullyDecoded);
  if (!UrlOpener::isMailAddress(address)) return {};
  // The kept fields travel as they came, still encoded: decoding and encoding
  // again could turn an escaped "&" or "=" into a field of its own.
  const QStringList fields = url.query(QUrl::FullyEncoded).split(QLatin1Char('&'), Qt::SkipEmptyParts);
  QStringList kept;
  for (const char* name : {"subject", "body"}) {
    for (const QString& field : fields) {
      const QString key = QUrl::fromPercentEncoding(field.section(QLatin1Char('='), 0, 0).toLatin1());
      if (key.compare(QLatin1String(name), Qt::CaseInsensitive) != 0) continue;
      // section from index 1 keeps everything after the first '=', so a field without one becomes
      // an empty value.
      kept << QLatin1String(name) + QLatin1Char('=') + field.section(QLatin1Char('='), 1);
      break;
    }
  }
  QUrl out;
  out.setScheme(QStringLiteral("mailto"));
  out.setPath(address);
  if (!kept.isEmpty()) out.setQuery(kept.join(QLatin1Char('&')), QUrl::StrictMode);
  return out;
}
}  // namespace

const QString& UrlOpener::mailAddressPattern() {
  static const QString pattern = QStringLiteral(
      "[A-Za-z0-9._%+-]+@(?:[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?\\.)+[A-Za-z](?:[A-Za-z0-9-]*[A-Za-z0-9])?");
  return pattern;
}

bool UrlOpener::isMailAddress(const QString& text) {
  // The pattern is anchored, so the whole text must be one address, and it is compiled only once.
  static const QRegularExpression whole(QRegularExpression::anchoredPattern(mailAddressPattern()));
  return whole.match(text).hasMatch();
}

QUrl UrlOpener::safeForm(const QUrl& url) {
  if (!url.isValid()) return {};
  const QString scheme = url.scheme().toLower();
  if (scheme == QLatin1String("mailto")) return safeMailForm(url);
  if ((scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !url.host().isEmpty()) return url;
  return {};
}

bool UrlOpener::open(const QUrl& url) {
  const QUrl safe = safeForm(url);
  return !safe.isEmpty() && openAccepted(safe);
}

UrlOpener* UrlOpener::current() {
  static DesktopUrlOpener fallback;
  return installed ? installed : &fallback;
}

void UrlOpener::install(UrlOpener* opener) { installed = opener; }

bool DesktopUrlOpener::openAccepted(const QUrl& url) { return QDesktopServices::openUrl(url); }

}  // namespace hollowmere
