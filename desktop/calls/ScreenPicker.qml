import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Hollowmere.Workspace
import Hollowmere.Calls

// "Choose what to share": screens, then windows, each with its thumbnail and
// name; a click shares that source, "Cancel" shares nothing.
Popup {
    id: root
    property VideoCallDialogState callState
    property bool answered: false

    objectName: "screenPicker"
    parent: T.Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(620, parent ? parent.width - 32 : 620)
    height: Math.min(390, parent ? parent.height - 32 : 390)
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape
    padding: 20
    T.Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.45) }
    background: Rectangle { color: "white"; radius: Theme.dialogRadius }

    function answer(sourceId) {
        if (answered)
            return
        answered = true
        callState.chooseSource(sourceId)
        close()
    }
    onClosed: answer("")
    // The call window answered for it (it closed): nothing is left to choose.
    Connections {
        target: root.callState
        function onPickerAnswered() { root.answered = true; root.close() }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 10
        Text { text: "Choose what to share"; color: Theme.ink; font.pixelSize: Theme.largeTitle; font.bold: true }
        Text {
            Layout.fillWidth: true
            text: root.callState ? root.callState.pickerIntro : ""
            wrapMode: Text.Wrap
            color: Theme.grey
            font.pixelSize: Theme.smallBody + 1
        }
        ListView {
            objectName: "sourceList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            model: root.callState ? root.callState.sources : []
            delegate: ItemDelegate {
                id: row
                required property var modelData
                required property int index
                objectName: "source" + index
                width: ListView.view.width
                height: 72
                onClicked: root.answer(modelData.id)
                background: Rectangle {
                    color: row.hovered ? Theme.paper : "white"
                    Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: Theme.line }
                }
                contentItem: RowLayout {
                    spacing: 12
                    Rectangle {
                        Layout.preferredWidth: 88
                        Layout.preferredHeight: 56
                        radius: 6
                        color: "#0b0f0e"
                        VideoFrameItem {
                            anchors.fill: parent
                            visible: row.modelData.hasThumbnail
                            image: row.modelData.thumbnail
                        }
                        // A monitor or a window outline when there is no thumbnail.
                        Rectangle {
                            visible: !row.modelData.hasThumbnail
                            anchors.centerIn: parent
                            width: 34; height: row.modelData.screen ? 22 : 24
                            color: "transparent"; border.color: "white"; border.width: 2; radius: 3
                            Rectangle { visible: !row.modelData.screen; width: parent.width; height: 6; color: "white" }
                        }
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Text {
                            Layout.fillWidth: true
                            text: row.modelData.name
                            maximumLineCount: 2
                            wrapMode: Text.Wrap
                            elide: Text.ElideRight
                            color: Theme.ink
                            font.pixelSize: Theme.mediumBody
                            font.bold: true
                        }
                        Text { text: row.modelData.kind; color: Theme.grey; font.pixelSize: Theme.smallBody }
                    }
                    LineIcon { name: "arrow"; size: 18; color: Theme.accent }
                }
            }
        }
        ActionButton {
            objectName: "cancelPicker"
            Layout.alignment: Qt.AlignRight
            kind: "text"
            text: Texts.cancel
            onClicked: root.answer("")
        }
    }
}
