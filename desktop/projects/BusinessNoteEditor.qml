import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic
import Hollowmere.Workspace
import Hollowmere.Projects

// Corrects the text of one learned business note; "Save" hands it on trimmed.
WorkspaceDialog {
    id: root
    property string text
    property ProjectSettingsDialogState settingsState
    signal saved(string text)

    objectName: "businessNoteEditor"
    title: "Correct business note"
    preferredWidth: 480 + 48
    onOpened: { field.cursorPosition = field.length; field.forceActiveFocus() }
    function save() {
        const corrected = root.settingsState.correction(field.text)
        if (corrected !== undefined && corrected !== null) { root.saved(corrected); root.accept() }
    }

    ScrollView {
        anchors.left: parent.left
        anchors.right: parent.right
        implicitHeight: Math.min(Math.max(field.implicitHeight, 3 * 22 + 20), 8 * 22 + 20)
        contentWidth: availableWidth
        Keys.onPressed: (event) => { if (EditorKeys.saves(event.key, event.modifiers)) { event.accepted = true; root.save() } }
        TextArea {
            id: field
            objectName: "businessNoteField"
            text: root.text
            wrapMode: TextArea.Wrap
            color: Theme.ink
            font.pixelSize: Theme.mediumBody
            onTextChanged: if (length > 2000) remove(2000, length)
            background: Rectangle { radius: Theme.fieldRadius; color: Theme.paper; border.color: field.activeFocus ? Theme.accent : Theme.line }
        }
    }

    footer: Item {
        implicitHeight: 74
        Row {
            anchors.right: parent.right
            anchors.rightMargin: 24
            anchors.verticalCenter: parent.verticalCenter
            spacing: 8
            ActionButton { objectName: "cancelBusinessNote"; kind: "outlined"; text: Texts.cancel; onClicked: root.reject() }
            ActionButton { objectName: "saveBusinessNote"; text: "Save"; onClicked: root.save() }
        }
    }
}
