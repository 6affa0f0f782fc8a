#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace hollowmere {

// The state part of the note editor: the choices it holds and the note body
// it hands back. The text fields stay in the dialog; "Save" passes them in.
class ProjectItemEditorState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // The note to correct; empty adds a new one.
  Q_PROPERTY(QJsonObject item READ item WRITE setItem NOTIFY changed)
  // A note body typed before that did not reach the server; empty when none.
  // The editor starts from it rather than from the item.
  Q_PROPERTY(QJsonObject draft READ draft WRITE setDraft NOTIFY changed)
  // What the text fields start with, read once when the editor is made.
  Q_PROPERTY(QString startText READ startText NOTIFY changed)
  Q_PROPERTY(QString startOwner READ startOwner NOTIFY changed)
  Q_PROPERTY(QString startDue READ startDue NOTIFY changed)
  Q_PROPERTY(QString startQuestion READ startQuestion NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString kind MEMBER m_kind NOTIFY changed)
  Q_PROPERTY(QString status MEMBER m_status NOTIFY changed)
  // Set only when a partner picks a project.
  Q_PROPERTY(QString projectId MEMBER m_projectId NOTIFY changed)
  Q_PROPERTY(bool asksQuestion READ asksQuestion NOTIFY changed)
  Q_PROPERTY(bool correcting READ correcting NOTIFY changed)
  // [{value, label}] of the eight kinds and of the five states.
  Q_PROPERTY(QVariantList kindChoices READ kindChoices CONSTANT)
  Q_PROPERTY(QVariantList statusChoices READ statusChoices CONSTANT)

 public:
  explicit ProjectItemEditorState(QObject* parent = nullptr) : QObject(parent) {}

  QJsonObject item() const { return m_item; }
  void setItem(const QJsonObject& item);
  QJsonObject draft() const { return m_draft; }
  void setDraft(const QJsonObject& draft);
  QString startText() const { return startValue(QStringLiteral("text")); }
  QString startOwner() const { return startValue(QStringLiteral("owner")); }
  QString startDue() const { return startValue(QStringLiteral("due")); }
  QString startQuestion() const { return startValue(QStringLiteral("question")); }
  QString title() const;
  bool asksQuestion() const { return m_status == QLatin1String("pending"); }
  bool correcting() const { return !m_item.isEmpty(); }
  QVariantList kindChoices() const;
  QVariantList statusChoices() const;

  // The note body, or null while the text is blank.
  Q_INVOKABLE QVariant body(const QString& text, const QString& owner, const QString& due,
                            const QString& question) const;

 signals:
  void changed();

 private:
  void startFrom(const QJsonObject& record);
  QString startValue(const QString& key) const;

  QJsonObject m_item;
  QJsonObject m_draft;
  QString m_kind = QStringLiteral("progress");
  QString m_status = QStringLiteral("active");
  QString m_projectId;
};

// The state part of the project dialog.
class ProjectEditDialogState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // The project to edit; empty creates one.
  Q_PROPERTY(QJsonObject project READ project WRITE setProject NOTIFY changed)
  Q_PROPERTY(bool isIdea MEMBER m_isIdea NOTIFY changed)
  Q_PROPERTY(bool archived MEMBER m_archived NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString nameLabel READ nameLabel NOTIFY changed)
  Q_PROPERTY(bool showArchive READ showArchive NOTIFY changed)

 public:
  explicit ProjectEditDialogState(QObject* parent = nullptr) : QObject(parent) {}

  QJsonObject project() const { return m_project; }
  void setProject(const QJsonObject& project);
  QString title() const;
  QString nameLabel() const;
  bool showArchive() const { return !m_project.isEmpty() && !m_isIdea; }

  // The project body, or null while the name is blank.
  Q_INVOKABLE QVariant body(const QString& name, const QString& goal) const;

 signals:
  void changed();

 private:
  QJsonObject m_project;
  bool m_isIdea = false;
  bool m_archived = false;
};

}  // namespace hollowmere
