/*
 * Drives the projects view. start() subscribes to realtime events and starts a poll; both, like
 * open() and back(), end in load(). load() sends the list request and the open-project request
 * through one serialised loop in runLoads(). Changes go through perform(), which holds m_busy so
 * only one runs at a time. It keeps note drafts and client ids until the server accepts a change,
 * then waits in settle() for a load that covers it. Getters read the last overview and detail
 * answers, and changed() announces every state change. dispose() stops timers and events, and the
 * disposed flag is checked after each await.
 */
#include "projects_view.h"

#include "client/signal_wait.h"
#include "project_records.h"
#include "project_source.h"
#include "project_texts.h"

#include <QJsonArray>
#include <algorithm>
#include <QTimer>
#include <QUuid>

#include <chrono>

namespace hollowmere {

using namespace projects;

ProjectsViewState::ProjectsViewState(QObject* parent)
    : QObject(parent), m_poll(new QTimer(this)), m_debounce(new QTimer(this)) {
  // The poll repeats. The debounce fires once, and each event restarts it, so a burst of events
  // arriving within debounceMs yields one load.
  m_debounce->setSingleShot(true);
  connect(m_poll, &QTimer::timeout, this, &ProjectsViewState::load);
  connect(m_debounce, &QTimer::timeout, this, &ProjectsViewState::load);
}

// Stops timers and the subscription so nothing can start after destruction.
ProjectsViewState::~ProjectsViewState() { dispose(); }

void ProjectsViewState::setChat(ChatState* chat) {
  // Setting the same chat again emits nothing.
  if (chat == m_chat) return;
  m_chat = chat;
  notify();
}

void ProjectsViewState::start() {
  // m_events doubles as the started flag, so a second start() does nothing. After dispose(),
  // m_disposed keeps it from starting again.
  if (m_disposed || !m_chat || m_events) return;
  QPointer<ProjectsViewState> self(this);
  // The callback captures a QPointer, not this, so an event that arrives after destruction is
  // ignored.
  m_events = m_chat->events()->subscribe([self](const QJsonObject& event) {
    if (self) self->react(event);
  });
  m_poll->start(pollMs);
  load();
}

void ProjectsViewState::dispose() {
  m_disposed = true;
  m_events.reset();
  m_poll->stop();
  m_debounce->stop();
}

void ProjectsViewState::react(const QJsonObject& event) {
  const QString type = event.value(QStringLiteral("type")).toString();
  // "connected" is named for the view; our own connection says "reconnected".
  if (type != QLatin1String("projects.updated") && type != QLatin1String("connected") &&
      type != QLatin1String("reconnected"))
    return;
  m_debounce->start(debounceMs);
}

QString ProjectsViewState::display() const {
  // Shows "waiting" until the first list answer or error arrives. After that the choice depends
  // only on the selection, so "detail" shows even before the project's answer is in.
  if (!m_overview && !m_error) return QStringLiteral("waiting");
  return m_selectedId.isNull() ? QStringLiteral("list") : QStringLiteral("detail");
}

QString ProjectsViewState::addText() const {
  return m_selectedId.isNull() ? projects::texts::newProject : projects::texts::addNote;
}

QString ProjectsViewState::historyToggleText() const {
  return m_showHistory ? projects::texts::currentView : projects::texts::historyAndUndo;
}

QJsonObject ProjectsViewState::ai() const {
  return m_overview ? m_overview->value(QStringLiteral("ai")).toObject() : QJsonObject();
}

QString ProjectsViewState::bannerText() const { return projects::bannerText(ai()); }
// The field is compared with true rather than converted, so a missing or non-boolean field counts
// as false.
bool ProjectsViewState::running() const { return ai().value(QStringLiteral("running")) == QJsonValue(true); }
bool ProjectsViewState::configured() const { return ai().value(QStringLiteral("configured")) == QJsonValue(true); }
// Also false while a change is under way, since m_busy lasts until the follow-up load ends.
bool ProjectsViewState::canSync() const { return configured() && !running() && !m_busy; }

QString ProjectsViewState::settingsText() const {
  return configured() ? projects::texts::aiAndNotes : projects::texts::connectAiButton;
}

QString ProjectsViewState::businessQuestionsText() const { return businessQuestionsLine(ai()); }

namespace {
QList<QJsonObject> projectsOf(const std::optional<QJsonObject>& overview) {
  QList<QJsonObject> list;
  if (!overview) return list;
  for (const QJsonValue& value : overview->value(QStringLiteral("projects")).toArray())
    if (isProject(value.toObject())) list.append(value.toObject());
  return list;
}
}  // namespace

QVariantList ProjectsViewState::cards() const {
  QVariantList list;
  for (const QJsonObject& project : projectsOf(m_overview)) {
    const bool archived = isArchived(project);
    if (archived && !m_showArchived) continue;
    list.append(QVariantMap{
        {QStringLiteral("id"), project.value(QStringLiteral("id")).toString()},
        {QStringLiteral("title"),
         project.value(QStringLiteral("name")).toString() + (archived ? projects::texts::archivedSuffix : QString())},
        {QStringLiteral("position"), project.value(QStringLiteral("position")).toString()},
        {QStringLiteral("meta"), cardMeta(project)},
    });
  }
  return list;
}

bool ProjectsViewState::listEmpty() const {
  const auto all = projectsOf(m_overview);
  // A missing "archived" field reads as 0 here, so such a project counts as not archived and the
  // list is not empty.
  return std::none_of(all.begin(), all.end(),
                      [](const QJsonObject& p) { return p.value(QStringLiteral("archived")).toInteger() == 0; });
}

QString ProjectsViewState::archiveToggleText() const {
  const auto all = projectsOf(m_overview);
  // Returns empty text when no project is archived.
  if (std::none_of(all.begin(), all.end(), [](const QJsonObject& p) { return isArchived(p); })) return {};
  return m_showArchived ? projects::texts::hideArchived : projects::texts::showArchived;
}

QString ProjectsViewState::detailName() const { return detail().value(QStringLiteral("name")).toString(); }
QString ProjectsViewState::detailGoal() const { return detail().value(QStringLiteral("goal")).toString(); }

NoteContext ProjectsViewState::noteContext() const {
  NoteContext context;
  context.history = detail().value(QStringLiteral("history")).toArray();
  // The user's own entry is inserted after the members, so their name wins if the same id appears
  // in both.
  if (m_chat) {
    for (const QJsonObject& member : m_chat->members())
      context.people.insert(member.value(QStringLiteral("id")).toString(),
                            member.value(QStringLiteral("name")).toString());
    if (const auto user = m_chat->user()) {
      context.myId = user->value(QStringLiteral("id")).toString();
      context.people.insert(context.myId, user->value(QStringLiteral("name")).toString());
    }
  }
  context.fileNames = m_fileNames;
  return context;
}

QVariantList ProjectsViewState::sections() const {
  return noteSections(detail().value(QStringLiteral("items")).toArray(), noteContext());
}

void ProjectsViewState::nameFiles() {
  for (const QJsonValue& item : detail().value(QStringLiteral("items")).toArray()) {
    if (!isVisible(item.toObject())) continue;
    for (const QJsonValue& source : item.toObject().value(QStringLiteral("sources")).toArray()) {
      const QString id = source.toObject().value(QStringLiteral("id")).toString();
      // Entries that are hidden or have no id are skipped, and so is any id already in
      // m_fileNames.
      if (!needsFileName(source.toObject()) || id.isEmpty() || m_fileNames.contains(id)) continue;
      // The empty name marks the lookup as under way. Every successful load ends in nameFiles(),
      // so without this marker each poll would ask again. A failed lookup keeps the empty name and
      // is never retried.
      m_fileNames.insert(id, QString());
      nameFile(id);
    }
  }
}

// The id is taken by value because the coroutine runs on after the caller's argument is gone.
QCoro::Task<> ProjectsViewState::nameFile(QString sourceId) {
  QPointer<ProjectsViewState> self(this);
  QPointer<ChatApi> api = m_chat ? m_chat->api() : nullptr;
  if (!api) co_return;
  QString name;
  try {
    const QString path = ProjectSourceDialogState::sourcePath(sourceId);
    const QJsonValue answer = co_await api->request(path);
    name = answer.toObject()
               .value(QStringLiteral("message"))
               .toObject()
               .value(QStringLiteral("file_name"))
               .toString()
               .trimmed();
  } catch (...) {
    // The chip keeps its empty quote; the source dialog still opens.
  }
  // A failed or blank lookup leaves the empty placeholder and sends no notification.
  if (!self || m_disposed || name.isEmpty()) co_return;
  m_fileNames.insert(sourceId, name);
  notify();
}

bool ProjectsViewState::hasVisibleNotes() const {
  const QJsonArray items = detail().value(QStringLiteral("items")).toArray();
  return std::any_of(items.begin(), items.end(), [](const QJsonValue& item) { return isVisible(item.toObject()); });
}

QVariantList ProjectsViewState::history() const {
  QVariantList tiles;
  for (const QJsonValue& entry : detail().value(QStringLiteral("history")).toArray()) {
    QVariantMap tile = historyTile(entry.toObject());
    // Each tile also carries its raw history entry as a map.
    tile.insert(QStringLiteral("entry"), entry.toObject().toVariantMap());
    tiles.append(tile);
  }
  return tiles;
}

QVariantList ProjectsViewState::projectChoices() const {
  QVariantList list;
  for (const QJsonObject& project : projectsOf(m_overview))
    list.append(QVariantMap{{QStringLiteral("id"), project.value(QStringLiteral("id")).toString()},
                            {QStringLiteral("name"), project.value(QStringLiteral("name")).toString()}});
  return list;
}

void ProjectsViewState::load() {
  if (m_disposed || !m_chat) return;
  // A call during a running load only marks it to go again, so loads never overlap.
  if (m_loading) {
    m_reloadQueued = true;
    return;
  }
  runLoads();
}

// One load after another until none is queued and the selection it was made
// for is still the current one.
QCoro::Task<> ProjectsViewState::runLoads() {
  QPointer<ProjectsViewState> self(this);
  m_loading = true;
  notify();
  for (;;) {
    // The selection is captured at the start of each pass, so an answer can be matched to the
    // selection it was asked for.
    const QString selected = m_selectedId;
    QPointer<ChatApi> api = m_chat ? m_chat->api() : nullptr;
    std::optional<QString> failure;
    QJsonObject list;
    std::optional<QJsonObject> detail;
    if (!api) {
      failure = hollowmere::texts::couldNotConnect;
    } else {
      try {
        const QString listPath = QStringLiteral("/api/projects");
        const QJsonValue listAnswer = co_await api->request(listPath);
        if (!self) co_return;
        list = listAnswer.toObject();
        // api is checked again because the QPointer empties if the api object was destroyed during
        // the first await.
        if (!selected.isNull() && api) {
          const QString detailPath = QStringLiteral("/api/projects/") + selected;
          const QJsonValue detailAnswer = co_await api->request(detailPath);
          if (!self) co_return;
          detail = detailAnswer.toObject();
        }
      } catch (...) {
        failure = errorText(std::current_exception());
      }
    }
    if (!self) co_return;
    if (m_disposed) break;
    // A failure sets only the error and leaves the last overview and detail shown. A success is
    // dropped if the selection moved during the pass.
    if (failure) {
      m_error = failure;
    } else if (m_selectedId == selected) {
      m_overview = list;
      m_detail = detail;
      // A record at the idea stage is not shown as a project. The selection is cleared, so the
      // view returns to the list.
      if (m_detail && m_detail->value(QStringLiteral("stage")).toString() == QLatin1String("idea")) {
        m_selectedId = QString();
        m_detail.reset();
      }
      m_error.reset();
      nameFiles();
    }
    // The loop runs again when a reload was queued or the selection moved. For example, open(B)
    // while A's detail is awaited drops A's answer, and the next pass fetches B.
    if (!m_reloadQueued && m_selectedId == selected) break;
    m_reloadQueued = false;
    notify();
  }
  m_loading = false;
  notify();
}

// Waits for a load that covers the present state: the running one is told to
// go again, or a new one runs.
QCoro::Task<> ProjectsViewState::settle() {
  QPointer<ProjectsViewState> self(this);
  // With no load running, this awaits a fresh loop directly.
  if (!m_loading) {
    co_await runLoads();
    co_return;
  }
  // Otherwise the running loop is told to go again. The wait ends when changed() fires with
  // loading false, when the object is gone, or after 120 seconds.
  m_reloadQueued = true;
  using namespace std::chrono_literals;
  SignalWait wait(
      this, &ProjectsViewState::changed, [self] { return !self || !self->m_loading; }, 120s);
  co_await wait;
}

void ProjectsViewState::open(const QString& projectId) {
  m_selectedId = projectId;
  m_detail.reset();
  notify();
  load();
}

void ProjectsViewState::back() {
  m_selectedId = QString();
  m_detail.reset();
  m_showHistory = false;
  notify();
  load();
}

void ProjectsViewState::toggleHistory() {
  m_showHistory = !m_showHistory;
  notify();
}

void ProjectsViewState::toggleArchived() {
  m_showArchived = !m_showArchived;
  notify();
}

void ProjectsViewState::itemStatus(const QJsonObject& item, const QString& status) {
  const QJsonObject body{{QStringLiteral("revision"), item.value(QStringLiteral("revision"))},
                         {QStringLiteral("status"), status},
                         {QStringLiteral("question"), QString()}};
  // The question is sent as an empty string along with the new status and the item's revision.
  perform(change(QStringLiteral("PATCH"),
                 QStringLiteral("/api/project-items/") + item.value(QStringLiteral("id")).toString(), body));
}

QJsonObject ProjectsViewState::draftFor(const QString& projectId, const QJsonObject& item) const {
  return m_drafts.value(draftKey(projectId, item));
}

// The note goes to the project the editor was opened for, even when that
// project has left this view meanwhile (moved to the ideas, say).
void ProjectsViewState::saveNote(const QString& projectId, const QJsonObject& item, const QJsonObject& body) {
  // Nothing is sent without either an item to correct or a project for a new note.
  if (m_disposed || (item.isEmpty() && projectId.isEmpty())) return;
  const QString draft = draftKey(projectId, item);
  // The draft is stored before anything is sent, so if the save is dropped or fails, draftFor()
  // still returns the typed body.
  m_drafts.insert(draft, body);
  Change made;
  if (!item.isEmpty()) {
    made = change(QStringLiteral("PATCH"),
                  QStringLiteral("/api/project-items/") + item.value(QStringLiteral("id")).toString(), body);
  } else {
    // A new note is not sent while another change runs, but its draft is already kept.
    if (m_busy) return;
    const QString key = retryKey(projectId, body);
    // The id comes from m_clientIds under a key built from the project and body. perform() removes
    // that key only after the POST succeeds.
    const QString clientId = clientIdFor(m_clientIds, key);
    QJsonObject sent = body;
    sent.insert(QStringLiteral("shareToChat"), true);
    sent.insert(QStringLiteral("clientId"), clientId);
    made = change(QStringLiteral("POST"), QStringLiteral("/api/projects/") + projectId + QStringLiteral("/items"), sent,
                  After::ForgetClientId, key);
  }
  made.draftKey = draft;
  perform(made);
}

void ProjectsViewState::saveProject(const QJsonObject& project, const QJsonObject& body) {
  // With After::OpenAnswer, a successful answer carrying a different id becomes the selection.
  if (project.isEmpty())
    perform(change(QStringLiteral("POST"), QStringLiteral("/api/projects"), body, After::OpenAnswer));
  else
    perform(change(QStringLiteral("PATCH"),
                   QStringLiteral("/api/projects/") + project.value(QStringLiteral("id")).toString(), body,
                   After::OpenAnswer));
}

void ProjectsViewState::undo(const QJsonObject& entry) {
  // The undo request is sent with no body.
  perform(change(
      QStringLiteral("POST"),
      QStringLiteral("/api/project-history/") + entry.value(QStringLiteral("id")).toString() + QStringLiteral("/undo"),
      std::nullopt));
}

void ProjectsViewState::sync() {
  perform(change(QStringLiteral("POST"), QStringLiteral("/api/projects/sync"), std::nullopt));
}

QCoro::Task<> ProjectsViewState::perform(Change change) {
  QPointer<ProjectsViewState> self(this);
  // A change is dropped, not queued, while another runs.
  if (m_busy || m_disposed || !m_chat || !m_chat->api()) co_return;
  m_busy = true;
  notify();
  const ChangeResult result = co_await send(m_chat->api(), change);
  const std::optional<QString>& failure = result.failure;
  const QJsonValue& answer = result.answer;
  if (!self) co_return;
  if (failure) {
    // On failure the draft and client id stay, and m_busy is cleared below.
    if (!m_disposed) m_error = failure;
  } else {
    if (change.after == After::ForgetClientId) m_clientIds.remove(change.retryKey);
    if (!change.draftKey.isEmpty()) m_drafts.remove(change.draftKey);
    const QString id = answer.toObject().value(QStringLiteral("id")).toString();
    // Switching to the answer's project clears the old detail, so the load in settle() fetches the
    // new project.
    if (change.after == After::OpenAnswer && !id.isEmpty() && id != m_selectedId) {
      m_selectedId = id;
      m_detail.reset();
    }
    notify();
    if (!m_disposed) {
      // m_busy stays set until a load covering this change has ended, so no second change starts
      // from the answers that existed before it.
      co_await settle();
      if (!self) co_return;
    }
  }
  m_busy = false;
  notify();
}

}  // namespace hollowmere
