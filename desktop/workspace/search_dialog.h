#pragma once

#include "client/chat_state.h"
#include "list_outcome.h"
#include "record_list_model.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

#include <optional>

class QTimer;

namespace hollowmere {

// The state part of the search dialog: the query's debounce and the outcome
// of the latest search.
class SearchDialogState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(hollowmere::ChatState* chat READ chat WRITE setChat NOTIFY changed)
  // "prompt", "failed", "loading", "empty" or "rows".
  Q_PROPERTY(QString status READ status NOTIFY changed)
  // The text shown instead of rows, if any.
  Q_PROPERTY(QString message READ message NOTIFY changed)
  Q_PROPERTY(hollowmere::RecordListModel* results READ results CONSTANT)
  Q_PROPERTY(bool debouncing READ debouncing NOTIFY changed)

 public:
  static constexpr int debounceMs = 300;

  explicit SearchDialogState(QObject* parent = nullptr);
  ~SearchDialogState() override;

  ChatState* chat() const { return m_chat; }
  void setChat(ChatState* chat);
  QString status() const;
  QString message() const;
  RecordListModel* results() const { return m_results; }
  bool debouncing() const;

  // Every edit of the field, with its new text.
  Q_INVOKABLE void edit(const QString& text);
  // The dialog has closed: no search starts after this.
  Q_INVOKABLE void close();

 signals:
  void changed();

 private:
  void notify() { emit changed(); }
  void fire();
  QCoro::Task<> run(QString query);

  QPointer<ChatState> m_chat;
  QTimer* m_debounce;
  QString m_query;
  // Whether a search has gone out since the field was last empty.
  bool m_searched = false;
  std::optional<ListOutcome> m_outcome;
  qint64 m_generation = 0;
  RecordListModel* m_results;
  bool m_closed = false;
};

}  // namespace hollowmere
