#pragma once

#include <QHash>
#include <QSet>
#include <QObject>
#include <QString>

namespace hollowmere {

// The desktop's notification bubbles (the freedesktop Notifications service
// on the session bus). Each notification is kept under a key of the caller's
// choosing: showing another under the same key replaces it instead of
// stacking a second. Without a session bus or a notification service it does
// nothing; the start-up line of the platform services says so once.
class DesktopNotifications : public QObject {
  Q_OBJECT
 public:
  explicit DesktopNotifications(QObject* parent = nullptr);
  ~DesktopNotifications() override;

  // category: a freedesktop hint such as "im.received" or "call.incoming".
  void show(const QString& key, const QString& title, const QString& body, const QString& category);
  void close(const QString& key);

  // An empty text when the desktop shows notifications; else why not.
  static QString availability();

 signals:
  // The person clicked the notification kept under this key.
  void activated(const QString& key);

 private slots:
  void onActionInvoked(uint id, const QString& action);
  void onClosed(uint id, uint reason);

 private:
  struct Pending {
    QString title, body, category;
  };
  void send(const QString& key, const Pending& content);
  bool connectBus();

  bool m_connected = false;
  // Whether the service reads the body as markup. Until it says, the body
  // is escaped: a message's text must never become markup on the desktop.
  bool m_bodyMarkup = true;
  // The service's id of the notification shown under each key.
  QHash<QString, uint> m_ids;
  // Keys whose Notify is still unanswered, with what to show once it is:
  // sending at once would stack a second bubble.
  QHash<QString, Pending> m_waiting;
  QSet<QString> m_inFlight;
  QSet<QString> m_closeWhenAnswered;
};

}  // namespace hollowmere
