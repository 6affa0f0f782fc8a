#pragma once

#include "client/chat_state.h"
#include "client/event_stream.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

namespace hollowmere {

// A call's record as the server has it, for a dialog that shows it: loaded
// when the dialog opens and again at each "call.updated" of that call until
// it closes. An answer that a later load overtook is dropped, so a slow old
// answer never replaces a newer one.
class CallRecordFeed : public QObject {
  Q_OBJECT

 public:
  explicit CallRecordFeed(QObject* parent = nullptr) : QObject(parent) {}

  // Subscribes to the call's updates and starts the first load; once.
  void open(ChatState* chat, const QString& callId);
  void close();
  bool closed() const { return m_closed; }

  // "/api/calls/ID".
  QString path() const { return QStringLiteral("/api/calls/") + m_callId; }
  QCoro::Task<> load();
  // Asks the server to prepare the call's replay or transcript again
  // (ROUTE: "/retry-replay" or "/retry-transcript"), then loads. The
  // request's failure comes back, for each dialog reports it its own way.
  QCoro::Task<std::optional<QString>> retry(QString route);
  // How many records have been fetched: tests see a reload happen.
  int loads() const { return m_loads; }

 signals:
  void loaded(const QJsonObject& record);
  void failed(const QString& error);

 private:
  QPointer<ChatState> m_chat;
  QString m_callId;
  std::unique_ptr<EventSubscription> m_events;
  quint64 m_generation = 0;
  int m_loads = 0;
  bool m_started = false;
  bool m_closed = false;
};

}  // namespace hollowmere
