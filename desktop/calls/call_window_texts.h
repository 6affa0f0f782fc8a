/*
 * The user-facing sentences of the call window, replay and transcript are kept as inline const
 * QString values in one namespace. Being inline variables, each is a single object shared by every
 * translation unit that includes the header. Some are whole sentences and some are fragments meant
 * to sit next to other text, as their leading or trailing separators and spaces show.
 */
#pragma once

#include <QString>

// The sentences of the call window, the replay and the transcript, each
// defined once; the workspace's call banner shares the solo title.
namespace hollowmere::texts {

// Call window.
inline const QString soloRecordingTitle = QStringLiteral("Solo recording · ");
inline const QString cameraPreview = QStringLiteral("Camera preview");
// It ends in a separator and a space, so it reads as a prefix with more text after it.
inline const QString videoCallPrefix = QStringLiteral("Video call · ");
inline const QString minimizeSolo = QStringLiteral("Minimize preview / recording");
inline const QString minimizeCall = QStringLiteral("Minimize call");
inline const QString previewOnly = QStringLiteral("Preview only · not recording");
inline const QString recordingSoloStart = QStringLiteral("Recording your camera/screen");
// It begins with a space, so it reads as a continuation after recordingSoloStart. With
// recordingSoloEnd it gives "Recording your camera/screen and microphone to shared history".
inline const QString recordingSoloWithSound = QStringLiteral(" and microphone");
// This is the alternative to the microphone fragment, for a recording without sound.
inline const QString recordingSoloSilent = QStringLiteral(" without sound");
inline const QString recordingSoloEnd = QStringLiteral(" to shared history");
inline const QString recordingCall = QStringLiteral("Recording camera/screen and both voices to your shared history");
inline const QString waitingForPartner = QStringLiteral("Waiting for your partner to accept the recorded call");
inline const QString connectingRecording = QStringLiteral("Connecting the shared recording…");
inline const QString youName = QStringLiteral("You");
inline const QString yourPartnerTile = QStringLiteral("Your partner");
inline const QString cameraOff = QStringLiteral("Camera off");
inline const QString waitingForVideo = QStringLiteral("Waiting for video…");
// Both tile suffixes begin with a separator, so they read after a name such as youName.
inline const QString tileYou = QStringLiteral(" · you");
inline const QString tileSharing = QStringLiteral(" · sharing screen");
// The call banner's reminder while the call window is minimised.
inline const QString sharingYourScreen = QStringLiteral("Sharing your screen");
// mute and unmute form a pair, as do cameraOn and cameraOff, and shareScreen and stopSharing.
inline const QString mute = QStringLiteral("Mute");
inline const QString unmute = QStringLiteral("Unmute");
inline const QString noMicrophone = QStringLiteral("No microphone");
inline const QString cameraOn = QStringLiteral("Camera on");
inline const QString stopSharing = QStringLiteral("Stop sharing");
inline const QString shareScreen = QStringLiteral("Share screen");
inline const QString startRecording = QStringLiteral("Start recording");
inline const QString closePreview = QStringLiteral("Close preview");
inline const QString stopAndSave = QStringLiteral("Stop & save recording");
inline const QString endCall = QStringLiteral("End call");
// The message points to the desktop's screen-capture permissions.
inline const QString noScreenSources =
    QStringLiteral("No screen or window is available. Check your desktop’s screen capture permissions.");
inline const QString pickerSolo =
    QStringLiteral("Preview a screen or window. It is saved to shared history only while recording.");
inline const QString pickerCall = QStringLiteral(
    "Your selected screen or window will be visible to your partner and included in the call recording.");
inline const QString entireScreen = QStringLiteral("Entire screen");
inline const QString applicationWindow = QStringLiteral("Application window");
inline const QString replayAfterProcessing =
    QStringLiteral("The replay will appear in this conversation and Call history after processing.");
inline const QString nothingSavedYet = QStringLiteral(
    "Nothing is saved until you press Start recording. Saved sessions can be replayed by either partner.");
inline const QString shareToRecord = QStringLiteral("Share a screen to record without a camera.");
// The message names the server-side media worker and FFmpeg as what recording needs.
inline const QString recordingUnavailableHere =
    QStringLiteral("Recording is unavailable. Start the media worker and FFmpeg on your server to save a session.");

// Replay.
inline const QString loadingCallDetails = QStringLiteral("Loading call details…");
// The replay texts are alternative states of one call: being recorded, waiting for the partner,
// processing, failed, no video recording, and opening.
inline const QString replayRecording =
    QStringLiteral("The call is being recorded. Playback becomes available after it ends.");
inline const QString replayWaitingForPartner = QStringLiteral("Waiting for your partner to accept the recorded call.");
inline const QString replayProcessing = QStringLiteral("Preparing the shared replay. This updates automatically.");
inline const QString replayFailed =
    QStringLiteral("The replay could not be prepared. Retry after checking your recording server.");
inline const QString replayOff = QStringLiteral("This call has no video recording.");
inline const QString replayOpening = QStringLiteral("Opening your recording…");
inline const QString replayWakeReason = QStringLiteral("Playing a call recording");

// Transcript.
inline const QString transcriptOffVideo =
    QStringLiteral("Transcription is disabled on the server. The video recording is available separately.");
inline const QString transcriptOffAudio = QStringLiteral("This call was not recorded.");
// The "awaiting" texts also differ by kind: a video call's transcript comes from the server
// recording, while an audio call waits for both apps to upload.
inline const QString transcriptAwaitingVideo =
    QStringLiteral("The transcript is prepared from the server recording after the call ends.");
inline const QString transcriptAwaitingAudio =
    QStringLiteral("Waiting for recordings. Keep both apps open after the call to upload audio.");
inline const QString transcriptProcessing =
    QStringLiteral("Your server is transcribing the audio. This page updates automatically.");
// This is the state where only one of the two participants' recordings has been transcribed.
inline const QString transcriptPartial =
    QStringLiteral("One participant’s transcript is ready. The other recording has not arrived.");
inline const QString transcriptFailed =
    QStringLiteral("A recording could not be transcribed. Check the server and retry.");
inline const QString transcriptReady =
    QStringLiteral("Transcribed on your private server. Review for possible errors.");
inline const QString transcriptNotYet = QStringLiteral("No transcript text yet.");
inline const QString transcriptNoSpeech = QStringLiteral("No speech was recognised in this call.");
inline const QString transcriptCopied = QStringLiteral("Transcript copied.");
inline const QString saveTranscript = QStringLiteral("Save transcript");

}  // namespace hollowmere::texts
