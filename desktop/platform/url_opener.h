#pragma once

#include <QUrl>

namespace hollowmere {

// Hands links from messages to the desktop's browser or mail program. Only
// http, https and mailto addresses ever leave the client: anything else in a
// message (file:, a custom scheme, a script) would run or open something local.
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;

  // True when the address was handed on; false when it was refused or the
  // desktop could not open it.
  bool open(const QUrl& url);
  static bool acceptable(const QUrl& url);

  // The opener the views use; the desktop's own unless another is installed.
  static UrlOpener* current();
  static void install(UrlOpener* opener);

 protected:
  virtual bool openAccepted(const QUrl& url) = 0;
};

// The real opener: the desktop's handler for the scheme.
class DesktopUrlOpener : public UrlOpener {
 protected:
  bool openAccepted(const QUrl& url) override;
};

}  // namespace hollowmere
