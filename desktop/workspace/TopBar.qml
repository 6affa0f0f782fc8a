import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic
import Hollowmere.Workspace

// The dark bar on top: product mark, search box, partner, call button and
// the workspace menu.
Rectangle {
    id: root
    required property WorkspaceScreenState screen

    implicitHeight: screen.short ? 48 : 66
    color: Theme.night

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: screen.wide ? 20 : 12
        anchors.rightMargin: screen.wide ? 14 : 8
        spacing: screen.wide ? 14 : 8

        Brand {
            objectName: "brand"
            visible: screen.wide
            // The mark's word fills what it is given; here it takes its own width.
            Layout.fillWidth: false
            Layout.preferredWidth: 170
            light: true
            size: 30
        }
        LineIcon {
            objectName: "plainMark"
            visible: !screen.wide
            name: "bubbles"
            size: 24
            color: Theme.mint
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.preferredWidth: 480

            Rectangle {
                id: searchBox
                objectName: "searchBox"
                anchors.centerIn: parent
                width: Math.min(parent.width, 480)
                height: screen.short ? 34 : 40
                radius: Theme.fieldRadius
                color: searchHover.hovered ? Qt.rgba(1, 1, 1, 0.13) : Qt.rgba(1, 1, 1, 0.08)
                border.color: Qt.rgba(1, 1, 1, 0.14)

                RowLayout {
                    anchors.fill: parent
                    anchors.leftMargin: 12
                    anchors.rightMargin: 10
                    spacing: 9
                    LineIcon { name: "search"; size: 17; color: Theme.mint }
                    Text {
                        Layout.fillWidth: true
                        text: "Search your workspace"
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        color: Qt.rgba(1, 1, 1, 0.72)
                        font.pixelSize: Theme.mediumBody
                    }
                    Rectangle {
                        visible: screen.wide
                        implicitWidth: hint.implicitWidth + 12
                        implicitHeight: 20
                        radius: 5
                        color: Qt.rgba(1, 1, 1, 0.08)
                        border.color: Qt.rgba(1, 1, 1, 0.16)
                        Text {
                            id: hint
                            anchors.centerIn: parent
                            text: "Ctrl K"
                            color: Qt.rgba(1, 1, 1, 0.6)
                            font.pixelSize: Theme.tiny + 1
                        }
                    }
                }
                HoverHandler { id: searchHover; cursorShape: Qt.PointingHandCursor }
                TapHandler { onTapped: screen.search() }
            }
        }

        PersonAvatar {
            objectName: "partnerAvatar"
            visible: screen.wide && screen.hasPartner
            name: screen.partnerName
            size: 28
            partnerColour: true
            showPresence: true
            online: screen.partnerOnline
        }
        ActionButton {
            objectName: "startCall"
            visible: screen.wide
            kind: "outlined"
            onDark: true
            iconName: "video"
            text: screen.startCallText
            implicitHeight: screen.short ? 34 : 38
            enabled: screen.callEnabled
            onClicked: screen.startCall()
        }
        IconButton {
            objectName: "startCallIcon"
            visible: !screen.wide
            iconName: "video"
            onDark: true
            glyphColor: Theme.mint
            tip: screen.startCallText
            enabled: screen.callEnabled
            onClicked: screen.startCall()
        }

        IconButton {
            id: menuButton
            objectName: "workspaceMenu"
            iconName: "sliders"
            onDark: true
            glyphColor: Theme.mint
            implicitWidth: 38
            implicitHeight: 38
            tip: screen.settingsText
            onClicked: {
                menu.active = true
                menu.item.popup(menuButton, menuButton.width - menu.item.width, menuButton.height + 4)
            }

            // Made on first use, like every row's menu.
            Loader {
                id: menu
                active: false
                sourceComponent: Menu {
                    id: list
                    objectName: "workspaceMenuList"
                    background: Rectangle { implicitWidth: 220; color: "white"; border.color: Theme.line; radius: 10 }
                    Instantiator {
                        model: screen.menuEntries
                        delegate: MenuItem {
                            objectName: "menu-" + modelData.value
                            text: modelData.text
                            font.pixelSize: Theme.mediumBody
                            onTriggered: screen.menuChosen(modelData.value)
                        }
                        onObjectAdded: (index, object) => list.insertItem(index, object)
                        onObjectRemoved: (index, object) => list.removeItem(object)
                    }
                }
            }
        }
    }
}
