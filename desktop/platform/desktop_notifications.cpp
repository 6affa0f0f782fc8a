/*
 * Shows, replaces and closes freedesktop notification bubbles over the session bus, kept under
 * caller-chosen keys. show and close go through connectBus, which hooks the ActionInvoked and
 * NotificationClosed signals once and asks for the service's capabilities. Each key has at most
 * one Notify call in flight. A later show is parked in m_waiting and sent when the answer arrives,
 * and a close during that time is deferred through m_closeWhenAnswered. Without D-Bus support
 * every method is an empty stub.
 */
#include "platform/desktop_notifications.h"

#include "platform/session_bus.h"

#ifdef HOLLOWMERE_HAS_DBUS
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#endif

#include <QGuiApplication>
#include <QVariantMap>

namespace hollowmere {

#ifdef HOLLOWMERE_HAS_DBUS
namespace {
const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString path = QStringLiteral("/org/freedesktop/Notifications");
// The action a click on the bubble itself invokes.
const QString defaultAction = QStringLiteral("default");
}  // namespace

DesktopNotifications::DesktopNotifications(QObject* parent) : QObject(parent) {}

DesktopNotifications::~DesktopNotifications() = default;

QString DesktopNotifications::availability() {
  return sessionServiceMissing({service}, QStringLiteral("the desktop has no notification service"));
}

// The object counts as connected before the capabilities reply arrives. Until that reply comes,
// m_bodyMarkup stays true and bodies are escaped, and an invalid reply leaves it that way.
bool DesktopNotifications::connectBus() {
  if (m_connected) return true;
  if (!sessionBusExpected()) return false;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  bus.connect(service, path, service, QStringLiteral("ActionInvoked"), this, SLOT(onActionInvoked(uint, QString)));
  bus.connect(service, path, service, QStringLiteral("NotificationClosed"), this, SLOT(onClosed(uint, uint)));
  m_connected = true;
  const QDBusMessage ask = QDBusMessage::createMethodCall(service, path, service, QStringLiteral("GetCapabilities"));
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(ask), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* finished) {
    finished->deleteLater();
    const QDBusPendingReply<QStringList> reply = *finished;
    if (reply.isValid()) m_bodyMarkup = reply.value().contains(QStringLiteral("body-markup"));
  });
  return true;
}

void DesktopNotifications::show(const QString& key, const QString& title, const QString& body,
                                const QString& category) {
  if (!connectBus()) return;
  const Pending content{title, body, category};
  // A new show cancels a close that is still waiting on an unanswered Notify for the same key.
  m_closeWhenAnswered.remove(key);
  if (m_inFlight.contains(key)) {
    // Only the newest content waits: a third show before the answer overwrites the second.
    m_waiting.insert(key, content);
    return;
  }
  send(key, content);
}

void DesktopNotifications::send(const QString& key, const Pending& content) {
  QDBusMessage call = QDBusMessage::createMethodCall(service, path, service, QStringLiteral("Notify"));
  const QVariantMap hints{{QStringLiteral("desktop-entry"), QGuiApplication::desktopFileName()},
                          {QStringLiteral("category"), content.category}};
  const QStringList actions{defaultAction, QStringLiteral("Open")};
  // The arguments follow Notify's order: application name, the id to replace (0 for a new bubble),
  // an empty icon, summary, body, actions as key and label pairs, hints, and -1 for the server's
  // default timeout.
  call << QGuiApplication::applicationDisplayName() << m_ids.value(key, 0u) << QString() << content.title
       << (m_bodyMarkup ? content.body.toHtmlEscaped() : content.body) << actions << hints << -1;
  m_inFlight.insert(key);
  // Asynchronous: the window never waits for the desktop's answer.
  auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, key](QDBusPendingCallWatcher* finished) {
    finished->deleteLater();
    const QDBusPendingReply<uint> reply = *finished;
    m_inFlight.remove(key);
    if (reply.isValid()) m_ids.insert(key, reply.value());
    // The parked content is sent at once with the id just stored, so it replaces the bubble
    // instead of stacking a second one.
    if (m_waiting.contains(key)) {
      send(key, m_waiting.take(key));
      return;
    }
    if (m_closeWhenAnswered.remove(key)) close(key);
  });
}

void DesktopNotifications::close(const QString& key) {
  m_waiting.remove(key);
  if (m_inFlight.contains(key)) {
    m_closeWhenAnswered.insert(key);
    return;
  }
  // take drops the key's id; a key with no stored id yields 0, and nothing is sent.
  const uint id = m_ids.take(key);
  if (!id || !m_connected) return;
  QDBusMessage call = QDBusMessage::createMethodCall(service, path, service, QStringLiteral("CloseNotification"));
  call << id;
  QDBusConnection::sessionBus().asyncCall(call);
}

void DesktopNotifications::onActionInvoked(uint id, const QString& action) {
  if (action != defaultAction) return;
  // QHash::key returns a null string for an id this object never stored, and such ids are ignored.
  const QString key = m_ids.key(id);
  if (!key.isNull()) emit activated(key);
}

void DesktopNotifications::onClosed(uint id, uint) {
  // A closed bubble cannot be replaced; the next one under its key is new.
  const QString key = m_ids.key(id);
  if (!key.isNull()) m_ids.remove(key);
}
#else
DesktopNotifications::DesktopNotifications(QObject* parent) : QObject(parent) {}
DesktopNotifications::~DesktopNotifications() = default;
QString DesktopNotifications::availability() { return QStringLiteral("this desktop has no notification service"); }
bool DesktopNotifications::connectBus() { return false; }
void DesktopNotifications::show(const QString&, const QString&, const QString&, const QString&) {}
void DesktopNotifications::send(const QString&, const Pending&) {}
void DesktopNotifications::close(const QString&) {}
void DesktopNotifications::onActionInvoked(uint, const QString&) {}
void DesktopNotifications::onClosed(uint, uint) {}
#endif

}  // namespace hollowmere
