/*
 * Turns project, note, history and AI-status JSON from the server into the strings and QVariantMap
 * rows that the views bind to. It also derives the keys and client ids that make a retried
 * new-note post repeat the same id. Kinds and statuses are fixed ordered lists: a kind's label is
 * found by its position, and note sections and editor choices follow the same order. The helpers
 * treat a missing key and JSON null alike. They read counts only from numbers, and flags only from
 * a literal true or the integer 1.
 */
#include "project_records.h"

#include "project_texts.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QLocale>
#include <QUuid>

#include <cmath>

namespace hollowmere::projects {

namespace {
const QString kStatus = QStringLiteral("status");
const QString kKind = QStringLiteral("kind");

QString textOf(const QJsonObject& record, const QString& key) { return record.value(key).toString(); }

bool isPending(const QJsonObject& item) { return textOf(item, kStatus) == QLatin1String("pending"); }
}  // namespace

const QStringList& kinds() {
  // The order matters: projectLabel indexes its labels by position in this list, and noteSections
  // lists its sections in this order.
  static const QStringList list{QStringLiteral("status"),   QStringLiteral("decision"),  QStringLiteral("commitment"),
                                QStringLiteral("progress"), QStringLiteral("blocker"),   QStringLiteral("question"),
                                QStringLiteral("idea"),     QStringLiteral("suggestion")};
  return list;
}

const QStringList& statuses() {
  static const QStringList list{QStringLiteral("active"), QStringLiteral("completed"), QStringLiteral("superseded"),
                                QStringLiteral("pending"), QStringLiteral("dismissed")};
  return list;
}

QString projectLabel(const QString& kind) {
  static const QStringList labels{QStringLiteral("Current position"),
                                  QStringLiteral("Decisions"),
                                  QStringLiteral("Commitments"),
                                  QStringLiteral("Progress"),
                                  QStringLiteral("Blockers"),
                                  QStringLiteral("Open questions"),
                                  QStringLiteral("Ideas"),
                                  QStringLiteral("Suggested next steps")};
  // "blocker" is at index 4 and gives "Blockers". A kind that is not in the list, such as "other",
  // is shown as itself.
  const qsizetype at = kinds().indexOf(kind);
  return at < 0 ? kind : labels.at(at);
}

QString projectTime(const QJsonValue& value) {
  // A value that is not a number gives an empty string. Milliseconds are truncated, so 1700.9
  // becomes 1700, and a value that is not finite also gives empty.
  if (!value.isDouble()) return {};
  const double ms = std::trunc(value.toDouble());
  if (!std::isfinite(ms)) return {};
  const QDateTime at = QDateTime::fromMSecsSinceEpoch(qint64(ms)).toLocalTime();
  // Shown in local time, with month names from the current locale.
  return QLocale().toString(at, QStringLiteral("MMM d · h:mm AP"));
}

QString statusWord(const QString& status) {
  static const QHash<QString, QString> words{
      {QStringLiteral("active"), texts::confirmed},    {QStringLiteral("completed"), texts::reportedComplete},
      {QStringLiteral("superseded"), texts::replaced}, {QStringLiteral("pending"), texts::needsClarification},
      {QStringLiteral("dismissed"), texts::dismissed},
  };
  // An unknown status is shown as its own word.
  return words.value(status, status);
}

bool isVisible(const QJsonObject& item) {
  const QString status = textOf(item, kStatus);
  return status != QLatin1String("dismissed") && status != QLatin1String("superseded");
}

bool isProject(const QJsonObject& project) {
  const QJsonValue stage = project.value(QStringLiteral("stage"));
  // A record with no stage, or a null one, counts as a project, and any other stage does not.
  return stage.isNull() || stage.isUndefined() || stage.toString() == QLatin1String("project");
}

// A record is archived only when the value is the number 1. A JSON true or the string "1" reads as
// 0 here.
bool isArchived(const QJsonObject& project) { return project.value(QStringLiteral("archived")).toInteger() == 1; }

// Truncates toward zero, so 2.7 counts as 2. Anything that is not a number counts as 0.
qint64 count(const QJsonValue& value) { return value.isDouble() ? qint64(value.toDouble()) : 0; }

QString bannerText(const QJsonObject& ai) {
  const auto flag = [&](const char* key) { return ai.value(QLatin1String(key)) == QJsonValue(true); };
  // The checks run in priority order: not configured, paused, running, error, limit, waiting
  // count, then last processed time. The first that applies wins. Configured, enabled, idle, no
  // error and pending 3 gives "3" followed by updatesWaiting.
  if (!flag("configured")) return texts::connectAi;
  if (!flag("enabled")) return texts::paused;
  if (flag("running")) return texts::catchingUp;
  const QJsonValue error = ai.value(QStringLiteral("error"));
  // Any error value that is not null stops the checks here. A string error is shown as it stands.
  if (!error.isUndefined() && !error.isNull()) return error.toVariant().toString();
  if (flag("limitReached")) return texts::limitReached;
  const qint64 pending = count(ai.value(QStringLiteral("pending")));
  if (pending == 1) return QString::number(pending) + texts::updateWaiting;
  if (pending > 0) return QString::number(pending) + texts::updatesWaiting;
  const QJsonValue last = ai.value(QStringLiteral("lastProcessed"));
  if (last.isUndefined() || last.isNull()) return texts::ready;
  return texts::caughtUp + projectTime(last);
}

QString businessQuestionsLine(const QJsonObject& ai) {
  const qint64 questions = count(ai.value(QStringLiteral("businessQuestions")));
  // Zero or a negative count gives an empty line.
  if (questions <= 0) return {};
  return QString::number(questions) + (questions == 1 ? texts::businessQuestion : texts::businessQuestions);
}

QString cardMeta(const QJsonObject& project) {
  // item_count 4, pending_count 2 and an update time give "4", notes, " · 2", needClarification, "
  // · ", then the time. A pending count of 0 leaves out the middle part.
  QString line = QString::number(count(project.value(QStringLiteral("item_count")))) + texts::notes;
  const qint64 pending = count(project.value(QStringLiteral("pending_count")));
  if (pending > 0) line += QStringLiteral(" · ") + QString::number(pending) + texts::needClarification;
  return line + QStringLiteral(" · ") + projectTime(project.value(QStringLiteral("updated_at")));
}

QString noteMeta(const QJsonObject& item) {
  QStringList parts;
  const QJsonValue owner = item.value(QStringLiteral("owner"));
  const QJsonValue due = item.value(QStringLiteral("due"));
  // Owner and due are listed whenever they are not null or missing, even when empty.
  if (!owner.isNull() && !owner.isUndefined()) parts << owner.toString();
  if (!due.isNull() && !due.isUndefined()) parts << texts::due + due.toString();
  if (textOf(item, kStatus) == QLatin1String("completed")) parts << texts::reportedComplete;
  return parts.join(QStringLiteral(" · "));
}

QString snapshotLine(const QJsonValue& snapshot) {
  const QJsonObject record = snapshot.toObject();
  const QJsonValue text = record.value(QStringLiteral("text"));
  // A note snapshot shows its text. A snapshot without text, such as a project's, shows its name.
  const QString shown = text.isNull() || text.isUndefined() ? textOf(record, QStringLiteral("name")) : text.toString();
  const QJsonValue status = record.value(kStatus);
  QString state;
  // With no status, the snapshot is read as a project, either archived or open. Otherwise it takes
  // the note status word.
  if (status.isNull() || status.isUndefined()) state = isArchived(record) ? texts::archived : texts::open;
  else state = statusWord(status.toString());
  return shown + QStringLiteral(" · ") + state;
}

bool needsFileName(const QJsonObject& reference) {
  // A source needs a file name when its quote is blank and it is not a transcript reference.
  return textOf(reference, QStringLiteral("quote")).trimmed().isEmpty() &&
         !textOf(reference, QStringLiteral("id")).startsWith(QLatin1String("transcript:"));
}

namespace {
// What a correction may change of a note; a change of state alone is none.
bool corrects(const QJsonObject& before, const QJsonObject& after) {
  // Compares five fields. Two notes that differ only in status, or in any field outside these
  // five, do not count as corrected.
  for (const char* key : {"text", "kind", "owner", "due", "project_id"})
    if (before.value(QLatin1String(key)) != after.value(QLatin1String(key))) return true;
  return false;
}
}  // namespace

QString lockLine(const QJsonObject& item, const NoteContext& context) {
  // Only a note whose locked value is the number 1 gets a line.
  if (item.value(QStringLiteral("locked")).toInteger() != 1) return {};
  const QString id = textOf(item, QStringLiteral("id"));
  QString addedBy;  // the id of whoever added the note
  bool corrected = false;
  // Scans the history entries for this note that are not undone. An entry whose before is an
  // object is a correction; any other entry records who added the note, and the last such entry
  // wins.
  for (const QJsonValue& value : context.history) {
    const QJsonObject entry = value.toObject();
    const QJsonObject after = entry.value(QStringLiteral("after")).toObject();
    if (textOf(after, QStringLiteral("id")) != id || entry.value(QStringLiteral("undone")).toInteger() == 1) continue;
    const QJsonValue before = entry.value(QStringLiteral("before"));
    if (before.isObject()) corrected = corrected || corrects(before.toObject(), after);
    else addedBy = textOf(entry, QStringLiteral("actor_id"));
  }
  // Falls back to the general protected line when the note was corrected, when no adder is known,
  // or when the adder is not among the known people.
  if (corrected || addedBy.isEmpty() || !context.people.contains(addedBy)) return texts::correctionProtected;
  // The reader's own notes say "you" instead of their name.
  return texts::addedBy + (addedBy == context.myId ? texts::you : context.people.value(addedBy)) +
         texts::protectedSuffix;
}

QVariantMap noteCard(const QJsonObject& item, const NoteContext& context) {
  // Only pending notes show a question and can be confirmed. Only an active commitment can be
  // marked complete.
  const bool pending = isPending(item);
  const QString kind = textOf(item, kKind);
  QVariantList sources;
  for (const QJsonValue& source : item.value(QStringLiteral("sources")).toArray()) {
    const QJsonObject reference = source.toObject();
    const QString id = textOf(reference, QStringLiteral("id"));
    // A message that holds only a file is named by its file.
    const QString file = needsFileName(reference) ? context.fileNames.value(id) : QString();
    sources.append(QVariantMap{
        {QStringLiteral("reference"), reference.toVariantMap()},
        {QStringLiteral("quote"), file.isEmpty() ? textOf(reference, QStringLiteral("quote")) : file},
        {QStringLiteral("file"), !file.isEmpty()},
        {QStringLiteral("transcript"), id.startsWith(QLatin1String("transcript:"))},
    });
  }
  return QVariantMap{
      {QStringLiteral("item"), item.toVariantMap()},
      {QStringLiteral("id"), textOf(item, QStringLiteral("id"))},
      {QStringLiteral("text"), textOf(item, QStringLiteral("text"))},
      {QStringLiteral("suggestion"), kind == QLatin1String("suggestion")},
      {QStringLiteral("meta"), noteMeta(item)},
      {QStringLiteral("pending"), pending},
      {QStringLiteral("question"), pending ? textOf(item, QStringLiteral("question")) : QString()},
      {QStringLiteral("sourceChanged"), item.value(QStringLiteral("source_changed")) == QJsonValue(true)},
      {QStringLiteral("sources"), sources},
      {QStringLiteral("editLabel"), pending ? texts::clarify : texts::edit},
      {QStringLiteral("canConfirm"), pending},
      {QStringLiteral("canComplete"),
       kind == QLatin1String("commitment") && textOf(item, kStatus) == QLatin1String("active")},
      {QStringLiteral("lockLine"), lockLine(item, context)},
  };
}

QVariantList noteSections(const QJsonArray& items, const NoteContext& context) {
  // Dismissed and superseded notes never reach any section.
  QList<QJsonObject> visible;
  for (const QJsonValue& value : items)
    if (isVisible(value.toObject())) visible.append(value.toObject());

  QVariantList sections;
  // Adds a section only when it has cards, so an empty kind makes no heading.
  const auto section = [&](const QString& key, const QString& title, auto&& belongs) {
    QVariantList cards;
    for (const QJsonObject& item : visible)
      if (belongs(item)) cards.append(noteCard(item, context));
    if (!cards.isEmpty())
      sections.append(QVariantMap{
          {QStringLiteral("key"), key}, {QStringLiteral("title"), title}, {QStringLiteral("notes"), cards}});
  };
  // Pending notes come first, in their own section, and are left out of their kind's section. A
  // visible note therefore appears at most once, and a note whose kind is not in the list appears
  // in none.
  section(QStringLiteral("pending"), texts::pendingSection, [](const QJsonObject& item) { return isPending(item); });
  for (const QString& kind : kinds())
    section(kind, projectLabel(kind),
            [&](const QJsonObject& item) { return !isPending(item) && textOf(item, kKind) == kind; });
  return sections;
}

QVariantMap historyTile(const QJsonObject& entry) {
  // A history entry without a before is an addition, and its tile shows an empty before line.
  const QJsonValue before = entry.value(QStringLiteral("before"));
  const bool undone = entry.value(QStringLiteral("undone")).toInteger() == 1;
  // canUndo needs both a literal true can_undo and an entry that is not already undone.
  return QVariantMap{
      {QStringLiteral("id"), textOf(entry, QStringLiteral("id"))},
      {QStringLiteral("byline"), textOf(entry, QStringLiteral("actor_name")) + QStringLiteral(" · ") +
                                     projectTime(entry.value(QStringLiteral("created_at")))},
      {QStringLiteral("reason"), textOf(entry, QStringLiteral("reason"))},
      {QStringLiteral("before"),
       before.isNull() || before.isUndefined() ? QString() : texts::before + snapshotLine(before)},
      {QStringLiteral("after"), texts::after + snapshotLine(entry.value(QStringLiteral("after")))},
      {QStringLiteral("undone"), undone},
      {QStringLiteral("canUndo"), !undone && entry.value(QStringLiteral("can_undo")) == QJsonValue(true)},
  };
}

// retryKey("p1", {"text":"Hi","kind":"idea"}) gives p1:{"kind":"idea","text":"Hi"} whatever order
// the fields were set in.
QString retryKey(const QString& projectId, const QJsonObject& body) {
  // Compact JSON with sorted keys: equal bodies give equal text.
  return projectId + QLatin1Char(':') + QString::fromUtf8(QJsonDocument(body).toJson(QJsonDocument::Compact));
}

QString clientIdFor(QHash<QString, QString>& clientIds, const QString& key) {
  // operator[] inserts an empty id for a new key. The first call fills it with a fresh UUID, and
  // later calls with the same key return that same id.
  QString& id = clientIds[key];
  if (id.isEmpty()) id = QUuid::createUuid().toString(QUuid::WithoutBraces);
  return id;
}

QString notebookCardMeta(const QJsonObject& project) {
  const qint64 notes = count(project.value(QStringLiteral("item_count")));
  const qint64 comments = count(project.value(QStringLiteral("comment_count")));
  // Singular only for exactly 1: one note and no comments gives "1 note · 0 comments".
  return QString::number(notes) + (notes == 1 ? QStringLiteral(" note · ") : QStringLiteral(" notes · ")) +
         QString::number(comments) + (comments == 1 ? QStringLiteral(" comment") : QStringLiteral(" comments"));
}

QVariantMap notebookRow(const QJsonObject& item) {
  const bool pending = isPending(item);
  QStringList meta;
  for (const char* key : {"owner", "due"}) {
    const QJsonValue value = item.value(QLatin1String(key));
    // Only string values are listed, so a null or missing owner or due adds nothing.
    if (value.isString()) meta << value.toString();
  }
  // An empty question asks for clarification as much as a missing one.
  const QString question = textOf(item, QStringLiteral("question"));
  QVariantList sources;
  for (const QJsonValue& source : item.value(QStringLiteral("sources")).toArray())
    sources.append(source.toObject().toVariantMap());
  // A pending note shows its question, or needsClarification when the question is empty. Every
  // other note shows no question.
  return QVariantMap{
      {QStringLiteral("item"), item.toVariantMap()},
      {QStringLiteral("id"), textOf(item, QStringLiteral("id"))},
      {QStringLiteral("label"), projectLabel(textOf(item, kKind))},
      {QStringLiteral("completed"), textOf(item, kStatus) == QLatin1String("completed")},
      {QStringLiteral("text"), textOf(item, QStringLiteral("text"))},
      {QStringLiteral("meta"), meta.join(QStringLiteral(" · "))},
      {QStringLiteral("question"), pending ? (question.isEmpty() ? texts::needsClarification : question) : QString()},
      {QStringLiteral("sourceChanged"), item.value(QStringLiteral("source_changed")) == QJsonValue(true)},
      {QStringLiteral("sources"), sources},
  };
}

}  // namespace hollowmere::projects
