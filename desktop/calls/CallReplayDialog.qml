import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Hollowmere.Workspace
import Hollowmere.Calls

// The recording of a video call: the status while the server prepares it,
// then the replay with its controls.
Popup {
    id: root
    property alias chat: replay.chat
    property alias callId: replay.callId
    property alias startMs: replay.startMs
    readonly property CallReplayDialogState replayState: replay
    signal transcript(string callId)

    objectName: "replayDialog"
    parent: T.Overlay.overlay
    anchors.centerIn: parent
    width: replay.fullScreen ? (parent ? parent.width : 1100) : Math.min(1100, parent ? parent.width - 32 : 1100)
    height: replay.fullScreen ? (parent ? parent.height : 700)
                              : Math.min(content.implicitHeight + topPadding + bottomPadding, parent ? parent.height * 0.9 : 700)
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    padding: replay.fullScreen ? 0 : 20
    T.Overlay.modal: Rectangle { color: Qt.rgba(0.09, 0.18, 0.15, 0.45) }
    background: Rectangle { color: replay.fullScreen ? "black" : "white"; radius: replay.fullScreen ? 0 : Theme.dialogRadius }
    onClosed: replay.close()

    CallReplayDialogState { id: replay }

    Flickable {
        anchors.fill: parent
        contentHeight: content.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        interactive: !replay.fullScreen

        ColumnLayout {
            id: content
            width: parent.width
            spacing: 14

            RowLayout {
                visible: !replay.fullScreen
                Layout.fillWidth: true
                spacing: 10
                LineIcon { name: "video"; size: 22; color: Theme.accent }
                Text { Layout.fillWidth: true; text: "Call recording"; color: Theme.ink; font.pixelSize: Theme.largeTitle; font.bold: true }
                IconButton { objectName: "closeReplay"; iconName: "close"; tip: "Close recording"; onClicked: root.close() }
            }

            // The player: the picture on black, then the controls.
            ColumnLayout {
                objectName: "player"
                visible: replay.hasPlayer
                Layout.fillWidth: true
                spacing: 0
                VideoFrameItem {
                    objectName: "replayVideo"
                    Layout.fillWidth: true
                    Layout.preferredHeight: replay.fullScreen ? root.height - bar.height : width * 9 / 16
                    background: "black"
                    replay: replay
                    TapHandler { objectName: "replayTap"; onTapped: replay.togglePlay() }
                }
                Rectangle {
                    id: bar
                    Layout.fillWidth: true
                    implicitHeight: 48
                    color: Theme.night
                    RowLayout {
                        anchors.fill: parent
                        anchors.leftMargin: 8
                        anchors.rightMargin: 8
                        spacing: 8
                        IconButton {
                            objectName: "playPause"
                            text: replay.playing ? "❚❚" : "▶"
                            glyphColor: "white"
                            onDark: true
                            tip: replay.playing ? "Pause" : "Play"
                            onClicked: replay.togglePlay()
                        }
                        Text { objectName: "position"; text: replay.positionLabel; color: "white"; font.pixelSize: Theme.smallBody }
                        Slider {
                            objectName: "seekBar"
                            Layout.fillWidth: true
                            from: 0
                            to: Math.max(1, replay.durationMs)
                            value: replay.positionMs
                            enabled: replay.durationMs > 0
                            onMoved: replay.seek(value)
                        }
                        Text { objectName: "duration"; text: replay.durationLabel; color: "white"; font.pixelSize: Theme.smallBody }
                        Slider {
                            objectName: "volume"
                            Layout.preferredWidth: 90
                            from: 0
                            to: 1
                            value: replay.volume
                            onMoved: replay.volume = value
                        }
                        IconButton {
                            objectName: "fullScreen"
                            text: replay.fullScreen ? "⤡" : "⤢"
                            glyphColor: "white"
                            onDark: true
                            tip: replay.fullScreen ? "Exit full screen" : "Full screen"
                            onClicked: replay.fullScreen = !replay.fullScreen
                        }
                    }
                }
            }

            Rectangle {
                objectName: "replayWaiting"
                visible: !replay.hasPlayer
                Layout.fillWidth: true
                implicitHeight: 230
                radius: 12
                color: Theme.paper
                Column {
                    anchors.centerIn: parent
                    width: parent.width - 48
                    spacing: 12
                    LineIcon {
                        anchors.horizontalCenter: parent.horizontalCenter
                        name: replay.failed ? "info" : "video"
                        size: 34
                        color: replay.failed ? Theme.alertText : Theme.accent
                    }
                    Text {
                        objectName: "replayStatus"
                        width: parent.width
                        horizontalAlignment: Text.AlignHCenter
                        text: replay.statusText
                        wrapMode: Text.Wrap
                        color: Theme.ink
                        font.pixelSize: Theme.mediumBody
                    }
                }
            }

            Text {
                objectName: "partialNote"
                visible: replay.partial && !replay.fullScreen
                Layout.fillWidth: true
                text: "Partial recording: only one participant’s media reached the recording server."
                wrapMode: Text.Wrap
                color: Theme.alertText
                font.pixelSize: Theme.smallBody + 1
            }
            Text {
                objectName: "replayError"
                visible: replay.errorText.length > 0 && !replay.fullScreen
                Layout.fillWidth: true
                text: replay.errorText
                wrapMode: Text.Wrap
                color: Theme.alertText
                font.pixelSize: Theme.smallBody + 1
            }

            RowLayout {
                visible: !replay.fullScreen
                Layout.fillWidth: true
                spacing: 10
                ActionButton {
                    objectName: "viewTranscript"
                    kind: "outlined"
                    text: "View transcript"
                    onClicked: root.transcript(replay.callId)
                }
                ActionButton {
                    objectName: "retryReplay"
                    visible: replay.canRetry
                    text: "Retry preparing replay"
                    onClicked: replay.retry()
                }
                Item { Layout.fillWidth: true }
            }

            Text {
                visible: !replay.fullScreen
                Layout.fillWidth: true
                text: "Camera or shared screen and both voices are stored on your private server. Either partner can return here to replay the call."
                wrapMode: Text.Wrap
                color: Theme.grey
                font.pixelSize: Theme.smallBody
            }
        }
    }
}
