import QtQuick
import QtQuick.Controls.Basic
import Hollowmere.Workspace

// Edits the text of one's own message; made for one opening, with the window's
// overlay as its parent.
Dialog {
    id: editDialog
    objectName: "editDialog"
    property alias chat: editor.chat
    property alias message: editor.message
    title: Texts.editMessage
    modal: true
    padding: 20
    header: Text { text: Texts.editMessage; padding: 20; bottomPadding: 0; font.bold: true; font.pixelSize: Theme.largeTitle; color: Theme.ink }
    anchors.centerIn: parent
    width: Math.min(480, parent ? parent.width - 32 : 480)
    background: Rectangle { color: "white"; radius: Theme.dialogRadius }

    // Its own state for the message, so saving needs nothing of the row.
    MessageTileState { id: editor }

    onOpened: { editField.text = editor.body; editField.cursorPosition = editField.length; editField.forceActiveFocus() }
    onAccepted: editor.submitEdit(editField.text)
    ScrollView {
        anchors.fill: parent
        Keys.onPressed: (event) => { if (EditorKeys.saves(event.key, event.modifiers)) { event.accepted = true; editDialog.accept() } }
        implicitHeight: Math.min(Math.max(editField.implicitHeight, 2 * 22 + editField.topPadding + editField.bottomPadding), 8 * 22 + editField.topPadding + editField.bottomPadding)
        TextArea {
            id: editField
            objectName: "editField"
            wrapMode: TextArea.Wrap
            font.pixelSize: Theme.mediumBody
            color: Theme.ink
            background: Rectangle { radius: Theme.fieldRadius; color: Theme.paper; border.color: editField.activeFocus ? Theme.accent : Theme.line; border.width: editField.activeFocus ? 1.5 : 1 }
        }
    }
    // A plain row rather than a DialogButtonBox: the box reorders buttons by
    // platform and, in the Basic style, sets them flush with the dialog's edge.
    footer: Item {
        implicitHeight: 74
        Row {
            anchors.right: parent.right
            anchors.rightMargin: 20
            anchors.verticalCenter: parent.verticalCenter
            spacing: 8
            Button {
                objectName: "cancelEdit"
                text: Texts.cancel
                onClicked: editDialog.reject()
                contentItem: Text { text: parent.text; color: Theme.ink; font.pixelSize: Theme.mediumBody; horizontalAlignment: Text.AlignHCenter; verticalAlignment: Text.AlignVCenter }
                background: Rectangle { implicitWidth: 96; implicitHeight: 38; radius: Theme.fieldRadius; color: "white"; border.color: Theme.line }
            }
            Button {
                objectName: "saveEdit"
                text: Texts.saveChanges
                onClicked: editDialog.accept()
                contentItem: Text { text: parent.text; color: "white"; font.pixelSize: Theme.mediumBody; font.bold: true; horizontalAlignment: Text.AlignHCenter; verticalAlignment: Text.AlignVCenter }
                background: Rectangle { implicitWidth: 140; implicitHeight: 38; radius: Theme.fieldRadius; color: Theme.accent }
            }
        }
    }
}
