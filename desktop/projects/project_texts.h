#pragma once

#include <QString>

// Every sentence the project views show, defined once.
namespace hollowmere::projects::texts {
inline const QString pendingSection = QStringLiteral("A little clarification");
inline const QString connectAi = QStringLiteral("Connect AI to keep projects current automatically.");
inline const QString paused = QStringLiteral("Automatic updates are paused.");
inline const QString catchingUp = QStringLiteral("Catching up with your conversation…");
inline const QString limitReached = QStringLiteral("Daily analysis limit reached. Updates resume tomorrow (UTC).");
inline const QString updatesWaiting = QStringLiteral(" conversation updates waiting to be processed.");
inline const QString ready = QStringLiteral("Ready for your next conversation.");
inline const QString caughtUp = QStringLiteral("Caught up · ");
inline const QString notes = QStringLiteral(" notes");
inline const QString needClarification = QStringLiteral(" need clarification");
inline const QString archivedSuffix = QStringLiteral(" · Archived");
inline const QString due = QStringLiteral("Due ");
inline const QString reportedComplete = QStringLiteral("Reported complete");
inline const QString clarify = QStringLiteral("Clarify");
inline const QString edit = QStringLiteral("Edit");
inline const QString before = QStringLiteral("Before: ");
inline const QString after = QStringLiteral("After: ");
inline const QString newProject = QStringLiteral("New project");
inline const QString addNote = QStringLiteral("Add a note");
inline const QString showArchived = QStringLiteral("Show archived projects");
inline const QString hideArchived = QStringLiteral("Hide archived projects");
inline const QString historyAndUndo = QStringLiteral("History & undo");
inline const QString currentView = QStringLiteral("Show current view");
inline const QString addNoteTitle = QStringLiteral("Add a project note");
inline const QString correctNoteTitle = QStringLiteral("Correct project update");
} // namespace hollowmere::projects::texts
