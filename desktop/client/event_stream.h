#pragma once

#include <QJsonObject>
#include <QObject>
#include <QPointer>

#include <functional>
#include <map>
#include <memory>

namespace hollowmere {

class EventStream;

// Ends its listener's subscription when destroyed, so an owner that keeps it
// as a member cannot be called after it is gone.
class EventSubscription {
 public:
  EventSubscription(EventStream* stream, quint64 id) : m_stream(stream), m_id(id) {}
  ~EventSubscription() { cancel(); }
  EventSubscription(const EventSubscription&) = delete;
  EventSubscription& operator=(const EventSubscription&) = delete;
  void cancel();

 private:
  QPointer<EventStream> m_stream;
  quint64 m_id;
};

// Broadcast stream of event maps. Events are delivered on a later turn of the
// event loop, after the publisher has applied them; late listeners get only
// later events; after close nothing more is delivered.
class EventStream : public QObject {
  Q_OBJECT
 public:
  using Listener = std::function<void(const QJsonObject&)>;

  explicit EventStream(QObject* parent = nullptr) : QObject(parent) {}

  [[nodiscard]] std::unique_ptr<EventSubscription> subscribe(Listener listener) {
    const quint64 id = m_nextId++;
    m_listeners.emplace(id, std::move(listener));
    return std::make_unique<EventSubscription>(this, id);
  }

  void add(QJsonObject event) {
    if (m_closed) return;
    // Listeners subscribed from now on were not there when the event happened.
    const quint64 firstLater = m_nextId;
    QMetaObject::invokeMethod(
        this, [this, event, firstLater] { deliver(event, firstLater); }, Qt::QueuedConnection);
  }

  void close() {
    m_closed = true;
    m_listeners.clear();
  }
  bool isClosed() const { return m_closed; }
  int listenerCount() const { return int(m_listeners.size()); }

 private:
  friend class EventSubscription;

  void deliver(const QJsonObject& event, quint64 firstLater) {
    if (m_closed) return;
    QList<quint64> ids;
    for (const auto& entry : m_listeners)
      if (entry.first < firstLater) ids.append(entry.first);
    QPointer<EventStream> self(this);
    for (quint64 id : ids) {
      if (!self || m_closed) return;
      const auto it = m_listeners.find(id);
      if (it == m_listeners.end()) continue;
      // A listener may cancel itself while it runs.
      const Listener listener = it->second;
      listener(event);
    }
  }

  std::map<quint64, Listener> m_listeners;
  quint64 m_nextId = 1;
  bool m_closed = false;
};

inline void EventSubscription::cancel() {
  if (m_stream) m_stream->m_listeners.erase(m_id);
  m_stream = nullptr;
}

}  // namespace hollowmere
