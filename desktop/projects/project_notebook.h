#pragma once

#include "client/chat_state.h"
#include "project_change.h"
#include "client/event_stream.h"
#include "workspace/record_list_model.h"

#include <QCoroTask>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

class QTimer;

namespace hollowmere {

// The state part of the notebook that the "projects" and "ideas" panes show
// in place of their message list: the cards of one stage, the open project
// or idea with its notes, and for ideas the loose messages of the channel.
class ProjectNotebookState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // Configuration, given by the hosting pane before `start`.
  Q_PROPERTY(hollowmere::ChatState* chat READ chat WRITE setChat NOTIFY changed)
  // "idea" or "project".
  Q_PROPERTY(QString stage READ stage WRITE setStage NOTIFY changed)
  // The pane's own conversation; given for ideas only.
  Q_PROPERTY(hollowmere::ChatState* scope READ scope WRITE setScope NOTIFY changed)

  Q_PROPERTY(QString caption READ caption NOTIFY changed)
  Q_PROPERTY(QString newText READ newText NOTIFY changed)
  Q_PROPERTY(QString emptyText READ emptyText NOTIFY changed)
  Q_PROPERTY(QString editText READ editText NOTIFY changed)
  Q_PROPERTY(bool ideas READ ideas NOTIFY changed)
  Q_PROPERTY(QVariantList cards READ cards NOTIFY changed)
  Q_PROPERTY(bool showEmpty READ showEmpty NOTIFY changed)
  Q_PROPERTY(QString openId READ openId NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)

  // The loose messages of the ideas channel, oldest first.
  Q_PROPERTY(hollowmere::RecordListModel* looseMessages READ looseMessages CONSTANT)
  Q_PROPERTY(bool hasOlder READ hasOlder NOTIFY changed)

  // The open modal: the record it shows and what its header reads.
  Q_PROPERTY(bool modalOpen READ modalOpen NOTIFY changed)
  Q_PROPERTY(QJsonObject modal READ modal NOTIFY changed)
  Q_PROPERTY(QString modalLabel READ modalLabel NOTIFY changed)
  Q_PROPERTY(QString modalName READ modalName NOTIFY changed)
  Q_PROPERTY(QString modalGoal READ modalGoal NOTIFY changed)
  Q_PROPERTY(bool modalLoading READ modalLoading NOTIFY changed)
  Q_PROPERTY(QVariantList modalNotes READ modalNotes NOTIFY changed)
  // The channel whose thread holds the open record's comments.
  Q_PROPERTY(QJsonObject threadChannel READ threadChannel NOTIFY changed)
  // What the note editor offers in its "Project" field: the cards.
  Q_PROPERTY(QVariantList projectChoices READ projectChoices NOTIFY changed)

 public:
  explicit ProjectNotebookState(QObject* parent = nullptr);
  ~ProjectNotebookState() override;

  ChatState* chat() const { return m_chat; }
  void setChat(ChatState* chat);
  QString stage() const { return m_stage; }
  void setStage(const QString& stage);
  ChatState* scope() const { return m_scope; }
  void setScope(ChatState* scope);

  bool ideas() const { return m_stage == QLatin1String("idea"); }
  QString caption() const;
  QString newText() const;
  QString emptyText() const;
  QString editText() const;
  QVariantList cards() const;
  QList<QJsonObject> projects() const { return m_projects; }
  bool showEmpty() const { return m_projects.isEmpty() && !m_error; }
  QString openId() const { return m_openId; }
  QString error() const { return m_error.value_or(QString()); }
  bool loading() const { return m_loading; }
  bool busy() const { return m_busy; }
  QSet<QString> linkedMessageIds() const { return m_linked; }
  QSet<QString> openIds() const { return m_openIds; }
  RecordListModel* looseMessages() const { return m_loose; }
  bool hasOlder() const { return m_scope && m_scope->hasOlder(); }

  bool modalOpen() const { return m_modalOpen; }
  QJsonObject modal() const { return m_modal; }
  QString modalLabel() const;
  QString modalName() const { return m_modal.value(QStringLiteral("name")).toString(); }
  QString modalGoal() const { return m_modal.value(QStringLiteral("goal")).toString(); }
  bool modalLoading() const { return m_modalOpen && !m_modal.contains(QStringLiteral("items")); }
  QVariantList modalNotes() const;
  QJsonObject threadChannel() const;
  QVariantList projectChoices() const;
  QHash<QString, QString> clientIds() const { return m_clientIds; }

  // Subscribes to the realtime events, starts the poll and loads; waits
  // for `chat` when it is not given yet.
  Q_INVOKABLE void start();
  // Ends the subscription and the timers: nothing loads or changes after this.
  Q_INVOKABLE void dispose();
  // Fetches the list and the open record's detail; coalesced while one runs.
  Q_INVOKABLE void load();
  // Shows a record (list or detail form, with "id" and "name") in the
  // modal; nothing while one is open or the notebook is gone.
  Q_INVOKABLE void openProject(const QJsonObject& record);
  // The modal window has closed, by whatever means.
  Q_INVOKABLE void modalClosed();
  Q_INVOKABLE void loadOlder();

  // Changes, each dropped while another runs.
  // A note body from the note editor: a new note of `project` when `item`
  // is empty, else a correction of `item`.
  // The body is kept as a draft until the server has it.
  Q_INVOKABLE void saveNote(const QJsonObject& project, const QJsonObject& item, const QJsonObject& body);
  // The body typed for a new note of `project` (empty `item`) or for a
  // correction of `item` that has not gone through; empty when none.
  Q_INVOKABLE QJsonObject draftFor(const QJsonObject& project, const QJsonObject& item) const;
  // A project body from the project dialog: a new record of this stage
  // when `project` is empty (opened once made), else an edit of it.
  Q_INVOKABLE void saveProject(const QJsonObject& project, const QJsonObject& body);
  // Moves a record to the other stage; from the modal, a success closes it.
  Q_INVOKABLE void move(const QJsonObject& project, bool fromModal);

  // Periods in milliseconds; tests lengthen the poll.
  int pollMs = 10000;
  int debounceMs = 200;
  // How long the closed modal's record stays for its closing animation.
  int modalKeepMs = 350;

 signals:
  void changed();
  // The open modal is to close (a move from it went through).
  void closeModalRequested();

 private:
  void notify() { emit changed(); }
  void react(const QJsonObject& event);
  void syncLoose();
  QCoro::Task<> runLoads();
  QCoro::Task<> settle();
  QCoro::Task<> perform(projects::Change change);
  QCoro::Task<> olderPage();

  QPointer<ChatState> m_chat;
  QPointer<ChatState> m_scope;
  QString m_stage = QStringLiteral("project");
  std::unique_ptr<EventSubscription> m_events;
  QTimer* m_poll;
  QTimer* m_debounce;
  QTimer* m_discard;
  RecordListModel* m_loose;
  QList<QJsonObject> m_projects;
  QSet<QString> m_linked;
  QSet<QString> m_openIds;
  QString m_openId;
  quint64 m_generation = 0;
  bool m_modalOpen = false;
  QJsonObject m_modal;
  QHash<QString, QString> m_clientIds;
  QHash<QString, QJsonObject> m_drafts;
  std::optional<QString> m_error;
  bool m_loading = false;
  bool m_reloadQueued = false;
  bool m_busy = false;
  bool m_startAsked = false;
  bool m_started = false;
  bool m_disposed = false;
};

}  // namespace hollowmere
