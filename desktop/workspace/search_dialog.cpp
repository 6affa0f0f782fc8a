#include "search_dialog.h"

#include "texts.h"

#include <QTimer>

namespace hollowmere {

SearchDialogState::SearchDialogState(QObject* parent)
    : QObject(parent), m_debounce(new QTimer(this)), m_results(new RecordListModel(false, this)) {
  m_debounce->setSingleShot(true);
  m_debounce->setInterval(debounceMs);
  connect(m_debounce, &QTimer::timeout, this, &SearchDialogState::fire);
}

SearchDialogState::~SearchDialogState() { close(); }

void SearchDialogState::setChat(ChatState* chat) {
  if (chat == m_chat) return;
  m_chat = chat;
  notify();
}

QString SearchDialogState::status() const {
  if (!m_searched) return QStringLiteral("prompt");
  return ListOutcome::statusOf(m_outcome);
}

QString SearchDialogState::message() const {
  const QString now = status();
  if (now == QLatin1String("prompt")) return texts::searchPrompt;
  if (now == QLatin1String("failed")) return m_outcome->error;
  if (now == QLatin1String("empty")) return texts::noMatches;
  return {};
}

bool SearchDialogState::debouncing() const { return m_debounce->isActive(); }

void SearchDialogState::edit(const QString& text) {
  m_debounce->stop();
  if (m_closed) return;
  if (!text.trimmed().isEmpty()) {
    // Sent as typed: the spaces around the words are the user's.
    m_query = text;
    m_debounce->start();
    notify();
    return;
  }
  // Back to the prompt at once; an answer still on its way is dropped.
  m_searched = false;
  m_outcome.reset();
  ++m_generation;
  m_results->sync({});
  notify();
}

void SearchDialogState::close() {
  m_closed = true;
  m_debounce->stop();
}

void SearchDialogState::fire() {
  if (m_closed) return;
  m_searched = true;
  run(m_query);
  notify();
}

// Each search replaces the one before; until it answers, the previous
// outcome stays on screen.
QCoro::Task<> SearchDialogState::run(QString query) {
  QPointer<SearchDialogState> self(this);
  const qint64 generation = ++m_generation;
  QPointer<ChatState> chat = m_chat;
  if (!chat) co_return;
  QCoro::Task<QList<QJsonObject>> request = chat->search(query);
  const ListOutcome outcome = co_await ListOutcome::of(std::move(request));
  if (!self || generation != m_generation) co_return;
  m_outcome = outcome;
  m_results->sync(outcome.rows);
  notify();
}

}  // namespace hollowmere
