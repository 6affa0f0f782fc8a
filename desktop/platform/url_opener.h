#pragma once

#include <QString>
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
  static bool acceptable(const QUrl& url) { return !safeForm(url).isEmpty(); }
  // The address as it may leave the client, or an empty one when it may not.
  // A mail link names one person and keeps at most its subject and body: a
  // mail program also takes attachments, copies and headers from the link,
  // which a message must never choose for the person who clicks it.
  static QUrl safeForm(const QUrl& url);
  // One plain e-mail address, as it is recognised in running text: a local
  // part, "@", and a domain of at least two labels.
  static const QString& mailAddressPattern();
  static bool isMailAddress(const QString& text);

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
