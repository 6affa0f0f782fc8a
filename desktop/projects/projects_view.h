#pragma once

#include "client/chat_state.h"
#include "project_change.h"
#include "project_records.h"
#include "client/event_stream.h"

#include <QCoroTask>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QVariant>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

class QTimer;

namespace hollowmere {

// The state part of the projects view: the last answers of the server for the
// list and the open project, the serialised loads that keep them current, and
// the changes a partner makes, one at a time.
class ProjectsViewState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(hollowmere::ChatState* chat READ chat WRITE setChat NOTIFY changed)
  // "waiting", "list" or "detail".
  Q_PROPERTY(QString display READ display NOTIFY changed)
  Q_PROPERTY(QString selectedId READ selectedId NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(bool showHistory READ showHistory NOTIFY changed)
  Q_PROPERTY(bool showArchived READ showArchived NOTIFY changed)
  // "New project" on the list, "Add a note" in a project.
  Q_PROPERTY(QString addText READ addText NOTIFY changed)
  Q_PROPERTY(QString historyToggleText READ historyToggleText NOTIFY changed)

  Q_PROPERTY(QString bannerText READ bannerText NOTIFY changed)
  Q_PROPERTY(bool running READ running NOTIFY changed)
  Q_PROPERTY(bool configured READ configured NOTIFY changed)
  Q_PROPERTY(bool canSync READ canSync NOTIFY changed)
  // "Connect AI" or "AI & business notes".
  Q_PROPERTY(QString settingsText READ settingsText NOTIFY changed)
  // The link to business notes that need clarification; empty when none.
  Q_PROPERTY(QString businessQuestionsText READ businessQuestionsText NOTIFY changed)

  // The list: project cards, the empty state and the archive toggle.
  Q_PROPERTY(QVariantList cards READ cards NOTIFY changed)
  Q_PROPERTY(bool listEmpty READ listEmpty NOTIFY changed)
  Q_PROPERTY(QString archiveToggleText READ archiveToggleText NOTIFY changed)

  // The open project: the whole record, its sections and its history.
  Q_PROPERTY(QJsonObject detail READ detail NOTIFY changed)
  Q_PROPERTY(bool hasDetail READ hasDetail NOTIFY changed)
  Q_PROPERTY(QString detailName READ detailName NOTIFY changed)
  Q_PROPERTY(QString detailGoal READ detailGoal NOTIFY changed)
  Q_PROPERTY(QVariantList sections READ sections NOTIFY changed)
  Q_PROPERTY(bool hasVisibleNotes READ hasVisibleNotes NOTIFY changed)
  Q_PROPERTY(QVariantList history READ history NOTIFY changed)
  // What the note editor offers in its "Project" field.
  Q_PROPERTY(QVariantList projectChoices READ projectChoices NOTIFY changed)

 public:
  explicit ProjectsViewState(QObject* parent = nullptr);
  ~ProjectsViewState() override;

  ChatState* chat() const { return m_chat; }
  void setChat(ChatState* chat);

  QString display() const;
  QString selectedId() const { return m_selectedId; }
  QString error() const { return m_error.value_or(QString()); }
  bool loading() const { return m_loading; }
  bool busy() const { return m_busy; }
  bool showHistory() const { return m_showHistory; }
  bool showArchived() const { return m_showArchived; }
  std::optional<QJsonObject> overview() const { return m_overview; }
  QString addText() const;
  QString historyToggleText() const;

  QString bannerText() const;
  bool running() const;
  bool configured() const;
  bool canSync() const;
  QString settingsText() const;
  QString businessQuestionsText() const;

  QVariantList cards() const;
  bool listEmpty() const;
  QString archiveToggleText() const;

  QJsonObject detail() const { return m_detail.value_or(QJsonObject()); }
  bool hasDetail() const { return m_detail.has_value(); }
  QString detailName() const;
  QString detailGoal() const;
  QVariantList sections() const;
  bool hasVisibleNotes() const;
  QVariantList history() const;
  QVariantList projectChoices() const;

  // Subscribes to the realtime events, starts the poll and loads.
  Q_INVOKABLE void start();
  // Ends the subscription and the timers: nothing loads after this.
  Q_INVOKABLE void dispose();

  // Fetches the list and the open project; coalesced while one runs.
  Q_INVOKABLE void load();
  Q_INVOKABLE void open(const QString& projectId);
  Q_INVOKABLE void back();
  Q_INVOKABLE void toggleHistory();
  Q_INVOKABLE void toggleArchived();

  // Changes, each dropped while another runs.
  Q_INVOKABLE void itemStatus(const QJsonObject& item, const QString& status);
  // A note body from the note editor opened for `projectId`: a new note of
  // that project when `item` is empty, else a correction of `item`. The
  // body is kept as a draft until the server has it.
  Q_INVOKABLE void saveNote(const QString& projectId, const QJsonObject& item, const QJsonObject& body);
  // The body typed for a new note of `projectId` (empty `item`) or for a
  // correction of `item` that has not gone through; empty when none.
  Q_INVOKABLE QJsonObject draftFor(const QString& projectId, const QJsonObject& item) const;
  // A project body from the project dialog: a new project when `project`
  // is empty, else an edit of it.
  Q_INVOKABLE void saveProject(const QJsonObject& project, const QJsonObject& body);
  Q_INVOKABLE void undo(const QJsonObject& entry);
  Q_INVOKABLE void sync();

  // The client ids kept for new notes that have not gone through yet.
  QHash<QString, QString> clientIds() const { return m_clientIds; }

  // Periods in milliseconds; tests lengthen the poll.
  int pollMs = 10000;
  int debounceMs = 200;

 signals:
  void changed();

 private:
  void notify() { emit changed(); }
  void react(const QJsonObject& event);
  QJsonObject ai() const;
  QCoro::Task<> runLoads();
  QCoro::Task<> settle();
  QCoro::Task<> perform(projects::Change change);
  projects::NoteContext noteContext() const;
  // Looks up, once each, the files that name the chips of cited messages
  // holding only a file.
  void nameFiles();
  QCoro::Task<> nameFile(QString sourceId);

  QPointer<ChatState> m_chat;
  std::unique_ptr<EventSubscription> m_events;
  QTimer* m_poll;
  QTimer* m_debounce;
  std::optional<QJsonObject> m_overview;
  QString m_selectedId;
  std::optional<QJsonObject> m_detail;
  std::optional<QString> m_error;
  bool m_loading = false;
  bool m_reloadQueued = false;
  bool m_busy = false;
  bool m_showHistory = false;
  bool m_showArchived = false;
  bool m_disposed = false;
  QHash<QString, QString> m_clientIds;
  QHash<QString, QJsonObject> m_drafts;
  // File names by source id; an empty name is a lookup under way or one
  // that found no file.
  QHash<QString, QString> m_fileNames;
};

}  // namespace hollowmere
