import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic
import Hollowmere.Workspace
import Hollowmere.Projects

// The board of projects: the list with the analysis banner, or one project's
// notes by section, or its history with undo.
Item {
    id: root
    property alias chat: view.chat
    readonly property ProjectsViewState viewState: view
    readonly property real margin: width >= 600 ? 28 : 16
    signal openChannel(string channelId)

    ProjectsViewState { id: view }
    Component.onCompleted: view.start()
    Component.onDestruction: view.dispose()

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
    Component {
        id: settingsDialog
        ProjectSettingsDialog { onClosed: { view.load(); destroy() } }
    }

    // The note belongs to the project open when the editor opened.
    function editItem(item) {
        const projectId = view.selectedId
        const dialog = noteEditor.createObject(root, { item: item, draft: view.draftFor(projectId, item), projects: view.projectChoices })
        dialog.saved.connect((body) => view.saveNote(projectId, item, body))
        dialog.open()
    }
    function source(reference) {
        const dialog = sourceDialog.createObject(root, { chat: view.chat, reference: reference })
        dialog.openChannel.connect((channelId) => root.openChannel(channelId))
        dialog.open()
    }
    function settings() {
        const dialog = settingsDialog.createObject(root, { chat: view.chat })
        dialog.source.connect((reference) => root.source(reference))
        dialog.open()
    }
    function editProject(project) {
        const dialog = projectDialog.createObject(root, { project: project, isIdea: false })
        dialog.saved.connect((body) => view.saveProject(project, body))
        dialog.open()
    }

    component Heading: Text {
        color: Theme.ink
        font.pixelSize: Theme.mediumTitle
        font.bold: true
        topPadding: 10
    }
    component EmptyCard: Rectangle {
        property string title
        property string body
        property string icon: "folder"
        implicitHeight: emptyColumn.implicitHeight + 40
        radius: 14
        color: "white"
        border.color: Theme.line
        ColumnLayout {
            id: emptyColumn
            anchors.fill: parent
            anchors.margins: 20
            spacing: 8
            LineIcon { name: parent.parent.icon; size: 28; color: Theme.accent }
            Text { Layout.fillWidth: true; text: parent.parent.title; wrapMode: Text.Wrap; color: Theme.ink; font.pixelSize: Theme.largeBody; font.bold: true }
            Text { Layout.fillWidth: true; text: parent.parent.body; wrapMode: Text.Wrap; color: Theme.grey; font.pixelSize: Theme.mediumBody }
        }
    }

    // The top of the view, the same over the list and over a project.
    Component {
        id: topPart
        ColumnLayout {
            spacing: 0
            Item { Layout.preferredHeight: root.margin }

            Flow {
                Layout.fillWidth: true
                spacing: 8
                ProjectButton {
                    objectName: "allProjects"
                    visible: view.display === "detail"
                    kind: "outlined"
                    glyph: "←"
                    text: "All projects"
                    onClicked: view.back()
                }
                ProjectButton {
                    objectName: "addButton"
                    glyph: "+"
                    text: view.addText
                    enabled: !view.busy
                    onClicked: view.selectedId.length > 0 ? root.editItem({}) : root.editProject({})
                }
                ProjectButton {
                    objectName: "settingsButton"
                    kind: "outlined"
                    glyph: "✦"
                    text: view.settingsText
                    onClicked: root.settings()
                }
                IconButton {
                    objectName: "syncButton"
                    visible: view.configured
                    enabled: view.canSync
                    tip: "Catch up now"
                    text: "⟳"
                    onClicked: view.sync()
                }
                IconButton {
                    objectName: "refreshButton"
                    tip: "Refresh projects"
                    iconName: "refresh"
                    onClicked: view.load()
                }
            }

            Item { Layout.preferredHeight: 18 }
            Rectangle {
                objectName: "statusBanner"
                Layout.fillWidth: true
                implicitHeight: bannerText.implicitHeight + 24
                radius: 12
                color: Qt.rgba(0.14, 0.4, 0.3, 0.08)
                Text {
                    id: bannerGlyph
                    x: 14
                    anchors.verticalCenter: parent.verticalCenter
                    text: view.running ? "⟳" : "✦"
                    color: Theme.accent
                    font.pixelSize: 18
                }
                Text {
                    id: bannerText
                    objectName: "bannerText"
                    x: 44
                    width: parent.width - 58
                    anchors.verticalCenter: parent.verticalCenter
                    text: view.bannerText
                    wrapMode: Text.Wrap
                    color: Theme.ink
                    font.pixelSize: Theme.mediumBody
                }
            }
            ProjectButton {
                objectName: "businessQuestions"
                visible: view.businessQuestionsText.length > 0
                Layout.topMargin: 6
                kind: "text"
                text: view.businessQuestionsText
                onClicked: root.settings()
            }
            Text {
                objectName: "projectsError"
                visible: view.error.length > 0
                Layout.fillWidth: true
                Layout.topMargin: 10
                text: view.error
                wrapMode: Text.Wrap
                color: Theme.alertText
                font.pixelSize: Theme.mediumBody
            }

            Item { Layout.preferredHeight: 22 }
        }
    }

    // The list scrolls as one column; its cards are made as they come into view.
    ListView {
        id: listPage
        objectName: "projectList"
        anchors.fill: parent
        visible: view.display !== "detail"
        model: visible ? view.cards : []
        spacing: 10
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}
        header: ColumnLayout {
            x: root.margin
            width: listPage.width - 2 * root.margin
            spacing: 10
            Loader { Layout.fillWidth: true; sourceComponent: topPart; active: listPage.visible }
            BusyIndicator { visible: view.display === "waiting"; Layout.alignment: Qt.AlignHCenter }
            Text { visible: view.display === "list"; Layout.fillWidth: true; text: "Your work, caught up with the conversation."; wrapMode: Text.Wrap; color: Theme.ink; font.pixelSize: Theme.mediumHeadline; font.bold: true }
            Text { visible: view.display === "list"; Layout.fillWidth: true; text: "Decisions, progress, and next steps—with the conversation behind them."; wrapMode: Text.Wrap; color: Theme.grey; font.pixelSize: Theme.mediumBody }
            EmptyCard {
                objectName: "emptyList"
                visible: view.display === "list" && view.listEmpty
                Layout.fillWidth: true
                Layout.topMargin: 8
                title: "A place for the work you’re building together"
                body: "Chat as usual. Once AI is connected, clearly named projects and updates appear here automatically. You can also start a project yourself."
            }
            Item { Layout.preferredHeight: 0 }
        }
        delegate: Rectangle {
            required property var modelData
            objectName: "projectCard"
            x: root.margin
            width: listPage.width - 2 * root.margin
            implicitHeight: cardColumn.implicitHeight + 28
            radius: 14
            color: cardArea.containsMouse ? Theme.paper : "white"
            border.color: Theme.line
            LineIcon { x: 16; y: 16; name: "briefcase"; size: 22; color: Theme.accent }
            ColumnLayout {
                id: cardColumn
                x: 52
                y: 14
                width: parent.width - 52 - 40
                spacing: 4
                Text { Layout.fillWidth: true; text: modelData.title; elide: Text.ElideRight; color: Theme.ink; font.pixelSize: Theme.largeBody; font.bold: true }
                Text { visible: modelData.position.length > 0; Layout.fillWidth: true; text: modelData.position; wrapMode: Text.Wrap; maximumLineCount: 2; elide: Text.ElideRight; color: Theme.grey; font.pixelSize: Theme.mediumBody }
                Text { Layout.fillWidth: true; text: modelData.meta; elide: Text.ElideRight; color: Theme.grey; font.pixelSize: Theme.tiny + 1 }
            }
            Text { anchors.right: parent.right; anchors.rightMargin: 16; anchors.verticalCenter: parent.verticalCenter; text: "›"; color: Theme.grey; font.pixelSize: 24 }
            MouseArea { id: cardArea; anchors.fill: parent; hoverEnabled: true; cursorShape: Qt.PointingHandCursor; onClicked: view.open(modelData.id) }
        }
    
        footer: Item {
            width: listPage.width
            height: archiveToggle.visible ? archiveToggle.height + 10 + root.margin : root.margin
            ProjectButton {
                id: archiveToggle
                objectName: "archiveToggle"
                x: root.margin
                y: 10
                visible: view.display === "list" && view.archiveToggleText.length > 0
                kind: "text"
                text: view.archiveToggleText
                onClicked: view.toggleArchived()
            }
        }
    }

    ScrollView {
        id: scroller
        objectName: "projectsScroll"
        anchors.fill: parent
        visible: view.display === "detail"
        contentWidth: availableWidth

        ColumnLayout {
            x: root.margin
            width: scroller.availableWidth - 2 * root.margin
            spacing: 0

            Loader { Layout.fillWidth: true; sourceComponent: topPart; active: scroller.visible }

            // The open project.
            ColumnLayout {
                objectName: "projectDetail"
                visible: view.display === "detail" && view.hasDetail
                Layout.fillWidth: true
                spacing: 10
                Text { objectName: "detailName"; Layout.fillWidth: true; text: view.detailName; wrapMode: Text.Wrap; color: Theme.ink; font.pixelSize: Theme.largeHeadline; font.bold: true }
                TextEdit { visible: view.detailGoal.length > 0; Layout.fillWidth: true; text: view.detailGoal; readOnly: true; selectByMouse: true; wrapMode: Text.Wrap; color: Theme.grey; font.pixelSize: Theme.mediumBody }
                Flow {
                    Layout.fillWidth: true
                    spacing: 4
                    ProjectButton { objectName: "editProject"; kind: "text"; glyph: "✎"; text: "Edit project"; onClicked: root.editProject(view.detail) }
                    ProjectButton { objectName: "historyToggle"; kind: "text"; glyph: "⟲"; text: view.historyToggleText; onClicked: view.toggleHistory() }
                }
                Repeater {
                    model: view.showHistory ? view.history : []
                    delegate: ProjectHistoryTile {
                        required property var modelData
                        objectName: "historyTile"
                        Layout.fillWidth: true
                        entry: modelData
                        busy: view.busy
                        onUndo: view.undo(modelData.entry)
                    }
                }
                EmptyCard {
                    visible: !view.showHistory && !view.hasVisibleNotes
                    Layout.fillWidth: true
                    title: "Ready for the next conversation"
                    body: "Updates will appear as you discuss this project. Add a note whenever you want to record something directly."
                }
                Repeater {
                    model: view.showHistory ? [] : view.sections
                    delegate: ColumnLayout {
                        id: section
                        required property var modelData
                        objectName: "section_" + modelData.key
                        Layout.fillWidth: true
                        spacing: 8
                        Heading { text: section.modelData.title }
                        Repeater {
                            model: section.modelData.notes
                            delegate: NoteCard {
                                required property var modelData
                                objectName: "note_" + modelData.id
                                Layout.fillWidth: true
                                note: modelData
                                busy: view.busy
                                onEdit: root.editItem(modelData.item)
                                onSetStatus: (status) => view.itemStatus(modelData.item, status)
                                onSource: (reference) => root.source(reference)
                            }
                        }
                    }
                }
            }

            Item { Layout.preferredHeight: root.margin }
        }
    }
}
