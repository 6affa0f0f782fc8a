import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic
import Hollowmere.Workspace

// "Camera & calls": a solo camera preview, or a recorded video call with
// the partner. The choice goes out as "solo" or "partner"; closing without
// one starts nothing.
WorkspaceDialog {
    id: root
    property WorkspaceScreenState screen
    signal chosen(string choice)

    objectName: "cameraCallsDialog"
    title: "Camera & calls"
    preferredWidth: 450

    function choose(choice) {
        root.chosen(choice)
        root.close()
    }

    ColumnLayout {
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: 12

        Text {
            Layout.fillWidth: true
            text: "Preview your camera and try screen sharing on your own. Press Start recording when you want to save a solo session to shared history."
            wrapMode: Text.Wrap
            color: Theme.ink
            font.pixelSize: Theme.mediumBody
        }
        ActionButton {
            objectName: "chooseSolo"
            kind: "outlined"
            iconName: "video"
            text: "Camera preview / solo recording"
            onClicked: root.choose("solo")
        }
        Text {
            objectName: "orCallText"
            Layout.fillWidth: true
            Layout.topMargin: 6
            text: root.screen ? root.screen.cameraCallsPartnerText : ""
            wrapMode: Text.Wrap
            color: Theme.ink
            font.pixelSize: Theme.mediumBody
        }
        Text {
            objectName: "partnerOfflineNote"
            visible: !(root.screen && root.screen.partnerOnline)
            Layout.fillWidth: true
            text: "Your partner is offline. Solo preview is available."
            wrapMode: Text.Wrap
            color: Theme.grey
            font.pixelSize: Theme.smallBody + 1
        }
        Text {
            objectName: "recordingUnavailableNote"
            visible: !(root.screen && root.screen.recordingAvailable)
            Layout.fillWidth: true
            text: "Recording needs the media worker and FFmpeg running on your server. Camera and screen preview are available."
            wrapMode: Text.Wrap
            color: Theme.grey
            font.pixelSize: Theme.smallBody + 1
        }
    }

    footer: Item {
        implicitHeight: 74
        Row {
            anchors.right: parent.right
            anchors.rightMargin: 24
            anchors.verticalCenter: parent.verticalCenter
            spacing: 8
            ActionButton { objectName: "cancelCameraCalls"; kind: "outlined"; text: Texts.cancel; onClicked: root.close() }
            ActionButton {
                objectName: "choosePartner"
                iconName: "video"
                text: "Start recorded video call"
                enabled: root.screen && root.screen.recordedCallEnabled
                onClicked: root.choose("partner")
            }
        }
    }
}
