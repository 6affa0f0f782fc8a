/*
 * Keeps the notebook pane's state: the cards of one stage loaded from /api/projects, the detail of
 * the one record open in the modal, and, for ideas, the scope's messages that no record links yet.
 * Loads come from a repeating poll, from a debounced realtime event and from explicit calls. They
 * run one at a time through runLoads, and a call made while one runs only queues one more pass. A
 * generation counter makes a pass that began before a record was opened run again instead of
 * applying its results. Changes also run one at a time, through perform. perform waits in settle
 * for a load that covers the change before it clears busy and acts on the answer.
 */
#include "project_notebook.h"

#include "client/signal_wait.h"
#include "project_records.h"
#include "project_texts.h"

#include <QJsonArray>
#include <QTimer>

#include <chrono>

namespace hollowmere {

using namespace projects;

namespace {
QString idOf(const QJsonObject& record) { return record.value(QStringLiteral("id")).toString(); }

// A missing key and JSON null both count as no value.
bool hasValue(const QJsonValue& value) { return !value.isNull() && !value.isUndefined(); }
}  // namespace

ProjectNotebookState::ProjectNotebookState(QObject* parent)
    : QObject(parent),
      m_poll(new QTimer(this)),
      m_debounce(new QTimer(this)),
      m_discard(new QTimer(this)),
      m_loose(new RecordListModel(false, this)) {
  // Only the poll repeats. Each start of the debounce or discard timer fires it once and moves its
  // deadline.
  m_debounce->setSingleShot(true);
  m_discard->setSingleShot(true);
  connect(m_poll, &QTimer::timeout, this, &ProjectNotebookState::load);
  connect(m_debounce, &QTimer::timeout, this, &ProjectNotebookState::load);
  // When the modal closes, its record is cleared only when this fires, so the closing animation
  // still has a record to show. openProject stops this timer.
  connect(m_discard, &QTimer::timeout, this, [this] {
    m_modal = QJsonObject();
    notify();
  });
}

ProjectNotebookState::~ProjectNotebookState() { dispose(); }

void ProjectNotebookState::setChat(ChatState* chat) {
  if (chat == m_chat) return;
  m_chat = chat;
  notify();
  // A start that was asked for before any chat was given runs now.
  if (m_startAsked) start();
}

void ProjectNotebookState::setStage(const QString& stage) {
  // Any stage other than "idea" is kept as "project", so "" or "projects" both become "project".
  const QString normal = stage == QLatin1String("idea") ? stage : QStringLiteral("project");
  if (normal == m_stage) return;
  m_stage = normal;
  notify();
}

void ProjectNotebookState::setScope(ChatState* scope) {
  if (scope == m_scope) return;
  // Drops the old scope's connection before the new one is made, so changes in a scope no longer
  // shown do not refresh the loose list.
  if (m_scope) disconnect(m_scope, nullptr, this, nullptr);
  m_scope = scope;
  if (m_scope)
    connect(m_scope, &ChatState::changed, this, [this] {
      syncLoose();
      notify();
    });
  syncLoose();
  notify();
}

void ProjectNotebookState::start() {
  m_startAsked = true;
  // A repeated start, or a start after dispose, does nothing. Without a chat, the call only
  // records the request, and setChat acts on it later.
  if (m_started || m_disposed || !m_chat) return;
  m_started = true;
  // The guarded pointer lets the callback do nothing if this object is gone when an event arrives.
  QPointer<ProjectNotebookState> self(this);
  m_events = m_chat->events()->subscribe([self](const QJsonObject& event) {
    if (self) self->react(event);
  });
  m_poll->start(pollMs);
  // Loads once right away instead of waiting for the first poll tick.
  load();
}

void ProjectNotebookState::dispose() {
  // The flag is set first, so coroutines still suspended see it when they resume and stop without
  // touching state.
  m_disposed = true;
  m_events.reset();
  m_poll->stop();
  m_debounce->stop();
  m_discard->stop();
}

void ProjectNotebookState::react(const QJsonObject& event) {
  const QString type = event.value(QStringLiteral("type")).toString();
  // Each matching event restarts the single-shot debounce. A burst of events within debounceMs
  // (200 ms by default) causes one load.
  if (type == QLatin1String("projects.updated") || type == QLatin1String("reconnected")) m_debounce->start(debounceMs);
}

QString ProjectNotebookState::caption() const {
  return ideas() ? projects::texts::ideasCaption : projects::texts::projectsCaption;
}
QString ProjectNotebookState::newText() const {
  return ideas() ? projects::texts::newIdea : projects::texts::newProject;
}
QString ProjectNotebookState::emptyText() const {
  return ideas() ? projects::texts::ideasEmpty : projects::texts::projectsEmpty;
}
QString ProjectNotebookState::editText() const {
  return ideas() ? projects::texts::editIdea : projects::texts::editProject;
}

QVariantList ProjectNotebookState::cards() const {
  QVariantList list;
  // "open" marks the card whose record the modal shows, or showed last.
  for (const QJsonObject& project : m_projects)
    list.append(QVariantMap{
        {QStringLiteral("id"), idOf(project)},
        {QStringLiteral("name"), project.value(QStringLiteral("name")).toString()},
        {QStringLiteral("meta"), notebookCardMeta(project)},
        {QStringLiteral("open"), idOf(project) == m_openId},
        {QStringLiteral("record"), project.toVariantMap()},
    });
  return list;
}

QString ProjectNotebookState::modalLabel() const {
  const QJsonValue stage = m_modal.value(QStringLiteral("stage"));
  // A record that names its stage decides the label. One without a stage takes the pane's own
  // stage.
  const bool idea = hasValue(stage) ? stage.toString() == QLatin1String("idea") : ideas();
  return idea ? QStringLiteral("Idea") : QStringLiteral("Project");
}

QVariantList ProjectNotebookState::modalNotes() const {
  QVariantList rows;
  for (const QJsonValue& item : m_modal.value(QStringLiteral("items")).toArray())
    if (isVisible(item.toObject())) rows.append(notebookRow(item.toObject()));
  return rows;
}

QJsonObject ProjectNotebookState::threadChannel() const {
  // Looks for the chat's channel named "ideas" or "projects". When none matches, or there is no
  // chat, it returns an object with that word as both id and name.
  const QString word = modalLabel() == QLatin1String("Idea") ? QStringLiteral("ideas") : QStringLiteral("projects");
  if (m_chat)
    for (const QJsonObject& channel : m_chat->channels())
      if (channel.value(QStringLiteral("name")).toString() == word) return channel;
  return QJsonObject{{QStringLiteral("id"), word}, {QStringLiteral("name"), word}};
}

QVariantList ProjectNotebookState::projectChoices() const {
  QVariantList list;
  for (const QJsonObject& project : m_projects)
    list.append(QVariantMap{{QStringLiteral("id"), idOf(project)},
                            {QStringLiteral("name"), project.value(QStringLiteral("name")).toString()}});
  return list;
}

// The scope's messages that belong to no idea or project yet.
void ProjectNotebookState::syncLoose() {
  QList<QJsonObject> loose;
  // Only the ideas pane lists loose messages, so a project pane always syncs an empty list. A
  // message is loose when it has no project_id and no loaded record lists its id in message_ids.
  if (m_scope && ideas())
    for (const QJsonObject& message : m_scope->messages())
      if (!hasValue(message.value(QStringLiteral("project_id"))) && !m_linked.contains(idOf(message)))
        loose.append(message);
  m_loose->sync(loose);
}

void ProjectNotebookState::load() {
  if (m_disposed || !m_chat) return;
  // Calls that arrive while a load runs only raise a flag, so any number of them cause at most one
  // extra pass.
  if (m_loading) {
    m_reloadQueued = true;
    return;
  }
  runLoads();
}

// One load after another until none is queued and no project was opened
// while one ran.
QCoro::Task<> ProjectNotebookState::runLoads() {
  QPointer<ProjectNotebookState> self(this);
  // The flag is set before the first await, so a load() called while this pass is suspended queues
  // a pass instead of starting a second one.
  m_loading = true;
  notify();
  while (!m_disposed) {
    // A snapshot taken per pass. openProject bumps the generation, and a pass whose snapshot is
    // stale is run again rather than applied.
    const quint64 generation = m_generation;
    const QSet<QString> openIds = m_openIds;
    QPointer<ChatApi> api = m_chat ? m_chat->api() : nullptr;
    std::optional<QString> failure;
    QList<QJsonObject> all;
    QList<QJsonObject> cards;
    QList<QJsonObject> details;
    try {
      // Without a client, the pass fails the same way a failed request does, and its error text is
      // shown.
      if (!api) throw ApiException(hollowmere::texts::couldNotConnect);
      const QString listPath = QStringLiteral("/api/projects");
      const QJsonValue answer = co_await api->request(listPath);
      if (!self) co_return;
      for (const QJsonValue& value : answer.toObject().value(QStringLiteral("projects")).toArray()) {
        const QJsonObject record = value.toObject();
        all.append(record);
        // Archived records are hidden, except the one in m_openId, which stays listed even after
        // its modal closes.
        const bool kept = !isArchived(record) || idOf(record) == m_openId;
        // isProject counts a record with no stage as a project, so such a record shows on the
        // project pane and never on the ideas pane.
        const bool here = ideas() ? !isProject(record) : isProject(record);
        if (kept && here) cards.append(record);
      }
      // At most the one open record: its detail follows the server.
      for (const QJsonObject& card : cards) {
        // openIds holds at most one id, so a pass makes at most one detail request. api is checked
        // again because the client can go away during the list request.
        if (!openIds.contains(idOf(card)) || !api) continue;
        const QString detailPath = QStringLiteral("/api/projects/") + idOf(card);
        const QJsonValue detail = co_await api->request(detailPath);
        if (!self) co_return;
        details.append(detail.toObject());
      }
    } catch (...) {
      failure = errorText(std::current_exception());
    }
    // The object can be destroyed while a request is awaited, and then nothing below may run.
    if (!self) co_return;
    if (m_disposed) break;
    // A record was opened while this pass ran. continue runs the pass again with the new open id
    // and does not check the queued flag.
    if (m_generation != generation) continue;
    if (failure) {
      // On failure, the previous cards, links and modal record stay as they were, and only the
      // error text changes.
      m_error = failure;
    } else {
      m_projects = cards;
      // Built from every record of both stages, including archived ones, so a message that a
      // project links never shows as loose on the ideas pane.
      m_linked.clear();
      for (const QJsonObject& record : all)
        for (const QJsonValue& id : record.value(QStringLiteral("message_ids")).toArray())
          m_linked.insert(id.toString());
      // Open ids whose card has left the list are dropped, so the next pass makes no detail
      // request for them.
      QSet<QString> kept;
      for (const QJsonObject& card : cards)
        if (m_openIds.contains(idOf(card))) kept.insert(idOf(card));
      m_openIds = kept;
      for (const QJsonObject& detail : details)
        if (m_modalOpen && idOf(detail) == idOf(m_modal)) m_modal = detail;
      m_error.reset();
      syncLoose();
    }
    // Stops here unless a load was asked for during this pass. Otherwise the flag is cleared and
    // the loop runs again.
    if (!m_reloadQueued) break;
    m_reloadQueued = false;
    notify();
  }
  m_loading = false;
  notify();
}

// Waits for a load that covers the present state.
QCoro::Task<> ProjectNotebookState::settle() {
  QPointer<ProjectNotebookState> self(this);
  // With no load running, it runs one and awaits it to the end.
  if (!m_loading) {
    co_await runLoads();
    co_return;
  }
  // A pass is already running and may have read the server before the change. Queuing another pass
  // makes the wait cover the change.
  m_reloadQueued = true;
  using namespace std::chrono_literals;
  SignalWait wait(
      this, &ProjectNotebookState::changed, [self] { return !self || !self->m_loading; }, 120s);
  co_await wait;
}

void ProjectNotebookState::openProject(const QJsonObject& record) {
  // Ignored after dispose, while a modal is open, or for a record with no id.
  if (m_disposed || m_modalOpen || idOf(record).isEmpty()) return;
  // Stops a pending discard, so clearing the previous record cannot blank this one.
  m_discard->stop();
  // The passed record shows at once. modalLoading stays true until a detail that holds "items"
  // replaces it.
  m_modal = record;
  m_modalOpen = true;
  // Invalidates any pass already running, so it cannot overwrite state that was loaded before this
  // record was opened.
  ++m_generation;
  m_openId = idOf(record);
  m_openIds = {m_openId};
  notify();
  // Loads now rather than at the next poll, to fetch the detail of the record just opened.
  load();
}

void ProjectNotebookState::modalClosed() {
  if (!m_modalOpen) return;
  m_modalOpen = false;
  // Clearing openIds stops later loads from fetching the detail. m_openId stays, so an archived
  // record that was open remains among the cards.
  m_openIds.clear();
  notify();
  // Not after dispose, so nothing changes state once the notebook is gone.
  if (!m_disposed) m_discard->start(modalKeepMs);
}

void ProjectNotebookState::loadOlder() {
  if (m_scope && !m_disposed) olderPage();
}

QCoro::Task<> ProjectNotebookState::olderPage() {
  QPointer<ChatState> scope = m_scope;
  // Held in a guarded pointer, so the error is reported only if the chat still exists when
  // loadOlder throws.
  QPointer<ChatState> chat = m_chat;
  try {
    co_await scope->loadOlder();
  } catch (...) {
    // The workspace's banner, not the notebook, reports it.
    if (chat) chat->showError(std::current_exception());
  }
}

QJsonObject ProjectNotebookState::draftFor(const QJsonObject& project, const QJsonObject& item) const {
  return m_drafts.value(draftKey(idOf(project), item));
}

void ProjectNotebookState::saveNote(const QJsonObject& project, const QJsonObject& item, const QJsonObject& body) {
  // A new note needs its project's id, while a correction needs only the item. Otherwise the call
  // does nothing and stores no draft.
  if (m_disposed || (item.isEmpty() && idOf(project).isEmpty())) return;
  const QString draft = draftKey(idOf(project), item);
  // The body is kept as a draft before anything is sent, so a failed or dropped save can be found
  // again through draftFor.
  m_drafts.insert(draft, body);
  Change made;
  if (!item.isEmpty()) {
    made = change(QStringLiteral("PATCH"), QStringLiteral("/api/project-items/") + idOf(item), body);
  } else {
    // A new note is dropped while another change runs, before any client id is made, and its draft
    // stays.
    if (m_busy) return;
    // The same project and the same body give the same key, and so the same clientId. The id is
    // forgotten only when the post succeeds, so retrying a failed post reuses it.
    const QString key = retryKey(idOf(project), body);
    QJsonObject sent = body;
    sent.insert(QStringLiteral("shareToChat"), true);
    sent.insert(QStringLiteral("clientId"), clientIdFor(m_clientIds, key));
    made = change(QStringLiteral("POST"), QStringLiteral("/api/projects/") + idOf(project) + QStringLiteral("/items"),
                  sent, After::ForgetClientId, key);
  }
  made.draftKey = draft;
  perform(made);
}

void ProjectNotebookState::saveProject(const QJsonObject& project, const QJsonObject& body) {
  if (!project.isEmpty()) {
    perform(change(QStringLiteral("PATCH"), QStringLiteral("/api/projects/") + idOf(project), body));
    return;
  }
  QJsonObject sent = body;
  // A new record is created in the pane's own stage.
  sent.insert(QStringLiteral("stage"), m_stage);
  perform(change(QStringLiteral("POST"), QStringLiteral("/api/projects"), sent, After::OpenAnswer));
}

void ProjectNotebookState::move(const QJsonObject& project, bool fromModal) {
  // Moves the record to the stage opposite this pane's, with the revision the caller's copy holds.
  const QJsonObject body{{QStringLiteral("stage"), ideas() ? QStringLiteral("project") : QStringLiteral("idea")},
                         {QStringLiteral("revision"), project.value(QStringLiteral("revision"))}};
  perform(change(QStringLiteral("POST"), QStringLiteral("/api/projects/") + idOf(project) + QStringLiteral("/stage"),
                 body, fromModal ? After::CloseModal : After::Nothing));
}

QCoro::Task<> ProjectNotebookState::perform(Change change) {
  QPointer<ProjectNotebookState> self(this);
  // Dropped while another change runs, after dispose, or without a client. The caller is not told.
  if (m_busy || m_disposed || !m_chat || !m_chat->api()) co_return;
  m_busy = true;
  notify();
  const ChangeResult result = co_await send(m_chat->api(), change);
  const std::optional<QString>& failure = result.failure;
  const QJsonValue& answer = result.answer;
  // The object may have gone while the request ran, and then nothing below may touch it.
  if (!self) co_return;
  if (failure) {
    // A failure keeps the client id and the draft, so a later retry reuses both.
    if (!m_disposed) m_error = failure;
  } else {
    // Only a successful post forgets its client id. A later note with the same body then gets a
    // new id.
    if (change.after == After::ForgetClientId) m_clientIds.remove(change.retryKey);
    if (!change.draftKey.isEmpty()) m_drafts.remove(change.draftKey);
    if (!m_disposed) {
      // Waits for a load that covers the change before busy clears, so the next change and the
      // follow-up action see the server's state.
      co_await settle();
      if (!self) co_return;
    }
  }
  // After dispose, busy is left set, and no later change starts.
  if (m_disposed) co_return;
  m_busy = false;
  notify();
  if (failure) co_return;
  // OpenAnswer opens the record the server returned. CloseModal asks to close only if the modal is
  // still open and the last load reported no error.
  if (change.after == After::OpenAnswer) openProject(answer.toObject());
  else if (change.after == After::CloseModal && !m_error && m_modalOpen) emit closeModalRequested();
}

}  // namespace hollowmere
