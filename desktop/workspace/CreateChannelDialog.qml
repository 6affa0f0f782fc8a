import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic
import Hollowmere.Workspace

// Asks for a new channel's name and purpose; "Create channel" hands them on
// as typed.
WorkspaceDialog {
    id: root
    signal create(string name, string purpose)

    objectName: "createChannelDialog"
    title: "A room for a new topic"
    preferredWidth: 400
    onOpened: nameField.forceActiveFocus()
    onAccepted: root.create(nameField.text, purposeField.text)

    ColumnLayout {
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: 6
        Keys.onPressed: (event) => { if (EditorKeys.saves(event.key, event.modifiers)) { event.accepted = true; root.accept() } }

        Text { text: "Channel name"; color: Theme.ink; font.pixelSize: Theme.smallBody + 1; font.bold: true }
        FormField {
            id: nameField
            objectName: "channelName"
            Layout.fillWidth: true
            placeholderText: "client-work"
            maximumLength: 40
        }
        Text {
            Layout.alignment: Qt.AlignRight
            text: nameField.length + "/" + nameField.maximumLength
            color: Theme.grey
            font.pixelSize: Theme.tiny + 1
        }

        Text { text: "What is this channel for?"; color: Theme.ink; font.pixelSize: Theme.smallBody + 1; font.bold: true }
        FormField {
            id: purposeField
            objectName: "channelPurpose"
            Layout.fillWidth: true
            maximumLength: 240
        }
        Text {
            Layout.alignment: Qt.AlignRight
            text: purposeField.length + "/" + purposeField.maximumLength
            color: Theme.grey
            font.pixelSize: Theme.tiny + 1
        }
    }

    footer: Item {
        implicitHeight: 74
        Row {
            anchors.right: parent.right
            anchors.rightMargin: 24
            anchors.verticalCenter: parent.verticalCenter
            spacing: 8
            ActionButton { objectName: "cancelChannel"; kind: "outlined"; text: Texts.cancel; onClicked: root.reject() }
            ActionButton { objectName: "createChannelButton"; text: Texts.createChannel; onClicked: root.accept() }
        }
    }
}
