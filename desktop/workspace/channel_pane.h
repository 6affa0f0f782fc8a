#pragma once

#include "client/channel_scope.h"
#include "record_list_model.h"

#include <QCoroTask>
#include <QQuickItem>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QSizeF>
#include <QQmlParserStatus>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

namespace hollowmere {

class FileChooser;
struct PickedFile;

// The state part of one conversation pane: its scope, the composer, the
// attachment and reply target, following new messages and read marks.
class ChannelPaneState : public QObject, public QQmlParserStatus {
  Q_OBJECT
  QML_ELEMENT
  Q_INTERFACES(QQmlParserStatus)
  // Configuration, given by the owner before the pane starts.
  Q_PROPERTY(hollowmere::ChatState* workspace READ workspace WRITE setWorkspace NOTIFY changed)
  Q_PROPERTY(QJsonObject channel READ channel WRITE setChannel NOTIFY changed)
  Q_PROPERTY(QJsonObject project READ project WRITE setProject NOTIFY changed)
  Q_PROPERTY(bool active READ active WRITE setActive NOTIFY changed)
  Q_PROPERTY(bool compact MEMBER m_compact NOTIFY changed)
  Q_PROPERTY(bool selected MEMBER m_selected NOTIFY changed)
  Q_PROPERTY(bool hideTitle MEMBER m_hideTitle NOTIFY changed)
  Q_PROPERTY(bool startAtTop MEMBER m_startAtTop NOTIFY changed)
  // Reported by the view: whether the pane is on screen (the board may be
  // hidden behind another view), and the list's scroll position and size.
  Q_PROPERTY(bool shown READ shown WRITE setShown NOTIFY changed)
  Q_PROPERTY(bool scrollKnown READ scrollKnown WRITE setScrollKnown NOTIFY changed)
  Q_PROPERTY(double distanceFromEnd READ distanceFromEnd WRITE setDistanceFromEnd NOTIFY changed)
  Q_PROPERTY(QSizeF viewSize READ viewSize WRITE setViewSize NOTIFY changed)

  Q_PROPERTY(hollowmere::ChatState* chat READ chatState NOTIFY changed)
  Q_PROPERTY(hollowmere::RecordListModel* messages READ messages CONSTANT)
  Q_PROPERTY(QString composerText READ composerText NOTIFY changed)
  Q_PROPERTY(QString composerName READ composerName NOTIFY changed)
  Q_PROPERTY(bool uploading READ uploading NOTIFY changed)
  Q_PROPERTY(bool sending READ sending NOTIFY changed)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(bool connected READ connected NOTIFY changed)
  Q_PROPERTY(bool hasOlder READ hasOlder NOTIFY changed)
  Q_PROPERTY(QString loadError READ loadErrorText NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString subtitle READ subtitle NOTIFY changed)
  Q_PROPERTY(QString hint READ hint NOTIFY changed)
  Q_PROPERTY(QString typingLine READ typingLine NOTIFY changed)
  Q_PROPERTY(bool showComposerRow READ showComposerRow NOTIFY changed)
  Q_PROPERTY(bool composerRowIsReply READ composerRowIsReply NOTIFY changed)
  Q_PROPERTY(QString composerRowText READ composerRowText NOTIFY changed)
  Q_PROPERTY(bool canRemove READ canRemove NOTIFY changed)
  Q_PROPERTY(bool canAttach READ canAttach NOTIFY changed)
  Q_PROPERTY(bool canSend READ canSend NOTIFY changed)
  Q_PROPERTY(QString welcomeTitle READ welcomeTitle NOTIFY changed)
  Q_PROPERTY(QString welcomeText READ welcomeText NOTIFY changed)
  // Scrolled away from the end: the "Newest messages" button shows, with the
  // number of messages that arrived since the reader left the end.
  Q_PROPERTY(bool showNewest READ showNewest NOTIFY changed)
  Q_PROPERTY(int arrivedAway READ arrivedAway NOTIFY changed)
  // The "projects" and "ideas" channels show their notebook instead of the list.
  Q_PROPERTY(bool showsNotebook READ showsNotebook NOTIFY changed)
  Q_PROPERTY(QString notebookStage READ notebookStage NOTIFY changed)
  // The notebook's state, registered by the view once it is made.
  Q_PROPERTY(QObject* notebook MEMBER m_notebook NOTIFY changed)

 public:
  explicit ChannelPaneState(QObject* parent = nullptr);
  ~ChannelPaneState() override;

  void classBegin() override {}
  void componentComplete() override;

  ChatState* workspace() const { return m_workspace; }
  void setWorkspace(ChatState* workspace);
  QJsonObject channel() const { return m_channel; }
  void setChannel(const QJsonObject& channel);
  QJsonObject project() const { return m_project; }
  void setProject(const QJsonObject& project);
  bool active() const { return m_active; }
  void setActive(bool active);
  bool shown() const { return m_shown; }
  void setShown(bool shown);
  bool scrollKnown() const { return m_scrollKnown; }
  void setScrollKnown(bool known);
  double distanceFromEnd() const { return m_distanceFromEnd; }
  void setDistanceFromEnd(double distance);
  QSizeF viewSize() const { return m_viewSize; }
  void setViewSize(QSizeF size);
  // The reader is at the end of the conversation: new messages and changes
  // of the pane's own size keep the newest message in view.
  bool following() const { return m_following; }
  void setFileChooser(FileChooser* chooser) { m_chooser = chooser; }

  ChannelScope* scope() const { return m_chat; }
  ChatState* chatState() const { return m_chat; }
  RecordListModel* messages() const { return m_model; }
  QString conversationKey() const;
  QString composerText() const { return m_composer; }
  QString composerName() const { return QStringLiteral("composer-") + conversationKey(); }
  bool uploading() const { return m_uploading; }
  bool sending() const { return m_sending; }
  bool loading() const { return m_loading; }
  bool resumed() const { return m_resumed; }
  bool connected() const { return m_chat && m_chat->connected(); }
  bool hasOlder() const { return m_chat && m_chat->hasOlder(); }
  std::optional<QJsonObject> attachment() const { return m_attachment; }
  std::optional<QJsonObject> replyingTo() const { return m_replyingTo; }
  std::optional<QString> clientId() const { return m_clientId; }
  std::optional<QString> loadError() const { return m_loadError; }
  QString loadErrorText() const { return m_loadError.value_or(QString()); }
  QString readMarkedId() const { return m_readMarkedId; }
  QString lastMessageId() const { return m_lastMessageId; }
  int readMarkRequests() const { return m_readMarkRequests; }
  bool isProjectThread() const { return !m_project.isEmpty(); }
  // "projects" and "ideas" hold their notebooks, never read marks.
  bool isNotebookChannel() const;
  bool showsNotebook() const { return !isProjectThread() && isNotebookChannel(); }
  QString notebookStage() const;
  // Hands a project record to the notebook, when this pane shows one.
  Q_INVOKABLE void openProject(const QJsonObject& record);

  QString title() const;
  QString subtitle() const;
  QString hint() const;
  QString typingLine() const;
  bool showComposerRow() const { return m_replyingTo || m_attachment || m_uploading; }
  bool composerRowIsReply() const { return m_replyingTo.has_value(); }
  QString composerRowText() const;
  bool canRemove() const { return showComposerRow() && !m_uploading; }
  bool canAttach() const { return !m_uploading && !m_sending && connected(); }
  bool canSend() const { return canAttach(); }
  QString welcomeTitle() const;
  QString welcomeText() const;
  bool showNewest() const;
  int arrivedAway() const { return m_arrivedAway; }

  // The composer's edits, Enter, the buttons and the menu.
  Q_INVOKABLE void edit(const QString& text);
  // Enter in the composer; true when the key was consumed.
  Q_INVOKABLE bool enterPressed(bool shift, bool autoRepeat);
  Q_INVOKABLE void sendNow() { send(); }
  Q_INVOKABLE void pickFile(bool photo) { pick(photo); }
  Q_INVOKABLE void removeComposerRow();
  Q_INVOKABLE void replyTo(const QJsonObject& message);
  Q_INVOKABLE void loadOlderNow();
  Q_INVOKABLE void reloadNow() { reload(); }
  Q_INVOKABLE void pressed();
  Q_INVOKABLE void composerFocusChanged(bool focused);
  Q_INVOKABLE bool showChannelFor(const QJsonObject& message) const;
  Q_INVOKABLE void scrolledToEnd() { readVisible(); }
  Q_INVOKABLE void activateConversation();
  // The "Newest messages" button.
  Q_INVOKABLE void toNewest();
  // Keys in the composer; each returns true when it consumed the key.
  // Escape drops the reply target and the attachment.
  Q_INVOKABLE bool escapePressed();
  // Up in an empty composer edits one's own last message here.
  Q_INVOKABLE bool upPressed(QQuickItem* overlay);
  // Ctrl+V with a picture on the clipboard attaches it as a PNG.
  Q_INVOKABLE bool pastePressed();
  // Files dropped on the pane: the first local file is attached.
  Q_INVOKABLE bool acceptsDrop(const QList<QUrl>& urls) const;
  Q_INVOKABLE bool dropFiles(const QList<QUrl>& urls);
  void applicationStateChanged(Qt::ApplicationState state);

  QCoro::Task<> send();
  QCoro::Task<> pick(bool photo);
  // Through the size check, a temporary copy when there is no path, and the upload.
  QCoro::Task<> attach(PickedFile picked);
  // One's own newest message here that can be edited, if any.
  std::optional<QJsonObject> lastOwnMessage() const;
  QCoro::Task<> reload();
  QCoro::Task<> loadEarlier();
  void readVisible();
  void start();
  void dispose();

  static constexpr qint64 uploadLimit = 104857600;
  static constexpr int composerLimit = 20000;
  static constexpr double followDistance = 160;
  static constexpr double readDistance = 80;

 signals:
  void changed();
  void activateRequested();
  void toBottomRequested();
  // Put the end in view at once, without an animation.
  void keepAtEndRequested();
  void focusComposerRequested();

 private:
  void onChange();
  void toBottom();
  void noteScrollPosition();
  QCoro::Task<> requestReadMark(QString messageId);
  static QString newId();

  QPointer<ChatState> m_workspace;
  QJsonObject m_channel;
  QJsonObject m_project;
  bool m_active = false;
  bool m_compact = false;
  bool m_selected = false;
  bool m_hideTitle = false;
  bool m_startAtTop = false;
  bool m_shown = true;
  bool m_scrollKnown = false;
  double m_distanceFromEnd = 0;
  QSizeF m_viewSize;
  bool m_following = true;
  bool m_positionCheckPending = false;

  QPointer<ChannelScope> m_chat;
  QPointer<QObject> m_notebook;
  RecordListModel* m_model;
  std::unique_ptr<EventSubscription> m_events;
  FileChooser* m_chooser = nullptr;
  QString m_composer;
  std::optional<QJsonObject> m_attachment;
  std::optional<QJsonObject> m_replyingTo;
  std::optional<QString> m_clientId;
  std::optional<QString> m_loadError;
  bool m_uploading = false;
  bool m_sending = false;
  bool m_loading = false;
  bool m_resumed = true;
  QString m_readMarkedId;
  QString m_lastMessageId;
  int m_readMarkRequests = 0;
  int m_arrivedAway = 0;
  bool m_started = false;
  bool m_disposed = false;
};

}  // namespace hollowmere
