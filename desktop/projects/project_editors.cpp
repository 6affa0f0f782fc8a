/*
 * Holds the choices of the note editor and the project dialog, and turns the text the dialog
 * passes in into the JSON body a save sends. The note editor starts from a draft when one is set
 * and from the note otherwise, and it derives kind, status and project again each time either is
 * set. A blank text or name yields an empty QVariant, so the caller can tell there is nothing to
 * save. A correction or an edit also carries the revision of the record it started from.
 */
#include "project_editors.h"

#include "project_records.h"
#include "project_texts.h"

namespace hollowmere {

using namespace projects;

namespace {
// Whitespace-only input is sent as JSON null rather than as an empty string.
QJsonValue trimmedOrNull(const QString& text) {
  const QString trimmed = text.trimmed();
  return trimmed.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(trimmed);
}
}  // namespace

void ProjectItemEditorState::setItem(const QJsonObject& item) {
  m_item = item;
  // Both setters derive the choices again. A draft that is not empty always wins over the item,
  // and clearing the draft falls back to the item.
  startFrom(m_draft.isEmpty() ? m_item : m_draft);
}

void ProjectItemEditorState::setDraft(const QJsonObject& draft) {
  m_draft = draft;
  startFrom(m_draft.isEmpty() ? m_item : m_draft);
}

// A missing kind or status falls back to "progress" and "active", the same values a fresh editor
// holds, so an empty item and an empty draft reset the choices.
void ProjectItemEditorState::startFrom(const QJsonObject& record) {
  const QString kind = record.value(QStringLiteral("kind")).toString();
  const QString status = record.value(QStringLiteral("status")).toString();
  m_kind = kind.isEmpty() ? QStringLiteral("progress") : kind;
  m_status = status.isEmpty() ? QStringLiteral("active") : status;
  // A draft keeps the project a partner picked; an item starts unmoved.
  m_projectId = record.value(QStringLiteral("projectId")).toString();
  emit changed();
}

// Reads from the same record that startFrom used, so the text fields and the choices start from
// one source.
QString ProjectItemEditorState::startValue(const QString& key) const {
  return (m_draft.isEmpty() ? m_item : m_draft).value(key).toString();
}

QString ProjectItemEditorState::title() const { return correcting() ? texts::correctNoteTitle : texts::addNoteTitle; }

QVariantList ProjectItemEditorState::kindChoices() const {
  QVariantList list;
  for (const QString& kind : kinds())
    list.append(QVariantMap{{QStringLiteral("value"), kind}, {QStringLiteral("label"), projectLabel(kind)}});
  return list;
}

QVariantList ProjectItemEditorState::statusChoices() const {
  QVariantList list;
  for (const QString& status : statuses())
    list.append(QVariantMap{{QStringLiteral("value"), status}, {QStringLiteral("label"), statusWord(status)}});
  return list;
}

QVariant ProjectItemEditorState::body(const QString& text, const QString& owner, const QString& due,
                                      const QString& question) const {
  // A blank text gives an empty QVariant, and no body is built.
  if (text.trimmed().isEmpty()) return {};
  QJsonObject body{
      {QStringLiteral("kind"), m_kind},
      {QStringLiteral("text"), text.trimmed()},
      {QStringLiteral("owner"), trimmedOrNull(owner)},
      {QStringLiteral("due"), trimmedOrNull(due)},
      {QStringLiteral("status"), m_status},
      // A hidden question field keeps its text but the note carries none.
      {QStringLiteral("question"), asksQuestion() ? question.trimmed() : QString()},
  };
  // Only a correction sends a revision, and it sends the one the item held when the editor got it.
  if (correcting()) body.insert(QStringLiteral("revision"), m_item.value(QStringLiteral("revision")));
  // projectId is sent only when one is set, so a note that nobody moved carries no project.
  if (!m_projectId.isEmpty()) body.insert(QStringLiteral("projectId"), m_projectId);
  return body;
}

void ProjectEditDialogState::setProject(const QJsonObject& project) {
  m_project = project;
  // The archived toggle starts from the record. Only an edit sends it back, because a new
  // project's body leaves it out.
  m_archived = isArchived(project);
  emit changed();
}

QString ProjectEditDialogState::title() const {
  if (m_isIdea) return m_project.isEmpty() ? texts::newIdea : texts::editIdea;
  return m_project.isEmpty() ? texts::newProject : texts::editProject;
}

QString ProjectEditDialogState::nameLabel() const {
  return m_isIdea ? QStringLiteral("Idea name") : QStringLiteral("Project name");
}

QVariant ProjectEditDialogState::body(const QString& name, const QString& goal) const {
  if (name.trimmed().isEmpty()) return {};
  QJsonObject body{{QStringLiteral("name"), name.trimmed()}, {QStringLiteral("goal"), goal.trimmed()}};
  // A new project sends only name and goal. An edit also sends the loaded revision and the
  // archived flag.
  if (!m_project.isEmpty()) {
    body.insert(QStringLiteral("revision"), m_project.value(QStringLiteral("revision")));
    body.insert(QStringLiteral("archived"), m_archived);
  }
  return body;
}

}  // namespace hollowmere
