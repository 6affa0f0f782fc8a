/*
 * Defines the fixed sentences of the project views as inline constants, so every file that
 * includes this header shares one definition of each. Many are fragments that a caller joins with
 * a count, a name or other text. That is why several begin with a space or end in a separator.
 */
#pragma once

#include <QString>

// Every sentence the project views show, defined once.
namespace hollowmere::projects::texts {
// Heading of the section that gathers notes waiting for clarification.
inline const QString pendingSection = QStringLiteral("A little clarification");
inline const QString connectAi = QStringLiteral("Connect AI to keep projects current automatically.");
inline const QString paused = QStringLiteral("Automatic updates are paused.");
inline const QString catchingUp = QStringLiteral("Catching up with your conversation…");
// The sentence names UTC, so the reset time it announces is a UTC day boundary.
inline const QString limitReached = QStringLiteral("Daily analysis limit reached. Updates resume tomorrow (UTC).");
// Begins with a space so a count can go in front, as in "3 conversation updates waiting to be
// processed."; updateWaiting below is the form for a count of one.
inline const QString updatesWaiting = QStringLiteral(" conversation updates waiting to be processed.");
inline const QString updateWaiting = QStringLiteral(" conversation update waiting to be processed.");
inline const QString ready = QStringLiteral("Ready for your next conversation.");
// Ends in a separator so that more text can follow, such as a count and notes, as in "Caught up ·
// 12 notes".
inline const QString caughtUp = QStringLiteral("Caught up · ");
inline const QString notes = QStringLiteral(" notes");
inline const QString needClarification = QStringLiteral(" need clarification");
// Appended to a project name. cards() in the projects view adds it to the title of each archived
// card.
inline const QString archivedSuffix = QStringLiteral(" · Archived");
inline const QString due = QStringLiteral("Due ");
inline const QString reportedComplete = QStringLiteral("Reported complete");
inline const QString clarify = QStringLiteral("Clarify");
inline const QString edit = QStringLiteral("Edit");
// before and after prefix the old and the new value of a change, each on its own.
inline const QString before = QStringLiteral("Before: ");
inline const QString after = QStringLiteral("After: ");
// newProject and addNote are the two labels of one add button: the first on the list, the second
// inside a project.
inline const QString newProject = QStringLiteral("New project");
inline const QString addNote = QStringLiteral("Add a note");
inline const QString showArchived = QStringLiteral("Show archived projects");
inline const QString hideArchived = QStringLiteral("Hide archived projects");
inline const QString historyAndUndo = QStringLiteral("History & undo");
inline const QString currentView = QStringLiteral("Show current view");
inline const QString addNoteTitle = QStringLiteral("Add a project note");
inline const QString correctNoteTitle = QStringLiteral("Correct project update");
inline const QString editProject = QStringLiteral("Edit project");
inline const QString editIdea = QStringLiteral("Edit idea");
inline const QString newIdea = QStringLiteral("New idea");
inline const QString ideasCaption = QStringLiteral("Ideas & notes");
inline const QString projectsCaption = QStringLiteral("Project names & notes");
// The empty-state sentences of the ideas list and the projects list.
inline const QString ideasEmpty = QStringLiteral("Ideas stay here until you move them to Projects.");
inline const QString projectsEmpty = QStringLiteral(
    "Projects and their notes will appear here as you talk. Move an idea here when you are ready to work on it.");
inline const QString needsClarification = QStringLiteral("Needs clarification");
// A note's state in words, where the record says "active" and so on.
inline const QString confirmed = QStringLiteral("Confirmed");
inline const QString replaced = QStringLiteral("Replaced");
inline const QString dismissed = QStringLiteral("Dismissed");
// A project's state in history, where the record has only its archive flag.
inline const QString archived = QStringLiteral("Archived");
inline const QString open = QStringLiteral("Open");
// Why the analysis leaves a note alone.
inline const QString correctionProtected = QStringLiteral("Your correction is protected");
// addedBy takes a name or you after it, and protectedSuffix can follow, as in "Added by you ·
// protected".
inline const QString addedBy = QStringLiteral("Added by ");
inline const QString you = QStringLiteral("you");
inline const QString protectedSuffix = QStringLiteral(" · protected");
// The singular and plural forms both begin with a space so that a count can go in front.
inline const QString businessQuestion = QStringLiteral(" business note needs clarification");
inline const QString businessQuestions = QStringLiteral(" business notes need clarification");
// The source dialog's fetch appends the error text to this.
inline const QString couldNotLoadSource = QStringLiteral("Could not load source: ");
// The allowed range is written into the sentence itself, so a different range needs this text
// changed as well.
inline const QString badDailyLimit = QStringLiteral("Choose a daily analysis limit from 1 to 500.");
inline const QString aiAndNotes = QStringLiteral("AI & business notes");
inline const QString connectAiButton = QStringLiteral("Connect AI");
// What leaves the server for the model service, in three parts: the service's
// name goes between the first two, and only OpenAI's bills.
inline const QString sentTo = QStringLiteral(
    "When enabled, chat text, filenames, finished call transcripts, and project/business notes are sent to ");
inline const QString staysOnServer = QStringLiteral(". File contents and call recordings stay on your server.");
inline const QString billedByOpenAi = QStringLiteral(" API usage is billed by OpenAI.");
// A wording that fits between sentTo and staysOnServer in place of a named service.
inline const QString otherService = QStringLiteral("your model service");
}  // namespace hollowmere::projects::texts
