#pragma once

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

// Reading the project records the server sends: labels, times, which notes
// show, and the texts each view derives from them. Pure functions, so the
// rules can be checked without a window.
namespace hollowmere::projects {

// The eight note kinds, in section order and in the editor's "Type" order.
const QStringList& kinds();
// The five note states, in the editor's "State" order.
const QStringList& statuses();

// The label of a kind; any other text comes back unchanged.
QString projectLabel(const QString& kind);
// "MMM d · h:mm a" of the default locale, in local time, for a number of
// milliseconds; "" otherwise.
QString projectTime(const QJsonValue& value);
// The words a person reads for a note's state; any other text comes back
// unchanged.
QString statusWord(const QString& status);

// Neither dismissed nor superseded.
bool isVisible(const QJsonObject& item);
// A missing or null stage is a project.
bool isProject(const QJsonObject& project);
bool isArchived(const QJsonObject& project);
// Integer-or-null counts: null and missing read as 0.
qint64 count(const QJsonValue& value);

// The one line of the analysis banner for the "ai" status object.
QString bannerText(const QJsonObject& ai);

// The link to business notes that wait for clarification, for the "ai"
// status object; empty when none wait.
QString businessQuestionsLine(const QJsonObject& ai);

// The card's small grey line: notes, clarification count, time.
QString cardMeta(const QJsonObject& project);
// The green line under a note (owner, due, completion); empty when none.
QString noteMeta(const QJsonObject& item);
// "text · status" of a history snapshot.
QString snapshotLine(const QJsonValue& snapshot);

// What a note card reads beyond the note itself.
struct NoteContext {
  // The project's history, which tells who made a protected note.
  QJsonArray history;
  // The signed-in person's id, and both partners' present names by id: the
  // history tells its actors by id, as names may be shared or changed.
  QString myId;
  QHash<QString, QString> people;
  // File names by source id, for cited messages that hold only a file.
  QHash<QString, QString> fileNames;
};

// Whether a chip must look its source up to name it: a cited message with
// nothing quotable, only a file.
bool needsFileName(const QJsonObject& reference);
// The small grey line of a protected note: who added it, or that a
// correction stands; empty when the note is not protected.
QString lockLine(const QJsonObject& item, const NoteContext& context);
// A note as its card shows it: texts and the rules of its buttons.
QVariantMap noteCard(const QJsonObject& item, const NoteContext& context = {});
// The detail's sections: the clarification section first when any note is
// pending, then one per kind that has a visible, settled note.
QVariantList noteSections(const QJsonArray& items, const NoteContext& context = {});
// A history entry as its tile shows it.
QVariantMap historyTile(const QJsonObject& entry);

// The key under which a new note keeps its client id between attempts.
QString retryKey(const QString& projectId, const QJsonObject& body);
// The client id kept under a retry key, made (UUID version 4) when missing.
QString clientIdFor(QHash<QString, QString>& clientIds, const QString& key);

// The notebook's small grey line under a card's name: notes and comments.
QString notebookCardMeta(const QJsonObject& project);
// A note as a notebook row shows it.
QVariantMap notebookRow(const QJsonObject& item);

}  // namespace hollowmere::projects
