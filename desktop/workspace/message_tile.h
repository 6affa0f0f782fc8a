#pragma once

#include "client/chat_state.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QQuickItem;

namespace hollowmere {

// Opens the dialog that edits one's own message, over the window's overlay.
// Throws when the dialog cannot be made.
void openEditDialog(QQmlEngine* engine, QQuickItem* overlay, ChatState* chat, const QJsonObject& message);

// The state part of one message row: the decisions and texts of the row and
// its actions. The row itself keeps nothing; it reads the message and `chat`.
class MessageTileState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QJsonObject message READ message WRITE setMessage NOTIFY changed)
  Q_PROPERTY(hollowmere::ChatState* chat READ chat WRITE setChat NOTIFY changed)
  Q_PROPERTY(bool replyEnabled MEMBER m_replyEnabled NOTIFY changed)
  Q_PROPERTY(bool openCallEnabled MEMBER m_openCallEnabled NOTIFY changed)
  Q_PROPERTY(bool openProjectEnabled MEMBER m_openProjectEnabled NOTIFY changed)
  Q_PROPERTY(bool showChannel MEMBER m_showChannel NOTIFY changed)

  Q_PROPERTY(bool mine READ mine NOTIFY changed)
  Q_PROPERTY(bool projectComment READ projectComment NOTIFY changed)
  Q_PROPERTY(QString authorName READ authorName NOTIFY changed)
  Q_PROPERTY(QString avatarName READ avatarName NOTIFY changed)
  Q_PROPERTY(QString timeText READ timeText NOTIFY changed)
  Q_PROPERTY(bool edited READ edited NOTIFY changed)
  Q_PROPERTY(bool pinned READ pinned NOTIFY changed)
  Q_PROPERTY(QString channelTag READ channelTag NOTIFY changed)
  Q_PROPERTY(QString projectLine READ projectLine NOTIFY changed)
  Q_PROPERTY(bool hasReply READ hasReply NOTIFY changed)
  Q_PROPERTY(QString replyQuote READ replyQuote NOTIFY changed)
  Q_PROPERTY(bool isCall READ isCall NOTIFY changed)
  Q_PROPERTY(QString body READ body NOTIFY changed)
  // The body with its web and mail addresses as links; empty when it has none.
  Q_PROPERTY(QString linkedBody READ linkedBodyText NOTIFY changed)
  Q_PROPERTY(QString callTitle READ callTitleText NOTIFY changed)
  Q_PROPERTY(QString callDetail READ callDetailText NOTIFY changed)
  // The call card leads somewhere: a replay or transcript may exist and the
  // view offers to open it.
  Q_PROPERTY(bool callOpens READ callOpens NOTIFY changed)
  Q_PROPERTY(bool hasFile READ hasFile NOTIFY changed)
  Q_PROPERTY(bool picture READ picture NOTIFY changed)
  Q_PROPERTY(QString thumbnailSource READ thumbnailSource NOTIFY changed)
  Q_PROPERTY(QString fileName READ fileName NOTIFY changed)
  Q_PROPERTY(QString fileSizeText READ fileSizeText NOTIFY changed)
  Q_PROPERTY(QString openImageLabel READ openImageLabel NOTIFY changed)
  Q_PROPERTY(bool seen READ seen NOTIFY changed)
  Q_PROPERTY(QVariantList menuEntries READ menuEntries NOTIFY changed)

 public:
  explicit MessageTileState(QObject* parent = nullptr);

  QJsonObject message() const { return m_message; }
  void setMessage(const QJsonObject& message);
  ChatState* chat() const { return m_chat; }
  void setChat(ChatState* chat);
  void setReplyEnabled(bool on) {
    m_replyEnabled = on;
    emit changed();
  }
  void setShowChannel(bool on) {
    m_showChannel = on;
    emit changed();
  }

  bool mine() const;
  bool projectComment() const;
  QString authorName() const;
  QString avatarName() const;
  QString timeText() const;
  bool edited() const;
  bool pinned() const;
  QString channelTag() const;
  QString projectLine() const;
  bool hasReply() const;
  QString replyQuote() const;
  bool isCall() const;
  QString body() const;
  QString linkedBodyText() const;
  QString callTitleText() const;
  QString callDetailText() const;
  bool callOpens() const;
  bool hasFile() const;
  bool picture() const;
  QString thumbnailSource() const;
  QString fileName() const;
  QString fileSizeText() const;
  QString openImageLabel() const;
  bool seen() const;
  // Entries of the actions menu in order, each {"text", "value"}.
  QVariantList menuEntries() const;

  // Runs a menu entry. "edit" only asks the view for its dialog.
  Q_INVOKABLE void action(const QString& value);
  // Opens the edit dialog over the window. It belongs to the window, not to
  // this row: a list may let the row go while the dialog is open.
  Q_INVOKABLE void openEditor(QQuickItem* overlay);
  // The edit dialog's result: sent when non-empty after trimming.
  Q_INVOKABLE void submitEdit(const QString& text);
  // A click on a link of the body; true when it was handed to the desktop.
  Q_INVOKABLE bool openLink(const QString& link);
  Q_INVOKABLE void download();
  Q_INVOKABLE void openProject();
  // Runs to the end; exposed for tests, which await it.
  QCoro::Task<> saveAttachment();
  QCoro::Task<> patchBody(QString text);
  QCoro::Task<> togglePin();

 signals:
  void changed();
  void replyRequested();
  void editRequested();
  void openProjectRequested(const QString& projectId);
  void notice(const QString& text);

 private:
  void reportFailure(const std::exception_ptr& error);

  QJsonObject m_message;
  QPointer<ChatState> m_chat;
  QMetaObject::Connection m_chatConnection;
  bool m_replyEnabled = false;
  bool m_openCallEnabled = false;
  bool m_openProjectEnabled = false;
  bool m_showChannel = false;
};

}  // namespace hollowmere

namespace hollowmere {

// The initials of a person's avatar.
class AvatarState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString name MEMBER m_name NOTIFY changed)
  Q_PROPERTY(QString initials READ initialsText NOTIFY changed)
 public:
  using QObject::QObject;
  QString initialsText() const;

 signals:
  void changed();

 private:
  QString m_name;
};

}  // namespace hollowmere
