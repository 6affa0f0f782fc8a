import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Hollowmere.Workspace

// One message as a row: avatar, header, context, text or call card,
// attachment, "Seen", and the actions menu.
Item {
    id: root
    property alias message: tile.message
    property alias chat: tile.chat
    property alias replyEnabled: tile.replyEnabled
    property alias openCallEnabled: tile.openCallEnabled
    property alias openProjectEnabled: tile.openProjectEnabled
    property alias showChannel: tile.showChannel
    readonly property MessageTileState tileState: tile
    readonly property Item overlay: T.Overlay.overlay

    signal replyRequested()
    signal openCall()
    signal openProject(string projectId)
    signal openImage(string fileId, string fileName)
    signal notice(string text)

    implicitHeight: row.implicitHeight + 12

    MessageTileState {
        id: tile
        onReplyRequested: root.replyRequested()
        onEditRequested: tile.openEditor(root.overlay)
        onOpenProjectRequested: (projectId) => root.openProject(projectId)
        onNotice: (text) => root.notice(text)
    }

    Rectangle {
        anchors.fill: parent
        visible: tile.projectComment && (hover.hovered || root.activeFocus)
        color: Theme.commentHover
        radius: 8
    }
    HoverHandler { id: hover; enabled: tile.projectComment; cursorShape: Qt.PointingHandCursor }
    TapHandler { enabled: tile.projectComment; onTapped: tile.openProject() }
    TapHandler { acceptedButtons: Qt.RightButton; onTapped: { menuLoader.active = true; menuLoader.item.menu.popup() } }

    RowLayout {
        id: row
        anchors { left: parent.left; right: parent.right; top: parent.top; topMargin: 6; leftMargin: 12; rightMargin: 6 }
        spacing: 10

        PersonAvatar {
            Layout.alignment: Qt.AlignTop
            name: tile.avatarName
            size: 36
            partnerColour: !tile.mine
        }

        // A plain column rather than a layout: a layout holding wrapped text
        // whose height settles as it is laid out missed the "Seen" mark
        // appearing later and drew it over the header.
        Column {
            Layout.fillWidth: true
            Layout.preferredWidth: 0
            Layout.alignment: Qt.AlignTop
            spacing: 4

            Flow {
                width: parent.width
                spacing: 9
                Text { objectName: "authorName"; text: tile.authorName; font.bold: true; font.pixelSize: Theme.mediumBody; color: Theme.ink }
                Text { visible: tile.mine; text: Texts.you; font.pixelSize: Theme.smallBody; color: Theme.grey }
                Text { text: tile.timeText; font.pixelSize: Theme.smallBody; color: Theme.grey }
                Text { visible: tile.edited; text: Texts.edited; font.pixelSize: Theme.smallBody; color: Theme.grey }
                Text { visible: tile.pinned; text: "\u2691"; font.pixelSize: Theme.smallBody; color: Theme.accent }
                Text { visible: root.showChannel; text: tile.channelTag; font.pixelSize: Theme.smallBody; color: Theme.accent }
            }

            Loader {
                active: tile.projectComment
                visible: active
                width: parent.width
                sourceComponent: Component {
                    Text {
                        text: "\u21aa " + tile.projectLine
                        color: Theme.accent
                        maximumLineCount: 2
                        wrapMode: Text.Wrap
                        elide: Text.ElideRight
                        font.pixelSize: Theme.smallBody
                    }
                }
            }

            Loader {
                active: tile.hasReply
                visible: active
                width: parent.width
                sourceComponent: Component {
                    RowLayout {
                        spacing: 8
                        Rectangle { Layout.preferredWidth: 2; Layout.fillHeight: true; color: Theme.mint }
                        Text {
                            Layout.fillWidth: true
                            text: tile.replyQuote
                            color: Theme.grey
                            elide: Text.ElideRight
                            maximumLineCount: 1
                            font.pixelSize: Theme.smallBody + 1
                        }
                    }
                }
            }

            Loader {
                active: tile.isCall
                visible: active
                width: Math.min(parent.width, 450)
                sourceComponent: Component {
                    CallCard {
                        objectName: "callCard"
                        title: tile.callTitle
                        detail: tile.callDetail
                        opens: tile.callOpens
                        onTapped: root.openCall()
                    }
                }
            }

            // Drawn as plain text; the selectable editor takes its place the first
            // time the pointer comes near, since most rows are only scrolled past.
            // Bodies with web or mail addresses are drawn as rich text with links.
            Text {
                id: bodyText
                objectName: "messageBody"
                readonly property bool linked: tile.linkedBody.length > 0
                visible: !tile.isCall && tile.body.length > 0
                width: parent.width
                text: linked ? tile.linkedBody : tile.body
                wrapMode: Text.Wrap
                color: selectableBody.active ? "transparent" : Theme.ink
                linkColor: Theme.accent
                font.pixelSize: Theme.mediumBody
                textFormat: linked ? Text.RichText : Text.PlainText
                onLinkActivated: (link) => tile.openLink(link)
                Loader {
                    id: selectableBody
                    anchors.fill: parent
                    active: false
                    sourceComponent: TextEdit {
                        objectName: "selectableBody"
                        text: bodyText.text
                        readOnly: true
                        selectByMouse: true
                        wrapMode: TextEdit.Wrap
                        color: Theme.ink
                        font: bodyText.font
                        textFormat: bodyText.linked ? TextEdit.RichText : TextEdit.PlainText
                        onLinkActivated: (link) => tile.openLink(link)
                        HoverHandler { cursorShape: parent.hoveredLink.length > 0 ? Qt.PointingHandCursor : Qt.IBeamCursor }
                    }
                }
                HoverHandler {
                    enabled: !tile.projectComment
                    onHoveredChanged: if (hovered) selectableBody.active = true
                }
            }

            // The box is fixed before the picture arrives so rows never jump.
            Loader {
                active: tile.picture
                visible: active
                width: 180
                height: 120
                sourceComponent: Component {
                    Item {
                    Rectangle {
                        id: thumbnail
                        objectName: "thumbnail"
                        // The slot stays 180 × 120 so the row never jumps; the frame
                        // shrinks to the picture fitted within it.
                        width: picture.status === Image.Ready ? Math.ceil(picture.paintedWidth) + 2 : 180
                        height: picture.status === Image.Ready ? Math.ceil(picture.paintedHeight) + 2 : 120
                        radius: 10
                        color: Theme.paper
                        border.color: Theme.line
                        clip: true
                        Image {
                            id: picture
                            objectName: "thumbnailPicture"
                            x: 1
                            y: 1
                            width: 178
                            height: 118
                            source: tile.thumbnailSource
                            sourceSize: Qt.size(360, 240)
                            fillMode: Image.PreserveAspectFit
                            horizontalAlignment: Image.AlignLeft
                            verticalAlignment: Image.AlignTop
                            asynchronous: true
                        }
                        Text {
                            anchors.fill: parent
                            anchors.margins: 8
                            visible: picture.status === Image.Error
                            text: Texts.photoUnavailable
                            wrapMode: Text.Wrap
                            color: Theme.grey
                            font.pixelSize: Theme.smallBody
                            verticalAlignment: Text.AlignVCenter
                        }
                        HoverHandler { cursorShape: Qt.PointingHandCursor }
                        TapHandler { onTapped: root.openImage(tile.message.file_id, tile.fileName) }
                        ToolTip.visible: thumbHover.hovered
                        ToolTip.text: Texts.openLargerImage
                        HoverHandler { id: thumbHover }
                        Accessible.name: tile.openImageLabel
                        Accessible.role: Accessible.Button
                    }
                    }
                }
            }

            Loader {
                active: tile.hasFile
                visible: active
                width: Math.min(parent.width, 390)
                sourceComponent: Component {
                    Rectangle {
                        objectName: "fileCard"
                        implicitHeight: 52
                        radius: 10
                        color: "white"
                        border.color: Theme.line
                        RowLayout {
                            anchors.fill: parent
                            anchors.margins: 8
                            spacing: 10
                            Rectangle {
                                Layout.preferredWidth: 36; Layout.preferredHeight: 36; radius: 8
                                color: Theme.paper
                                Text { anchors.centerIn: parent; text: tile.picture ? "\u25a3" : "\u25a4"; color: Theme.accent; font.pixelSize: 18 }
                            }
                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 0
                                Text { Layout.fillWidth: true; text: tile.fileName; elide: Text.ElideMiddle; color: Theme.ink; font.pixelSize: Theme.mediumBody - 1 }
                                Text { text: tile.fileSizeText; color: Theme.grey; font.pixelSize: Theme.smallBody - 1 }
                            }
                            Text { text: "\u2913"; color: Theme.grey; font.pixelSize: 18 }
                        }
                        TapHandler { onTapped: tile.download() }
                    }
                }
            }

            // Only the newest message the partner has seen carries the mark.
            Loader {
                active: tile.seen
                visible: active
                sourceComponent: Row {
                    objectName: "seenMark"
                    spacing: 4
                    Text { text: "\u2713\u2713"; color: Theme.accent; font.pixelSize: Theme.tiny + 1 }
                    Text { text: Texts.seen; color: Theme.grey; font.pixelSize: Theme.tiny }
                }
            }
        }

        // A light button: every row has one, and a full control per row
        // costs more than the rest of the row.
        Item {
            id: menuButton
            objectName: "messageActions"
            Layout.alignment: Qt.AlignTop
            implicitWidth: 32
            implicitHeight: 32
            activeFocusOnTab: true
            Accessible.role: Accessible.Button
            Accessible.name: Texts.messageActions
            Accessible.onPressAction: openMenu()
            Keys.onSpacePressed: openMenu()
            Keys.onReturnPressed: openMenu()
            function openMenu() { menuLoader.active = true; menuLoader.item.menu.popup(menuButton, 0, menuButton.height) }
            Rectangle {
                anchors.fill: parent
                radius: 8
                color: actionsTap.pressed ? Theme.line : actionsHover.hovered || menuButton.activeFocus ? Theme.paper : "transparent"
            }
            Text {
                anchors.centerIn: parent
                text: "\u22ee"
                color: Theme.grey
                font.pixelSize: 16
            }
            HoverHandler { id: actionsHover }
            TapHandler { id: actionsTap; onTapped: menuButton.openMenu() }
            Loader {
                active: actionsHover.hovered
                sourceComponent: ToolTip { visible: true; text: Texts.messageActions; parent: menuButton }
            }
        }
    }

    // The menu is made on first use: most rows never need it, and a long
    // conversation builds many rows while scrolling.
    Loader {
        id: menuLoader
        active: false
        sourceComponent: Item {
            property alias menu: actions
            Menu {
                id: actions
                objectName: "messageMenu"
                background: Rectangle { implicitWidth: 200; color: "white"; border.color: Theme.line; radius: 10 }
                Instantiator {
                    model: tile.menuEntries
                    delegate: MenuItem { text: modelData.text; onTriggered: tile.action(modelData.value) }
                    onObjectAdded: (index, object) => actions.insertItem(index, object)
                    onObjectRemoved: (index, object) => actions.removeItem(object)
                }
            }
        }
    }
}
