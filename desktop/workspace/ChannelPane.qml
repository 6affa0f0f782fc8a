import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Hollowmere.Workspace

// One conversation: title bar, the message list and the composer.
Rectangle {
    id: root
    property alias workspace: pane.workspace
    property alias channel: pane.channel
    property alias project: pane.project
    property alias active: pane.active
    property alias compact: pane.compact
    property alias selected: pane.selected
    property alias hideTitle: pane.hideTitle
    property alias startAtTop: pane.startAtTop
    property bool openProjectEnabled: false
    readonly property ChannelPaneState paneState: pane

    signal activated()
    signal openProject(string projectId)
    signal focusChannel(string channelId)
    signal openImage(var chat, string fileId, string fileName)
    signal notice(string text)
    // A call message's way to its replay or transcript.
    signal transcript(var record)

    radius: 14
    color: Theme.paper
    border.color: pane.selected ? Theme.selectedBorder : Theme.line
    border.width: 1
    clip: true

    ChannelPaneState {
        id: pane
        shown: root.visible
        // Known as long as the list holds rows, shown or not: a hidden board keeps its place.
        scrollKnown: list.count > 0 && list.height > 0
        distanceFromEnd: list.originY + list.contentHeight - list.height - list.contentY
        viewSize: Qt.size(list.width, list.height)
        onActivateRequested: root.activated()
        onToBottomRequested: toEnd.restart()
        onKeepAtEndRequested: { toEnd.stop(); list.contentY = list.originY + list.contentHeight - list.height }
        onFocusComposerRequested: composer.forceActiveFocus()
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 1
        spacing: 0

        RowLayout {
            objectName: "titleBar"
            visible: !pane.hideTitle
            Layout.fillWidth: true
            Layout.preferredHeight: pane.compact ? 38 : 70
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            spacing: 8
            Text { text: "#"; color: Theme.grey; font.pixelSize: Theme.largeTitle }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Text { Layout.fillWidth: true; text: pane.title; font.bold: true; font.pixelSize: Theme.mediumTitle + 1; color: Theme.ink; elide: Text.ElideRight }
                Text { visible: !pane.compact && text.length > 0; Layout.fillWidth: true; text: pane.subtitle; color: Theme.grey; font.pixelSize: Theme.smallBody; elide: Text.ElideRight }
            }
            LockGlyph {}
        }
        Rectangle { visible: !pane.hideTitle; Layout.fillWidth: true; Layout.preferredHeight: 1; color: Theme.line }

        Text {
            objectName: "loadError"
            visible: pane.loadError.length > 0
            Layout.fillWidth: true
            Layout.margins: 8
            text: pane.loadError
            color: Theme.loadError
            font.pixelSize: Theme.smallBody
            TapHandler { onTapped: pane.reloadNow() }
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            // By address, not by type: the notebook's project window holds a
            // pane of its own.
            Loader {
                id: notebookLoader
                anchors.fill: parent
                active: pane.showsNotebook
                source: "qrc:/Hollowmere/Projects/ProjectNotebook.qml"
                onLoaded: pane.notebook = item.notebookState
            }
            Binding { target: notebookLoader.item; property: "chat"; value: pane.workspace; when: notebookLoader.item !== null }
            Binding { target: notebookLoader.item; property: "stage"; value: pane.notebookStage; when: notebookLoader.item !== null }
            Binding { target: notebookLoader.item; property: "scope"; value: pane.notebookStage === "idea" ? pane.chat : null; when: notebookLoader.item !== null }
            Connections {
                target: notebookLoader.item
                ignoreUnknownSignals: true
                function onFocusChannel(channelId) { root.focusChannel(channelId) }
                function onReply(message) { pane.replyTo(message) }
                function onTranscript(message) { root.transcript(message) }
            }

            ColumnLayout {
                objectName: "welcome"
                anchors.centerIn: parent
                visible: list.count === 0 && !pane.showsNotebook
                spacing: 6
                Text { Layout.alignment: Qt.AlignHCenter; text: "\u2709"; color: Theme.accent; font.pixelSize: 30 }
                Text { Layout.alignment: Qt.AlignHCenter; text: pane.welcomeTitle; font.bold: true; color: Theme.ink; font.pixelSize: Theme.mediumTitle }
                Text { Layout.alignment: Qt.AlignHCenter; text: pane.welcomeText; color: Theme.grey; font.pixelSize: Theme.smallBody }
            }

            // Newest at the bottom as row 0, so older pages land at the model's
            // end without moving what is on screen.
            ListView {
                id: list
                objectName: "messageList"
                anchors.fill: parent
                visible: count > 0 && !pane.showsNotebook
                model: pane.showsNotebook ? null : pane.messages
                clip: true
                verticalLayoutDirection: ListView.BottomToTop
                // Rows beyond the view are made ahead only once the pane is up:
                // opening the workspace should not wait for rows nobody sees yet.
                cacheBuffer: 0
                Timer { interval: 300; running: true; onTriggered: list.cacheBuffer = 600 }
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar {}

                footer: Item {
                    width: list.width
                    height: pane.hasOlder ? 44 : 5
                    Button {
                        objectName: "loadEarlier"
                        visible: pane.hasOlder
                        anchors.centerIn: parent
                        flat: true
                        text: Texts.loadEarlier
                        palette.buttonText: Theme.accent
                        onClicked: pane.loadOlderNow()
                    }
                }

                delegate: Column {
                    id: row
                    required property var record
                    required property string separator
                    width: ListView.view.width

                    // Made only above the first message of a day.
                    Loader {
                        active: row.separator.length > 0
                        visible: active
                        width: parent.width
                        sourceComponent: Item {
                            height: 30
                            Rectangle { anchors.verticalCenter: parent.verticalCenter; x: 12; width: parent.width / 2 - label.width / 2 - 20; height: 1; color: Theme.line }
                            Text { id: label; anchors.centerIn: parent; text: row.separator; color: Theme.grey; font.pixelSize: Theme.smallBody - 1 }
                            Rectangle { anchors.verticalCenter: parent.verticalCenter; anchors.right: parent.right; anchors.rightMargin: 12; width: parent.width / 2 - label.width / 2 - 20; height: 1; color: Theme.line }
                        }
                    }
                    MessageTile {
                        objectName: "tile-" + record.id
                        width: parent.width
                        height: implicitHeight
                        message: record
                        chat: pane.chat
                        replyEnabled: true
                        openCallEnabled: true
                        openProjectEnabled: root.openProjectEnabled
                        showChannel: pane.showChannelFor(record)
                        onReplyRequested: pane.replyTo(record)
                        onOpenProject: (projectId) => root.openProject(projectId)
                        onOpenCall: root.transcript(record)
                        onOpenImage: (fileId, fileName) => root.openImage(pane.chat, fileId, fileName)
                        onNotice: (text) => root.notice(text)
                    }
                }

                NumberAnimation {
                    id: toEnd
                    target: list
                    property: "contentY"
                    to: list.originY + list.contentHeight - list.height
                    duration: 200
                    easing.type: Easing.OutCubic
                    // The end may have moved while the new rows settled their heights.
                    onFinished: { list.contentY = list.originY + list.contentHeight - list.height; pane.scrolledToEnd() }
                }
            }

            // Back to the end, with the count of what arrived while away.
            Button {
                id: newest
                objectName: "newestMessages"
                visible: pane.showNewest && list.visible
                anchors.horizontalCenter: parent.horizontalCenter
                anchors.bottom: parent.bottom
                anchors.bottomMargin: 10
                z: 10
                leftPadding: 14
                rightPadding: 14
                topPadding: 6
                bottomPadding: 6
                onClicked: pane.toNewest()
                contentItem: Row {
                    spacing: 8
                    Text { anchors.verticalCenter: parent.verticalCenter; text: "\u2193"; color: "white"; font.pixelSize: Theme.smallBody; font.bold: true }
                    Text { anchors.verticalCenter: parent.verticalCenter; text: Texts.newestMessages; color: "white"; font.pixelSize: Theme.smallBody; font.bold: true }
                    Rectangle {
                        objectName: "newestCount"
                        visible: pane.arrivedAway > 0
                        anchors.verticalCenter: parent.verticalCenter
                        width: Math.max(18, countText.implicitWidth + 8)
                        height: 18
                        radius: 9
                        color: Theme.mint
                        Text { id: countText; anchors.centerIn: parent; text: pane.arrivedAway; color: Theme.night; font.pixelSize: Theme.smallBody - 1; font.bold: true }
                    }
                }
                background: Rectangle { radius: height / 2; color: newest.hovered ? Theme.night : Theme.accent }
            }
        }

        Text {
            visible: !pane.compact
            Layout.fillWidth: true
            Layout.preferredHeight: 22
            Layout.leftMargin: 14
            text: pane.typingLine
            color: Theme.grey
            font.pixelSize: Theme.smallBody
            verticalAlignment: Text.AlignVCenter
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.leftMargin: 10
            Layout.rightMargin: 10
            Layout.bottomMargin: 10
            implicitHeight: box.implicitHeight + 16
            radius: 12
            color: "white"
            border.color: composer.activeFocus ? Theme.accent : Theme.line
            border.width: composer.activeFocus ? 1.5 : 1

            ColumnLayout {
                id: box
                anchors { left: parent.left; right: parent.right; top: parent.top; margins: 8 }
                spacing: 4

                RowLayout {
                    objectName: "composerRow"
                    visible: pane.showComposerRow
                    Layout.fillWidth: true
                    spacing: 6
                    Text { text: pane.composerRowIsReply ? "\u21a9" : "\u2295"; color: Theme.accent; font.pixelSize: 14 }
                    Text { Layout.fillWidth: true; text: pane.composerRowText; elide: Text.ElideRight; color: Theme.ink; font.pixelSize: Theme.smallBody }
                    IconButton {
                        objectName: "removeComposerRow"
                        visible: pane.canRemove
                        text: "\u2715"
                        font.pixelSize: 12
                        implicitWidth: 24
                        implicitHeight: 24
                        tip: Texts.remove
                        onClicked: pane.removeComposerRow()
                    }
                }

                // Grows to four whole lines, then scrolls a line at a time: the
                // text has no padding of its own inside the scrolled area, so
                // a scroll to a line's top never leaves part of another showing.
                ScrollView {
                    id: composerView
                    readonly property real linePitch: composer.lineCount > 0 ? composer.contentHeight / composer.lineCount : 0
                    readonly property Flickable flick: contentItem
                    Layout.fillWidth: true
                    Layout.preferredHeight: (pane.compact ? 20 : Math.min(Math.max(composer.implicitHeight, 20), 4 * linePitch)) + topPadding + bottomPadding
                    padding: 2
                    function snap() {
                        if (linePitch <= 0 || flick.moving) return
                        const top = Math.max(0, Math.min(Math.round(flick.contentY / linePitch) * linePitch, flick.contentHeight - flick.height))
                        if (Math.abs(top - flick.contentY) > 0.01) flick.contentY = top
                    }
                    Connections {
                        target: composerView.flick
                        function onContentYChanged() { composerView.snap() }
                        function onMovementEnded() { composerView.snap() }
                    }
                    TextArea {
                        id: composer
                        objectName: pane.composerName
                        text: pane.composerText
                        placeholderText: pane.hint
                        placeholderTextColor: Theme.grey
                        wrapMode: pane.compact ? TextArea.NoWrap : TextArea.Wrap
                        font.pixelSize: Theme.mediumBody
                        color: Theme.ink
                        padding: 0
                        background: null
                        onTextChanged: pane.edit(text)
                        onActiveFocusChanged: pane.composerFocusChanged(activeFocus)
                        Keys.onReturnPressed: (event) => event.accepted = pane.enterPressed(event.modifiers & Qt.ShiftModifier, event.isAutoRepeat)
                        Keys.onEscapePressed: (event) => event.accepted = pane.escapePressed()
                        Keys.onUpPressed: (event) => event.accepted = event.modifiers === Qt.NoModifier && pane.upPressed(T.Overlay.overlay)
                        Keys.onPressed: (event) => { if (event.matches(StandardKey.Paste)) event.accepted = pane.pastePressed() }
                    }
                }

                RowLayout {
                    Layout.fillWidth: true
                    spacing: 4
                    IconButton {
                        objectName: "attachFile"
                        text: "\u2295"
                        font.pixelSize: 18
                        enabled: pane.canAttach
                        tip: Texts.attachFile
                        onClicked: pane.pickFile(false)
                    }
                    IconButton {
                        objectName: "sharePhoto"
                        text: "\u25a8"
                        enabled: pane.canAttach
                        tip: Texts.sharePhoto
                        onClicked: pane.pickFile(true)
                    }
                    Item { Layout.fillWidth: true }
                    Button {
                        id: sendButton
                        objectName: "sendButton"
                        enabled: pane.canSend
                        implicitWidth: 38
                        implicitHeight: 34
                        ToolTip.visible: hovered
                        ToolTip.text: Texts.sendMessage
                        onClicked: pane.sendNow()
                        background: Rectangle { radius: 10; color: Theme.accent; opacity: sendButton.enabled ? 1 : 0.45 }
                        contentItem: Item {
                            Text { anchors.centerIn: parent; visible: !(pane.sending || pane.uploading); text: "\u2191"; color: "white"; font.pixelSize: 18; font.bold: true }
                            BusyIndicator { anchors.centerIn: parent; visible: pane.sending || pane.uploading; running: visible; width: 22; height: 22 }
                        }
                    }
                }
            }
        }
    }

    // Files dropped anywhere on the pane: the first one is attached.
    DropArea {
        id: drop
        objectName: "paneDrop"
        anchors.fill: parent
        onEntered: (drag) => drag.accepted = pane.acceptsDrop(drag.urls)
        onDropped: (dropped) => { if (pane.dropFiles(dropped.urls)) dropped.acceptProposedAction() }
    }
    Rectangle {
        anchors.fill: parent
        visible: drop.containsDrag
        radius: root.radius
        color: Qt.rgba(Theme.mint.r, Theme.mint.g, Theme.mint.b, 0.35)
        border.color: Theme.accent
        border.width: 2
        z: 99
    }

    // A press anywhere selects the pane; the press still reaches what is under it.
    MouseArea {
        anchors.fill: parent
        z: 100
        onPressed: (mouse) => { pane.pressed(); mouse.accepted = false }
    }
}
