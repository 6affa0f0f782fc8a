#include "platform/url_opener.h"

#include <QDesktopServices>

namespace hollowmere {

namespace {
UrlOpener* installed = nullptr;
}

bool UrlOpener::acceptable(const QUrl& url) {
  if (!url.isValid()) return false;
  const QString scheme = url.scheme().toLower();
  if (scheme == QLatin1String("mailto")) return !url.path().isEmpty();
  return (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !url.host().isEmpty();
}

bool UrlOpener::open(const QUrl& url) { return acceptable(url) && openAccepted(url); }

UrlOpener* UrlOpener::current() {
  static DesktopUrlOpener fallback;
  return installed ? installed : &fallback;
}

void UrlOpener::install(UrlOpener* opener) { installed = opener; }

bool DesktopUrlOpener::openAccepted(const QUrl& url) { return QDesktopServices::openUrl(url); }

}  // namespace hollowmere
