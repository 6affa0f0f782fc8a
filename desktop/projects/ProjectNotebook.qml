import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Hollowmere.Workspace
import Hollowmere.Projects

// What the "projects" and "ideas" panes show in place of their messages: one
// card per project or idea, the open one in a large window with its notes and
// its comment thread, and for ideas the loose messages of the channel.
Item {
    id: root
    property alias chat: nb.chat
    property alias stage: nb.stage
    property alias scope: nb.scope
    readonly property ProjectNotebookState notebookState: nb

    signal focusChannel(string channelId)
    signal reply(var message)
    signal transcript(var message)

    ProjectNotebookState {
        id: nb
        onCloseModalRequested: root.closeModal()
        onChanged: if (nb.modalOpen) root.openModal()
    }
    Component.onCompleted: nb.start()
    Component.onDestruction: nb.dispose()

    Component {
        id: noteEditor
        ProjectItemEditor { onClosed: destroy() }
    }
    Component {
        id: projectDialog
        ProjectEditDialog { onClosed: destroy() }
    }
    Component {
        id: sourceDialog
        ProjectSourceDialog { onClosed: destroy() }
    }

    function editNote(project, item) {
        const dialog = noteEditor.createObject(root, { item: item, draft: nb.draftFor(project, item), projects: nb.projectChoices })
        dialog.saved.connect((body) => nb.saveNote(project, item, body))
        dialog.open()
    }
    function editProject(project) {
        const dialog = projectDialog.createObject(root, { project: project, isIdea: nb.ideas })
        dialog.saved.connect((body) => nb.saveProject(project, body))
        dialog.open()
    }
    function source(reference) {
        const dialog = sourceDialog.createObject(root, { chat: nb.chat, reference: reference })
        dialog.openChannel.connect((channelId) => { root.closeModal(); root.focusChannel(channelId) })
        dialog.open()
    }

    component Grey: Text {
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        color: Theme.grey
        font.pixelSize: Theme.smallBody + 1
    }
    component Alert: Text {
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        color: Theme.alertText
        font.pixelSize: Theme.smallBody + 1
    }

    // A list, so that only the loose messages in view are made: the ideas
    // channel's discussion may run to many pages, while its cards are few.
    ListView {
        id: scroller
        objectName: nb.stage + "-notebook"
        anchors.fill: parent
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}
        model: nb.ideas && nb.scope !== null ? nb.looseMessages : null

        header: Item {
            width: ListView.view.width
            height: headerColumn.implicitHeight

            ColumnLayout {
                id: headerColumn
                x: 14
                width: parent.width - 28
                spacing: 0

                RowLayout {
                    Layout.fillWidth: true
                    Layout.topMargin: 10
                    Grey { text: nb.caption }
                    ProjectButton { objectName: "newRecord"; kind: "text"; glyph: "+"; text: nb.newText; enabled: !nb.busy; onClicked: root.editProject({}) }
                }
                RowLayout {
                    visible: nb.error.length > 0
                    Layout.fillWidth: true
                    Alert { objectName: "notebookError"; text: nb.error }
                    ProjectButton { objectName: "retry"; kind: "text"; text: "Retry"; onClicked: nb.load() }
                }
                Grey { objectName: "notebookEmpty"; visible: nb.showEmpty; Layout.topMargin: 10; text: nb.emptyText }
                Repeater {
                    model: nb.cards
                    delegate: Rectangle {
                        id: card
                        required property var modelData
                        objectName: "project-card-" + modelData.id
                        Layout.fillWidth: true
                        Layout.topMargin: 10
                        implicitHeight: cardColumn.implicitHeight + 24
                        radius: 12
                        color: heading.containsMouse ? Theme.paper : "white"
                        border.color: modelData.open ? Theme.accent : Theme.line
                        MouseArea {
                            id: heading
                            objectName: "project-heading-" + card.modelData.id
                            anchors.fill: parent
                            hoverEnabled: true
                            cursorShape: Qt.PointingHandCursor
                            onClicked: nb.openProject(card.modelData.record)
                        }
                        Text { x: 12; y: 12; text: "⇗"; color: Theme.accent; font.pixelSize: 16 }
                        ColumnLayout {
                            id: cardColumn
                            x: 36
                            y: 12
                            width: parent.width - 36 - (moveButton.visible ? 48 : 12)
                            spacing: 2
                            Text { Layout.fillWidth: true; text: card.modelData.name; elide: Text.ElideRight; color: Theme.ink; font.pixelSize: Theme.mediumBody; font.bold: true }
                            Text { objectName: "cardMeta"; Layout.fillWidth: true; text: card.modelData.meta; elide: Text.ElideRight; color: Theme.grey; font.pixelSize: Theme.smallBody }
                        }
                        IconButton {
                            id: moveButton
                            objectName: "moveCard"
                            visible: nb.ideas
                            anchors.right: parent.right
                            anchors.rightMargin: 8
                            anchors.verticalCenter: parent.verticalCenter
                            tip: "Move to Projects"
                            text: "→"
                            glyphColor: Theme.accent
                            enabled: !nb.busy
                            onClicked: nb.move(card.modelData.record, false)
                        }
                    }
                }

                ProjectButton {
                    objectName: "loadEarlierDiscussion"
                    visible: nb.ideas && nb.scope !== null && nb.hasOlder
                    Layout.topMargin: 10
                    kind: "text"
                    text: "Load earlier discussion"
                    onClicked: nb.loadOlder()
                }
            }
        }

        // The ideas channel's own messages that no idea holds yet.
        delegate: Item {
            required property var record
            width: ListView.view.width
            height: loose.implicitHeight + 6
            MessageTile {
                id: loose
                objectName: "loose-" + record.id
                x: 14
                y: 6
                width: parent.width - 28
                message: record
                chat: nb.scope
                replyEnabled: true
                openCallEnabled: true
                showChannel: false
                onReplyRequested: root.reply(record)
                onOpenCall: root.transcript(record)
            }
        }

        footer: Item { width: 1; height: 14 }
    }

    function openModal() {
        modal.active = true
        if (!modal.item.visible) modal.item.open()
    }
    function closeModal() {
        if (modal.item) modal.item.close()
    }

    // Made when a project is first opened: most visits to a notebook open none.
    Loader {
        id: modal
        active: false
        sourceComponent: ProjectModal {
            notebook: nb
            onEditNote: (item) => root.editNote(nb.modal, item)
            onEditProject: root.editProject(nb.modal)
            onSource: (reference) => root.source(reference)
            onFocusChannel: (channelId) => root.focusChannel(channelId)
            onClosed: nb.modalClosed()
        }
    }
}
