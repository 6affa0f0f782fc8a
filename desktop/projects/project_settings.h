#pragma once

#include "client/chat_state.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace hollowmere {

// The state part of the analysis settings dialog: the server's settings as
// last loaded, what the partners are editing, and the one request at a time
// that saves, undoes or changes a business note.
class ProjectSettingsDialogState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(hollowmere::ChatState* chat READ chat WRITE setChat NOTIFY changed)
  Q_PROPERTY(bool loaded READ loaded NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)
  Q_PROPERTY(bool saving READ saving NOTIFY changed)
  // What is being edited; loads fill them only when initialising.
  Q_PROPERTY(bool enabled READ enabled WRITE setEnabled NOTIFY changed)
  Q_PROPERTY(bool forgetKey READ forgetKey WRITE setForgetKey NOTIFY changed)
  Q_PROPERTY(QString key READ key WRITE setKey NOTIFY changed)
  Q_PROPERTY(QString model READ model WRITE setModel NOTIFY changed)
  Q_PROPERTY(QString limit READ limit WRITE setLimit NOTIFY changed)
  // [{key, label}] of the five business note fields, in order. Constant, so
  // the fields are made once and keep the keyboard while a person types.
  Q_PROPERTY(QVariantList contextFields READ contextFields CONSTANT)
  // The text of each business note field by its key.
  Q_PROPERTY(QVariantMap context READ context NOTIFY changed)
  // [{id, label, checked}] of the workspace's channels, in order.
  Q_PROPERTY(QVariantList channels READ channels NOTIFY changed)

  Q_PROPERTY(bool keyFromEnvironment READ keyFromEnvironment NOTIFY changed)
  Q_PROPERTY(bool configured READ configured NOTIFY changed)
  Q_PROPERTY(QString keyLabel READ keyLabel NOTIFY changed)
  // What leaves the server, and for whom, named after the model service.
  Q_PROPERTY(QString serviceText READ serviceText NOTIFY changed)
  // The visible learned notes, and whether any waits for clarification.
  Q_PROPERTY(QVariantList facts READ facts NOTIFY changed)
  Q_PROPERTY(bool anyPending READ anyPending NOTIFY changed)
  // Whether a learned note waited for clarification when the dialog opened:
  // the business notes section starts open then, and stays as the partner
  // leaves it once the note is settled.
  Q_PROPERTY(bool pendingAtStart READ pendingAtStart NOTIFY changed)
  Q_PROPERTY(QVariantList history READ history NOTIFY changed)
  Q_PROPERTY(QString saveText READ saveText NOTIFY changed)
  Q_PROPERTY(bool canSave READ canSave NOTIFY changed)

 public:
  static inline const QStringList contextKeys{QStringLiteral("business"), QStringLiteral("equipment"),
                                              QStringLiteral("inventory"), QStringLiteral("capabilities"),
                                              QStringLiteral("responsibilities")};

  explicit ProjectSettingsDialogState(QObject* parent = nullptr);
  ~ProjectSettingsDialogState() override;

  ChatState* chat() const { return m_chat; }
  void setChat(ChatState* chat);
  bool loaded() const { return m_settings.has_value(); }
  std::optional<QJsonObject> settings() const { return m_settings; }
  QString error() const { return m_error.value_or(QString()); }
  bool saving() const { return m_saving; }
  bool enabled() const { return m_enabled; }
  void setEnabled(bool on);
  bool forgetKey() const { return m_forgetKey; }
  void setForgetKey(bool on);
  QString key() const { return m_key; }
  void setKey(const QString& key);
  QString model() const { return m_model; }
  void setModel(const QString& model);
  QString limit() const { return m_limit; }
  void setLimit(const QString& limit);
  static QVariantList contextFields();
  QVariantMap context() const { return m_context; }
  QVariantList channels() const;
  QStringList excluded() const { return m_excluded; }

  bool keyFromEnvironment() const;
  bool configured() const;
  QString keyLabel() const;
  QString serviceText() const;
  // The key field's label and the explanation for settings as loaded:
  // OpenAI's service unless the server names another.
  static QString keyLabelFor(const QJsonObject& settings);
  static QString serviceTextFor(const QJsonObject& settings);
  QVariantList facts() const;
  bool anyPending() const;
  bool pendingAtStart() const { return m_pendingAtStart; }
  QVariantList history() const;
  QString saveText() const;
  bool canSave() const { return !m_saving && m_settings.has_value(); }

  // The daily limit typed, when it is a whole number from 1 to 500.
  static std::optional<int> dailyLimit(const QString& typed);
  // The settings body for the present fields, or none while the limit is refused.
  std::optional<QJsonObject> body() const;
  // The trimmed correction, or null while it is blank.
  Q_INVOKABLE static QVariant correction(const QString& text);

  Q_INVOKABLE void start();
  // Marks the dialog closed: answers that arrive later change nothing.
  Q_INVOKABLE void dispose();
  Q_INVOKABLE void setContext(const QString& key, const QString& text);
  Q_INVOKABLE void setExcluded(const QString& channelId, bool excluded);
  Q_INVOKABLE void save();
  Q_INVOKABLE void undo(const QJsonObject& entry);
  // "confirm", "dismiss", or "edit" with the corrected text.
  Q_INVOKABLE void factAction(const QJsonObject& fact, const QString& action, const QString& text = QString());

 signals:
  void changed();
  // The save went through: the dialog closes.
  void saved();

 private:
  void notify() { emit changed(); }
  QCoro::Task<> load(bool initialise);
  QCoro::Task<> runSave(QJsonObject body);
  QCoro::Task<> runChange(QString method, QString path, std::optional<QJsonObject> body);

  QPointer<ChatState> m_chat;
  std::optional<QJsonObject> m_settings;
  // The revision the edited fields were initialised from: a save made from
  // them must not pass as one made after a later change by the partner.
  QJsonValue m_revision = QJsonValue::Null;
  std::optional<QString> m_error;
  bool m_saving = false;
  bool m_enabled = true;
  bool m_forgetKey = false;
  QString m_key;
  QString m_model;
  QString m_limit;
  QVariantMap m_context;
  QStringList m_excluded;
  bool m_pendingAtStart = false;
  bool m_started = false;
  bool m_disposed = false;
};

}  // namespace hollowmere
