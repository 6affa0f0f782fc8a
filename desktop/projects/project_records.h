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
// "MMM d · h:mm a" in local time for a number of milliseconds; "" otherwise.
QString projectTime(const QJsonValue& value);

// Neither dismissed nor superseded.
bool isVisible(const QJsonObject& item);
// A missing or null stage is a project.
bool isProject(const QJsonObject& project);
bool isArchived(const QJsonObject& project);
// Integer-or-null counts: null and missing read as 0.
qint64 count(const QJsonValue& value);

// The one line of the analysis banner for the "ai" status object.
QString bannerText(const QJsonObject& ai);

// The card's small grey line: notes, clarification count, time.
QString cardMeta(const QJsonObject& project);
// The green line under a note (owner, due, completion); empty when none.
QString noteMeta(const QJsonObject& item);
// "text · status" of a history snapshot.
QString snapshotLine(const QJsonValue& snapshot);

// A note as its card shows it: texts and the rules of its buttons.
QVariantMap noteCard(const QJsonObject& item);
// The detail's sections: the clarification section first when any note is
// pending, then one per kind that has a visible, settled note.
QVariantList noteSections(const QJsonArray& items);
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
