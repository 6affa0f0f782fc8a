import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic
import Hollowmere.Workspace
import Hollowmere.Projects

// Adds a note to a project or corrects one; "Save" hands the note body on.
WorkspaceDialog {
    id: root
    property alias item: editor.item
    property alias draft: editor.draft
    readonly property ProjectItemEditorState editorState: editor
    // [{id, name}] offered in the "Project" field.
    property var projects: []
    signal saved(var body)

    objectName: "projectItemEditor"
    title: editor.title
    preferredWidth: 500
    height: Math.min(implicitHeight, parent ? parent.height - 32 : implicitHeight)
    // The fields start from the note once: a binding would put the note's
    // text back over what is typed whenever the state repaints.
    Component.onCompleted: { textField.text = editor.startText; ownerField.text = editor.startOwner; dueField.text = editor.startDue; questionField.text = editor.startQuestion }
    onOpened: { textField.cursorPosition = textField.length; textField.forceActiveFocus() }
    function save() {
        const body = editor.body(textField.text, ownerField.text, dueField.text, questionField.text)
        if (body) { root.saved(body); root.accept() }
    }

    ProjectItemEditorState { id: editor }

    component Label: Text {
        color: Theme.ink
        font.pixelSize: Theme.smallBody + 1
        font.bold: true
    }

    ScrollView {
        anchors.fill: parent
        contentWidth: availableWidth
        Keys.onPressed: (event) => { if (EditorKeys.saves(event.key, event.modifiers)) { event.accepted = true; root.save() } }
        ColumnLayout {
            width: parent.width
            spacing: 6

            Label { text: "Type" }
            ComboBox {
                objectName: "noteKind"
                Layout.fillWidth: true
                model: editor.kindChoices
                textRole: "label"
                valueRole: "value"
                Component.onCompleted: currentIndex = indexOfValue(editor.kind)
                onActivated: editor.kind = currentValue
            }
            Label { text: "What should the record say?" }
            ScrollView {
                Layout.fillWidth: true
                contentWidth: availableWidth
                Layout.preferredHeight: Math.min(Math.max(textField.implicitHeight, 2 * 22 + 20), 6 * 22 + 20)
                TextArea {
                    id: textField
                    objectName: "noteField"
                    wrapMode: TextArea.Wrap
                    color: Theme.ink
                    font.pixelSize: Theme.mediumBody
                    onTextChanged: if (length > 2000) remove(2000, length)
                    background: Rectangle { radius: Theme.fieldRadius; color: Theme.paper; border.color: textField.activeFocus ? Theme.accent : Theme.line }
                }
            }
            Label { text: "Owner (optional)" }
            FormField { id: ownerField; objectName: "noteOwner"; Layout.fillWidth: true; maximumLength: 120 }
            Label { text: "Due (optional)" }
            FormField { id: dueField; objectName: "noteDue"; Layout.fillWidth: true; maximumLength: 120 }
            Label { text: "State" }
            ComboBox {
                objectName: "noteStatus"
                Layout.fillWidth: true
                model: editor.statusChoices
                textRole: "label"
                valueRole: "value"
                Component.onCompleted: currentIndex = indexOfValue(editor.status)
                onActivated: editor.status = currentValue
            }
            Label { visible: editor.asksQuestion; text: "What needs clarification?" }
            FormField { id: questionField; objectName: "noteQuestion"; visible: editor.asksQuestion; Layout.fillWidth: true; maximumLength: 600 }
            Label { visible: editor.correcting; text: "Project" }
            ComboBox {
                id: projectField
                objectName: "noteProject"
                visible: editor.correcting
                Layout.fillWidth: true
                model: root.projects
                textRole: "name"
                valueRole: "id"
                Component.onCompleted: currentIndex = indexOfValue(editor.projectId || editor.item.project_id)
                onActivated: editor.projectId = currentValue
                contentItem: Text {
                    leftPadding: 12
                    rightPadding: projectField.indicator.width + 8
                    text: projectField.displayText
                    elide: Text.ElideRight
                    verticalAlignment: Text.AlignVCenter
                    color: Theme.ink
                    font.pixelSize: Theme.mediumBody
                }
            }
        }
    }

    footer: Item {
        implicitHeight: 74
        Row {
            anchors.right: parent.right
            anchors.rightMargin: 24
            anchors.verticalCenter: parent.verticalCenter
            spacing: 8
            ActionButton { objectName: "cancelNote"; kind: "outlined"; text: Texts.cancel; onClicked: root.reject() }
            ActionButton { objectName: "saveNote"; text: "Save"; onClicked: root.save() }
        }
    }
}
