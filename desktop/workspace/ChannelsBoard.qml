import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic
import Hollowmere.Workspace

// Every channel side by side, one pane each, with a strip of tabs above.
Item {
    id: root
    property alias chat: board.chat
    property alias compact: board.compact
    property alias shown: board.visible
    readonly property ChannelsBoardState boardState: board

    signal createChannel()
    signal notice(string text)
    signal transcript(var record)

    ChannelsBoardState {
        id: board
        width: root.width
        scrollKnown: flick.width > 0
        maxOffset: Math.max(0, flick.contentWidth - flick.width)
        scrollOffset: flick.contentX
        onAnimateTo: (offset) => { slide.to = offset; slide.restart() }
        onJumpTo: (offset) => flick.contentX = offset
        onClearFocus: root.forceActiveFocus()
    }

    Component {
        id: viewerComponent
        ImageViewerDialog { objectName: "imageViewer"; onClosed: destroy() }
    }

    Text {
        anchors.centerIn: parent
        visible: board.count === 0
        text: Texts.loadingConversations
        color: Theme.grey
        font.pixelSize: Theme.mediumBody
    }

    ColumnLayout {
        anchors.fill: parent
        visible: board.count > 0
        spacing: 0

        // Anchored, not a row layout: a layout that lost "+" while the board
        // was hidden would not take it back at its end when shown again.
        Item {
            objectName: "tabStrip"
            visible: board.showTabs
            Layout.fillWidth: true
            Layout.preferredHeight: 44
            Layout.leftMargin: 12
            ListView {
                anchors { left: parent.left; top: parent.top; bottom: parent.bottom; right: board.showCreate ? createButton.left : parent.right }
                orientation: ListView.Horizontal
                clip: true
                model: board.channels
                delegate: Button {
                    required property var record
                    required property string recordId
                    objectName: "tab-" + recordId
                    flat: true
                    width: board.tabWidth > 0 ? board.tabWidth : implicitWidth
                    height: 44
                    onClicked: board.focusChannel(recordId)
                    contentItem: RowLayout {
                        spacing: 6
                        Text {
                            Layout.fillWidth: true
                            text: "# " + record.name
                            elide: Text.ElideRight
                            maximumLineCount: 1
                            font.pixelSize: Theme.smallBody
                            font.bold: recordId === board.activeId
                            color: recordId === board.activeId ? Theme.accent : Theme.grey
                            verticalAlignment: Text.AlignVCenter
                        }
                        UnreadBadge { objectName: "unread-" + recordId; text: board.unreadText(record) }
                    }
                    background: Item {}
                }
            }
            IconButton {
                id: createButton
                objectName: "createChannel"
                anchors { right: parent.right; rightMargin: 12; verticalCenter: parent.verticalCenter }
                visible: board.showCreate
                text: "+"
                font.pixelSize: 18
                tip: Texts.createChannel
                onClicked: root.createChannel()
            }
        }

        Flickable {
            id: flick
            objectName: "paneRow"
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: row.width
            contentHeight: height
            flickableDirection: Flickable.HorizontalFlick
            boundsBehavior: Flickable.StopAtBounds
            clip: true
            onMovementStarted: board.scrollStarted()
            onMovementEnded: board.scrollEnded()

            NumberAnimation { id: slide; target: flick; property: "contentX"; duration: 220; easing.type: Easing.OutCubic; onFinished: board.slideEnded() }

            Row {
                id: row
                leftPadding: 12
                rightPadding: 12
                spacing: 12
                Repeater {
                    model: board.channels
                    delegate: ChannelPane {
                        required property var record
                        required property string recordId
                        objectName: "pane-" + recordId
                        width: board.paneWidth
                        height: flick.height - 10
                        workspace: board.chat
                        channel: record
                        openProjectEnabled: true
                        onActivated: board.paneActivated(recordId)
                        onFocusChannel: (channelId) => board.focusChannel(channelId)
                        onOpenProject: (projectId) => board.openProjectNow(projectId)
                        onOpenImage: (chat, fileId, fileName) => viewerComponent.createObject(root, { chat: chat, fileId: fileId, fileName: fileName }).open()
                        onNotice: (text) => root.notice(text)
                        onTranscript: (record) => root.transcript(record)
                        Component.onCompleted: board.registerPane(recordId, paneState)
                    }
                }
            }
        }
    }
}
