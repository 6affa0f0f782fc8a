import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic
import Hollowmere.Workspace

// The one-time invitation: the server address and the code, and a button
// that copies both as a short invitation text.
WorkspaceDialog {
    id: root
    property string server
    property string code
    signal copy()

    objectName: "invitationDialog"
    title: "Your partner’s invitation"
    preferredWidth: 420

    ColumnLayout {
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: 6

        Text {
            Layout.fillWidth: true
            Layout.bottomMargin: 12
            text: "Send your partner this server address and one-time code. They can choose “Create your account” in Hollowmere. This invitation expires in 48 hours."
            wrapMode: Text.Wrap
            lineHeight: 1.5
            color: Theme.ink
            font.pixelSize: Theme.mediumBody
        }
        Caption { text: "SERVER ADDRESS" }
        TextEdit {
            objectName: "invitationServer"
            Layout.fillWidth: true
            Layout.bottomMargin: 12
            text: root.server
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.WrapAnywhere
            color: Theme.ink
            font.pixelSize: Theme.mediumBody
        }
        Caption { text: "INVITATION CODE" }
        TextEdit {
            objectName: "invitationCode"
            Layout.fillWidth: true
            text: root.code
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.WrapAnywhere
            color: Theme.ink
            font.family: Theme.monoFamily
            font.pixelSize: Theme.mediumTitle + 3
            font.bold: true
            font.letterSpacing: 1
        }
    }

    footer: Item {
        implicitHeight: 74
        Row {
            anchors.right: parent.right
            anchors.rightMargin: 24
            anchors.verticalCenter: parent.verticalCenter
            spacing: 8
            ActionButton { objectName: "invitationDone"; kind: "outlined"; text: "Done"; onClicked: root.close() }
            ActionButton { objectName: "copyInvitation"; text: "Copy invitation"; iconName: "copy"; onClicked: root.copy() }
        }
    }
}
