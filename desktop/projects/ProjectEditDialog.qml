import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic
import Hollowmere.Workspace
import Hollowmere.Projects

// Creates or edits a project or an idea; "Save" hands the project body on.
WorkspaceDialog {
    id: root
    property alias project: editor.project
    property alias isIdea: editor.isIdea
    signal saved(var body)

    objectName: "projectEditDialog"
    title: editor.title
    preferredWidth: 480
    // The fields start from the record once: a binding would put the old name
    // back over what is typed when the archive switch repaints the state.
    Component.onCompleted: { nameField.text = editor.project.name || ""; goalField.text = editor.project.goal || "" }
    onOpened: { goalField.cursorPosition = goalField.length; nameField.forceActiveFocus() }
    function save() {
        const body = editor.body(nameField.text, goalField.text)
        if (body) { root.saved(body); root.accept() }
    }

    ProjectEditDialogState { id: editor }

    ColumnLayout {
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: 6
        Keys.onPressed: (event) => { if (EditorKeys.saves(event.key, event.modifiers)) { event.accepted = true; root.save() } }
        Text { text: editor.nameLabel; color: Theme.ink; font.pixelSize: Theme.smallBody + 1; font.bold: true }
        FormField {
            id: nameField
            objectName: "projectName"
            Layout.fillWidth: true
            maximumLength: 120
        }
        Text { text: "Goal (optional)"; color: Theme.ink; font.pixelSize: Theme.smallBody + 1; font.bold: true }
        ScrollView {
            Layout.fillWidth: true
            contentWidth: availableWidth
            Layout.preferredHeight: Math.min(Math.max(goalField.implicitHeight, 2 * 22 + 20), 5 * 22 + 20)
            TextArea {
                id: goalField
                objectName: "projectGoal"
                wrapMode: TextArea.Wrap
                color: Theme.ink
                font.pixelSize: Theme.mediumBody
                onTextChanged: if (length > 1000) remove(1000, length)
                background: Rectangle { radius: Theme.fieldRadius; color: Theme.paper; border.color: goalField.activeFocus ? Theme.accent : Theme.line }
            }
        }
        RowLayout {
            visible: editor.showArchive
            Layout.fillWidth: true
            Text { Layout.fillWidth: true; text: "Archive project"; color: Theme.ink; font.pixelSize: Theme.mediumBody }
            Switch { objectName: "archiveSwitch"; checked: editor.archived; onToggled: editor.archived = checked }
        }
    }

    footer: Item {
        implicitHeight: 74
        Row {
            anchors.right: parent.right
            anchors.rightMargin: 24
            anchors.verticalCenter: parent.verticalCenter
            spacing: 8
            ActionButton { objectName: "cancelProject"; kind: "outlined"; text: Texts.cancel; onClicked: root.reject() }
            ActionButton { objectName: "saveProject"; text: "Save"; onClicked: root.save() }
        }
    }
}
