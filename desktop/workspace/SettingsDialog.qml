import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic
import Hollowmere.Workspace

// The account, the server and a word on privacy, with the way out.
WorkspaceDialog {
    id: root
    required property WorkspaceScreenState screen
    signal signOut()

    objectName: "settingsDialog"
    title: "Your workspace"
    preferredWidth: 400

    ColumnLayout {
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: 4

        Text {
            objectName: "settingsName"
            Layout.fillWidth: true
            text: root.screen.userName
            elide: Text.ElideRight
            color: Theme.ink
            font.pixelSize: Theme.mediumTitle
            font.bold: true
        }
        Text {
            Layout.fillWidth: true
            Layout.bottomMargin: 14
            text: root.screen.userEmail
            elide: Text.ElideRight
            color: Theme.grey
            font.pixelSize: Theme.mediumBody
        }
        Caption { text: "SERVER" }
        TextEdit {
            objectName: "settingsServer"
            Layout.fillWidth: true
            Layout.bottomMargin: 14
            text: root.screen.serverAddress
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.WrapAnywhere
            color: Theme.ink
            font.pixelSize: Theme.mediumBody
        }
        Text {
            Layout.fillWidth: true
            text: "A private, two-person workspace. Messages and files are stored on your server. Calls use encrypted WebRTC transport. Stored history and recordings are not end-to-end encrypted."
            wrapMode: Text.Wrap
            lineHeight: 1.6
            color: Theme.grey
            font.pixelSize: Theme.smallBody + 1
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 14
            spacing: 12
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Text { text: Texts.messageNotifications; color: Theme.ink; font.pixelSize: Theme.mediumBody; font.bold: true }
                Text { Layout.fillWidth: true; text: Texts.messageNotificationsDetail; wrapMode: Text.Wrap; color: Theme.grey; font.pixelSize: Theme.smallBody }
            }
            Switch {
                objectName: "messageNotifications"
                checked: root.screen.chat ? root.screen.chat.messageNotifications : true
                onToggled: root.screen.setMessageNotifications(checked)
            }
        }
        Text {
            objectName: "settingsStorageNotice"
            visible: text.length > 0
            Layout.fillWidth: true
            Layout.topMargin: 8
            text: root.screen.storageNotice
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
            ActionButton {
                objectName: "signOut"
                visible: root.screen.canSignOut
                kind: "text"
                text: "Sign out"
                onClicked: { root.close(); root.signOut() }
            }
            ActionButton { objectName: "settingsDone"; text: "Done"; onClicked: root.close() }
        }
    }
}
