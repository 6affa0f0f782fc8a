#pragma once

#include "client/chat_state.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace hollowmere {

// The state part of the source dialog: the one request for the conversation
// behind a note, and what the dialog reads from its answer.
class ProjectSourceDialogState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(hollowmere::ChatState* chat READ chat WRITE setChat NOTIFY changed)
  // A source reference of a note or business note.
  Q_PROPERTY(QJsonObject reference READ reference WRITE setReference NOTIFY changed)
  // "loading", "failed" or "ready".
  Q_PROPERTY(QString phase READ phase NOTIFY changed)
  Q_PROPERTY(QString failure READ failure NOTIFY changed)
  Q_PROPERTY(QString metaLine READ metaLine NOTIFY changed)
  Q_PROPERTY(QString callAt READ callAt NOTIFY changed)
  Q_PROPERTY(QString plainText READ plainText NOTIFY changed)
  Q_PROPERTY(bool hasPlainText READ hasPlainText NOTIFY changed)
  Q_PROPERTY(bool sourceChanged READ sourceChanged NOTIFY changed)
  Q_PROPERTY(QString originalQuote READ originalQuote NOTIFY changed)
  Q_PROPERTY(QJsonObject message READ message NOTIFY changed)
  Q_PROPERTY(bool hasMessage READ hasMessage NOTIFY changed)
  Q_PROPERTY(bool transcript READ transcript NOTIFY changed)
  Q_PROPERTY(QString channelButton READ channelButton NOTIFY changed)
  Q_PROPERTY(QString channelId READ channelId NOTIFY changed)

 public:
  explicit ProjectSourceDialogState(QObject* parent = nullptr) : QObject(parent) {}

  ChatState* chat() const { return m_chat; }
  void setChat(ChatState* chat);
  QJsonObject reference() const { return m_reference; }
  void setReference(const QJsonObject& reference);

  QString phase() const;
  QString failure() const { return m_failure.value_or(QString()); }
  QJsonObject detail() const { return m_detail.value_or(QJsonObject()); }
  QString metaLine() const;
  QString callAt() const;
  QString plainText() const { return detail().value(QStringLiteral("text")).toString(); }
  bool hasPlainText() const { return m_detail && !hasMessage(); }
  bool sourceChanged() const;
  QString originalQuote() const;
  QJsonObject message() const { return detail().value(QStringLiteral("message")).toObject(); }
  bool hasMessage() const { return detail().value(QStringLiteral("message")).isObject(); }
  bool transcript() const { return detail().value(QStringLiteral("kind")).toString() == QLatin1String("transcript"); }
  QString channelButton() const {
    return QStringLiteral("Open #") + detail().value(QStringLiteral("channel")).toString();
  }
  QString channelId() const { return detail().value(QStringLiteral("channel_id")).toString(); }

  // "Call at M:SS" for an offset in milliseconds; null counts as 0.
  static QString callAtText(const QJsonValue& startMs);
  // The source endpoint for an id, the id as one encoded path component.
  static QString sourcePath(const QString& id);

  // Starts the one request; later calls do nothing.
  Q_INVOKABLE void start();
  // "Open recorded call": to the call windows, through their hook.
  Q_INVOKABLE void openRecordedCall();

 signals:
  void changed();

 private:
  QCoro::Task<> fetch();

  QPointer<ChatState> m_chat;
  QJsonObject m_reference;
  std::optional<QJsonObject> m_detail;
  std::optional<QString> m_failure;
  bool m_started = false;
};

}  // namespace hollowmere
