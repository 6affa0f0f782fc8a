/*
 * Defines every user-facing sentence of the conversation views, workspace screen, call banner,
 * image viewer and invitation as a C++17 inline constant, so each translation unit that includes
 * this header shares one object per name instead of its own copy. The call window's own texts come
 * in through the include, so including this header is enough to reach both sets. Several entries
 * are fragments that are meant to be joined to a name or value, so their leading or trailing
 * spaces and punctuation matter.
 */
#pragma once

#include "calls/call_window_texts.h"

#include <QString>

// Every sentence the conversation views show, defined once.
namespace hollowmere::texts {
// Lowercase so it can stand inside a sentence; a capitalized use would need its own constant, as
// with the two partner entries further down.
inline const QString you = QStringLiteral("you");
inline const QString edited = QStringLiteral("edited");
inline const QString channelFallback = QStringLiteral("channel");
inline const QString replyToEarlier = QStringLiteral("Reply to an earlier message");
// Points the reader to the save action, so its wording should stay in step with saveAttachment
// below.
inline const QString photoUnavailable = QStringLiteral("Photo preview unavailable. Save the attachment to view it.");
inline const QString openLargerImage = QStringLiteral("Open larger image");
inline const QString seen = QStringLiteral("Seen");
inline const QString messageActions = QStringLiteral("Message actions");
inline const QString reply = QStringLiteral("Reply");
inline const QString copyText = QStringLiteral("Copy text");
// Pin and unpin form a pair for one message action, so a wording change to one usually belongs in
// the other too.
inline const QString pinMessage = QStringLiteral("Pin message");
inline const QString unpinMessage = QStringLiteral("Unpin message");
inline const QString editMessage = QStringLiteral("Edit message");
inline const QString cancel = QStringLiteral("Cancel");
inline const QString saveChanges = QStringLiteral("Save changes");
inline const QString saveAttachment = QStringLiteral("Save attachment");
inline const QString fileSaved = QStringLiteral("File saved.");
inline const QString openItem = QStringLiteral("Open item");

inline const QString today = QStringLiteral("Today");
inline const QString loadEarlier = QStringLiteral("Load earlier messages");
inline const QString generalSubtitle = QStringLiteral("Your full conversation, including projects and ideas.");
inline const QString projectsSubtitle = QStringLiteral("Open a project to see its notes and comments.");
inline const QString ideasSubtitle = QStringLiteral("Ideas stay here until you move them to Projects.");
// Begins with a space so it can follow a name directly, as in a partner's name plus this giving
// "<name> is typing…". It ends in the single ellipsis character, not three dots, so any text
// compared with it must use that same character.
inline const QString isTyping = QStringLiteral(" is typing…");
inline const QString uploadingAttachment = QStringLiteral("Uploading attachment…");
inline const QString remove = QStringLiteral("Remove");
inline const QString projectsHint = QStringLiteral("Start a project discussion…");
inline const QString ideasHint = QStringLiteral("Share a new idea…");
// The 100 MB figure here and in fileTooLarge describe the same limit, so changing one without the
// other leaves the hint and the error disagreeing.
inline const QString attachFile = QStringLiteral("Attach a file (up to 100 MB)");
inline const QString sharePhoto = QStringLiteral("Share a photo");
inline const QString shareFile = QStringLiteral("Share a file");
inline const QString sendMessage = QStringLiteral("Send message");
inline const QString newestMessages = QStringLiteral("Newest messages");
inline const QString fileTooLarge = QStringLiteral("Choose a file smaller than 100 MB.");
// Tells the reader to tap to retry, so the place that shows it should also accept that tap.
inline const QString loadFailed = QStringLiteral("Could not load this conversation. Tap to retry.");
inline const QString welcomeText = QStringLiteral("Your conversation will appear here.");
inline const QString noComments = QStringLiteral("No comments yet");
inline const QString threadWelcomeText = QStringLiteral("Comments here also appear in General.");
inline const QString noCommentsHeader = QStringLiteral("No comments yet. Start the conversation below.");

inline const QString loadingConversations = QStringLiteral("Loading your conversations…");
inline const QString createChannel = QStringLiteral("Create channel");
inline const QString conversationUnavailable = QStringLiteral("This conversation is unavailable.");

inline const QString closeImage = QStringLiteral("Close image");
inline const QString imageLoadFailed = QStringLiteral("This image could not be loaded. Close it and try again.");
inline const QString imagePreviewUnavailable = QStringLiteral("Image preview unavailable.");
// The middle dot separates the two instructions on one line; the same separator appears in
// localTesting and privateTwoPeople.
inline const QString viewerHint = QStringLiteral("Click to return to chat · Right-click for options");
inline const QString working = QStringLiteral("Working…");
inline const QString copyImage = QStringLiteral("Copy image");
inline const QString shareImage = QStringLiteral("Share…");
// The trailing ellipsis marks a menu entry that opens a dialog; saveImageTitle, without it, is the
// dialog's own title, so the two differ only by that character.
inline const QString saveImageEntry = QStringLiteral("Save image…");
inline const QString saveImageTitle = QStringLiteral("Save image");
inline const QString imageCopied = QStringLiteral("Image copied.");
inline const QString imageSaved = QStringLiteral("Image saved.");
inline const QString couldNotCopyImage = QStringLiteral("Could not copy this image.");
inline const QString shareInHollowmere = QStringLiteral("Share in Hollowmere");

// The workspace screen, its views and its dialogs.
inline const QString messagesTab = QStringLiteral("Messages");
inline const QString projectsTitle = QStringLiteral("Projects");
inline const QString projectsHeading = QStringLiteral("Your shared work, updated from the conversation.");
inline const QString filesTitle = QStringLiteral("Shared files");
inline const QString filesHeading = QStringLiteral("Everything you have shared, in one place.");
inline const QString callsTitle = QStringLiteral("Call history");
inline const QString callsHeading = QStringLiteral("The conversations behind your decisions.");
inline const QString pinnedTitle = QStringLiteral("Pinned messages");
inline const QString pinnedHeading = QStringLiteral("Keep the important things close.");
inline const QString filesEmpty = QStringLiteral("Your shared files will be right here.");
inline const QString callsEmpty = QStringLiteral("Your calls and transcripts will appear here.");
inline const QString pinnedEmpty = QStringLiteral("Pin a message to keep it close.");
inline const QString localTesting = QStringLiteral("Local testing · no password");
inline const QString privateTwoPeople = QStringLiteral("Private · 2 people");
inline const QString workspaceSettings = QStringLiteral("Workspace settings");
inline const QString invitePartner = QStringLiteral("Invite your partner");
inline const QString startCall = QStringLiteral("Start a call");

// The call banner and the "Camera & calls" dialog.
inline const QString cameraPreviewTitle = QStringLiteral("Camera preview · not recording");
// Capitalized for the start of a sentence: joined with isCalling it reads "Your partner is
// calling…", while yourPartner below is the lowercase form for use mid-sentence.
inline const QString yourPartnerCalling = QStringLiteral("Your partner");
inline const QString yourPartner = QStringLiteral("your partner");
inline const QString isCalling = QStringLiteral(" is calling…");
// Ends with a space because a name follows, as in "Calling " plus a name.
inline const QString calling = QStringLiteral("Calling ");
inline const QString videoCallTitle = QStringLiteral("Video call");
inline const QString voiceCallTitle = QStringLiteral("Voice call");
inline const QString connectingAudio = QStringLiteral("Connecting audio…");
inline const QString previewSubtitle = QStringLiteral("Try your camera or screen, then start recording when ready");
// Both recording lines begin with the same bullet character, so they read as one kind of status
// whichever is shown.
inline const QString recordingVideo = QStringLiteral("● Recording video, screen, and voices");
inline const QString recordingTranscript = QStringLiteral("● Recording for your shared transcript");
inline const QString recordedVideoCall = QStringLiteral("Recorded video call · both partners can replay it");
inline const QString transcriptRequested = QStringLiteral("Your partner has requested a call transcript");
inline const QString privateConversation = QStringLiteral("A private conversation");
inline const QString openCameraRecording = QStringLiteral("Open camera / recording");
inline const QString openVideoCall = QStringLiteral("Open video call");
// Unmute and mute are opposite states of one control, so they should keep matching wording.
inline const QString unmuteMicrophone = QStringLiteral("Unmute microphone");
inline const QString muteMicrophone = QStringLiteral("Mute microphone");
inline const QString answerAndRecord = QStringLiteral("Answer & record");
inline const QString answerAndTranscribe = QStringLiteral("Answer & transcribe");
inline const QString answerPlain = QStringLiteral("Answer");
// Opens a sentence that orCallRest closes: orCall, then whatever goes between, then orCallRest,
// whose leading ". " ends the first sentence and starts the next.
inline const QString orCall = QStringLiteral("Or call ");
inline const QString orCallRest = QStringLiteral(
    ". Calls record both voices and the camera or shared screen. Your partner accepts recording before joining.");

inline const QString searchPrompt = QStringLiteral("Find something worth coming back to.");
inline const QString noMatches = QStringLiteral("No matches found.");

inline const QString invitationCopied = QStringLiteral("Invitation copied.");
inline const QString invitationJoin = QStringLiteral("Join me on Hollowmere.");
// Server and code labels each end with ": " so the server address or invitation code can be
// appended directly, as in "Server: " plus the address.
inline const QString invitationServer = QStringLiteral("Server: ");
inline const QString invitationCode = QStringLiteral("Invitation code: ");
inline const QString invitationChoose = QStringLiteral("Choose Create your account in the app.");

inline const QString messageNotifications = QStringLiteral("Message notifications");
// Uses a typographic apostrophe rather than the ASCII one, so code or tests that look for this
// text must spell it the same way.
inline const QString messageNotificationsDetail =
    QStringLiteral("Show your partner’s messages on the desktop while Hollowmere is in the background.");
}  // namespace hollowmere::texts
