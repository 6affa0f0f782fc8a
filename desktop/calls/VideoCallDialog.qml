import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Hollowmere.Workspace
import Hollowmere.Calls

// The call window: the two tiles, the status, the controls. Closing it only
// minimises the session; it closes by itself when the session ends.
Popup {
    id: root
    property alias chat: win.chat
    property alias calls: win.calls
    readonly property VideoCallDialogState callState: win

    objectName: "videoCallDialog"
    parent: T.Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(win.panelWidth, parent ? parent.width - 32 : win.panelWidth)
    height: Math.min(content.implicitHeight + topPadding + bottomPadding, parent ? parent.height * 0.9 : 700)
    modal: true
    focus: true
    // Only its own close button minimises it; Escape and clicks outside do nothing.
    closePolicy: Popup.NoAutoClose
    padding: 20
    T.Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.6) }
    background: Rectangle { color: Theme.night; radius: Theme.dialogRadius }
    onClosed: win.close()

    VideoCallDialogState {
        id: win
        onPickerRequested: pickerComponent.createObject(root.parent, { callState: win }).open()
        onCloseRequested: root.close()
    }
    Component {
        id: pickerComponent
        ScreenPicker { onClosed: destroy(300) }
    }

    Flickable {
        anchors.fill: parent
        contentHeight: content.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds

        ColumnLayout {
            id: content
            width: parent.width
            spacing: 14

            RowLayout {
                Layout.fillWidth: true
                spacing: 10
                LineIcon { name: "video"; size: 22; color: Theme.mint }
                Text {
                    objectName: "callTitle"
                    Layout.fillWidth: true
                    text: win.title
                    color: "white"
                    font.pixelSize: Theme.mediumTitle
                    font.bold: true
                    elide: Text.ElideRight
                }
                IconButton {
                    objectName: "minimizeCall"
                    iconName: "close"
                    glyphColor: "white"
                    onDark: true
                    tip: win.closeTip
                    onClicked: root.close()
                }
            }

            RowLayout {
                spacing: 8
                Rectangle {
                    objectName: "recordingDot"
                    Layout.preferredWidth: 9
                    Layout.preferredHeight: 9
                    radius: 4.5
                    color: win.recording ? "#EF8F7C" : Qt.rgba(1, 1, 1, 0.5)
                }
                Text {
                    objectName: "callStatus"
                    Layout.fillWidth: true
                    text: win.statusText
                    wrapMode: Text.Wrap
                    color: Qt.rgba(1, 1, 1, 0.75)
                    font.pixelSize: Theme.smallBody + 1
                }
            }

            // The tiles: side by side when wide, else the partner above.
            GridLayout {
                id: tiles
                objectName: "tiles"
                readonly property bool sideBySide: win.sideBySide(width)
                Layout.fillWidth: true
                columns: win.hasPartner && sideBySide ? 2 : 1
                columnSpacing: 14
                rowSpacing: 14
                VideoTile {
                    objectName: "partnerTile"
                    visible: win.hasPartner
                    Layout.fillWidth: true
                    Layout.preferredHeight: width * 9 / 16
                    Layout.row: 0
                    Layout.column: tiles.sideBySide ? 1 : 0
                    calls: win.calls
                    remote: true
                    name: win.partnerName
                    showVideo: win.partnerVideo
                    label: win.partnerName
                    offText: win.partnerOffText
                    muted: win.partnerMuted
                }
                VideoTile {
                    objectName: "ownTile"
                    Layout.fillWidth: true
                    Layout.preferredHeight: width * 9 / 16
                    Layout.row: win.hasPartner && !tiles.sideBySide ? 1 : 0
                    Layout.column: 0
                    calls: win.calls
                    name: win.ownName
                    showVideo: win.ownVideo
                    mirrored: win.ownMirrored
                    label: win.ownLabel
                    offText: win.ownOffText
                }
            }

            Text {
                objectName: "callError"
                visible: win.errorText.length > 0
                Layout.fillWidth: true
                text: win.errorText
                wrapMode: Text.Wrap
                color: "#EF8F7C"
                font.pixelSize: Theme.smallBody + 1
            }

            Flow {
                id: controls
                Layout.alignment: Qt.AlignHCenter
                // Centred on one line when it fits, wrapped when not.
                Layout.preferredWidth: Math.min(content.width, mic.implicitWidth + camera.implicitWidth + shareButton.implicitWidth
                                                + (record.visible ? record.implicitWidth + spacing : 0) + end.implicitWidth + 3 * spacing)
                spacing: 10
                ActionButton {
                    id: mic
                    objectName: "micButton"
                    kind: "outlined"; onDark: true
                    iconName: "mic"
                    text: win.micLabel
                    enabled: win.micEnabled
                    onClicked: win.toggleMute()
                }
                ActionButton {
                    id: camera
                    objectName: "cameraButton"
                    kind: "outlined"; onDark: true
                    iconName: "video"
                    text: win.cameraLabel
                    enabled: win.cameraEnabled
                    onClicked: win.toggleCamera()
                }
                ActionButton {
                    id: shareButton
                    objectName: "shareButton"
                    kind: "outlined"; onDark: true
                    iconName: win.sharing ? "close" : "arrow"
                    text: win.shareLabel
                    enabled: win.shareEnabled
                    onClicked: win.share()
                }
                ActionButton {
                    id: record
                    objectName: "recordButton"
                    visible: win.showRecord
                    text: "● " + win.recordLabel
                    enabled: win.recordEnabled
                    onClicked: win.record()
                }
                ActionButton {
                    id: end
                    objectName: "endButton"
                    iconName: "phone"
                    text: win.endLabel
                    enabled: win.endEnabled
                    background: Rectangle { radius: Theme.fieldRadius; color: "#B95B4A"; opacity: parent.enabled ? 1 : 0.45 }
                    onClicked: win.end()
                }
            }

            Text {
                objectName: "callFooter"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: win.footer
                wrapMode: Text.Wrap
                color: Qt.rgba(1, 1, 1, 0.5)
                font.pixelSize: Theme.smallBody
            }
        }
    }
}
