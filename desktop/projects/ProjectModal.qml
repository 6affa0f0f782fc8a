import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Hollowmere.Workspace
import Hollowmere.Projects

// The open project or idea over the window: its goal and notes with their
// sources and actions, and below them its own comment thread.
Popup {
    id: root
    property ProjectNotebookState notebook
    readonly property real sideMargin: parent && parent.width >= 600 ? 32 : 8
    readonly property real endMargin: parent && parent.height >= 600 ? 24 : 8

    signal editNote(var item)
    signal editProject()
    signal source(var reference)
    signal focusChannel(string channelId)

    objectName: "item-modal-" + (notebook ? notebook.modal.id || "" : "")
    parent: T.Overlay.overlay
    anchors.centerIn: parent
    width: parent ? Math.min(1000, parent.width - 2 * sideMargin) : 1000
    height: parent ? Math.min(900, parent.height * 0.9, parent.height - 2 * endMargin) : 900
    modal: true
    focus: true
    padding: 0
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    T.Overlay.modal: Rectangle { color: Qt.rgba(0.09, 0.18, 0.15, 0.45) }
    background: Rectangle { color: "white"; radius: Theme.dialogRadius }

    component Line: Rectangle { Layout.fillWidth: true; Layout.preferredHeight: 1; color: Theme.line }

    // While an editor, a source or a comment’s menu or dialog stands over
    // the project, nothing here reacts.
    Item {
        anchors.fill: parent
        clip: true
        containmentMask: shield
        ModalShield { id: shield; anchors.fill: parent }

        ColumnLayout {
            anchors.fill: parent
            spacing: 0

            RowLayout {
                Layout.fillWidth: true
                Layout.margins: 18
                spacing: 12
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Text { objectName: "modalLabel"; text: root.notebook.modalLabel; color: Theme.accent; font.pixelSize: Theme.smallBody; font.bold: true }
                    Text { objectName: "modalName"; Layout.fillWidth: true; text: root.notebook.modalName; wrapMode: Text.Wrap; maximumLineCount: 2; elide: Text.ElideRight; color: Theme.ink; font.pixelSize: Theme.largeTitle; font.bold: true }
                }
                IconButton { objectName: "closeItem"; Layout.alignment: Qt.AlignTop; iconName: "close"; tip: "Close item"; onClicked: root.close() }
            }
            Line {}

            // The notes scroll on their own above the thread, which keeps its
            // composer in reach however long they grow.
            ScrollView {
                id: notes
                Layout.fillWidth: true
                Layout.preferredHeight: Math.min(detail.implicitHeight + 24, root.height * 0.5)
                contentWidth: availableWidth
                ColumnLayout {
                    id: detail
                    x: 18
                    y: 12
                    width: notes.availableWidth - 36
                    spacing: 8
                    Text { objectName: "modalError"; visible: root.notebook.error.length > 0; Layout.fillWidth: true; text: root.notebook.error; wrapMode: Text.Wrap; color: Theme.alertText; font.pixelSize: Theme.smallBody + 1 }
                    Text { visible: root.notebook.modalGoal.length > 0; Layout.fillWidth: true; text: root.notebook.modalGoal; wrapMode: Text.Wrap; color: Theme.grey; font.pixelSize: Theme.mediumBody }
                    Text { objectName: "loadingNotes"; visible: root.notebook.modalLoading; text: "Loading notes…"; color: Theme.grey; font.pixelSize: Theme.mediumBody }
                    Repeater {
                        model: root.notebook.modalNotes
                        delegate: Item {
                            id: row
                            required property var modelData
                            objectName: "noteRow-" + modelData.id
                            Layout.fillWidth: true
                            implicitHeight: rowColumn.implicitHeight + 8
                            Rectangle { width: 3; height: parent.height; radius: 1.5; color: Theme.mint }
                            ColumnLayout {
                                id: rowColumn
                                x: 12
                                y: 4
                                width: parent.width - 12
                                spacing: 3
                                RowLayout {
                                    Layout.fillWidth: true
                                    Text { text: row.modelData.label; color: Theme.grey; font.pixelSize: Theme.smallBody }
                                    Text { visible: row.modelData.completed; text: "✓"; color: Theme.accent; font.pixelSize: Theme.smallBody + 1; font.bold: true }
                                    Item { Layout.fillWidth: true }
                                    IconButton { objectName: "editNote"; text: "⋯"; tip: "Edit note"; enabled: !root.notebook.busy; onClicked: root.editNote(row.modelData.item) }
                                }
                                TextEdit { Layout.fillWidth: true; text: row.modelData.text; readOnly: true; selectByMouse: true; wrapMode: Text.Wrap; color: Theme.ink; font.pixelSize: Theme.mediumBody }
                                Text { visible: row.modelData.meta.length > 0; Layout.fillWidth: true; text: row.modelData.meta; wrapMode: Text.Wrap; color: Theme.grey; font.pixelSize: Theme.smallBody }
                                Text { visible: row.modelData.question.length > 0; Layout.fillWidth: true; text: row.modelData.question; wrapMode: Text.Wrap; color: Theme.alertText; font.pixelSize: Theme.smallBody + 1 }
                                Text { visible: row.modelData.sourceChanged; Layout.fillWidth: true; text: "Source changed — check the conversation."; wrapMode: Text.Wrap; color: Theme.alertText; font.pixelSize: Theme.smallBody + 1 }
                                Repeater {
                                    model: row.modelData.sources
                                    delegate: ProjectButton {
                                        required property var modelData
                                        objectName: "viewConversation"
                                        kind: "text"
                                        glyph: "❝"
                                        text: "View conversation"
                                        onClicked: root.source(modelData)
                                    }
                                }
                            }
                        }
                    }
                    Flow {
                        Layout.fillWidth: true
                        spacing: 4
                        ProjectButton { objectName: "modalAddNote"; kind: "text"; glyph: "+"; text: "Add a note"; enabled: !root.notebook.busy; onClicked: root.editNote({}) }
                        ProjectButton { objectName: "modalEdit"; kind: "text"; glyph: "✎"; text: root.notebook.editText; enabled: !root.notebook.busy; onClicked: root.editProject() }
                        ProjectButton { objectName: "modalMove"; visible: root.notebook.ideas; kind: "text"; glyph: "→"; text: "Move to Projects"; enabled: !root.notebook.busy; onClicked: root.notebook.move(root.notebook.modal, true) }
                    }
                    Line {}
                    Text { text: "Comments"; color: Theme.ink; font.pixelSize: Theme.mediumTitle; font.bold: true }
                }
            }

            Loader {
                id: thread
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.margins: 8
                // Made when the modal opens, for the record it opened with.
                active: root.visible && root.notebook.modal.id !== undefined
                sourceComponent: ChannelPane {
                    objectName: "comments-" + root.notebook.modal.id
                    workspace: root.notebook.chat
                    channel: root.notebook.threadChannel
                    project: root.notebook.modal
                    active: true
                    compact: true
                    selected: true
                    hideTitle: true
                    startAtTop: true
                    onFocusChannel: (channelId) => root.focusChannel(channelId)
                }
            }
        }
    }
}
