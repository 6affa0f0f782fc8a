import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic
import Hollowmere.Workspace

// The five views as tabs, scrolling sideways when they do not fit, and the
// label at the right end on wide windows.
Rectangle {
    id: root
    required property WorkspaceScreenState screen

    implicitHeight: screen.short ? 40 : 54
    color: "white"

    RowLayout {
        anchors.fill: parent
        anchors.bottomMargin: 1
        spacing: 12

        Flickable {
            id: strip
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: tabs.width
            contentHeight: height
            flickableDirection: Flickable.HorizontalFlick
            boundsBehavior: Flickable.StopAtBounds
            clip: true

            Row {
                id: tabs
                height: strip.height
                leftPadding: screen.wide ? 16 : 8
                rightPadding: 8
                spacing: 4
                Repeater {
                    model: screen.tabs
                    delegate: Button {
                        id: tab
                        required property var modelData
                        readonly property bool selected: modelData.key === screen.view
                        objectName: "tab-" + modelData.key
                        anchors.verticalCenter: parent.verticalCenter
                        height: screen.short ? 32 : 38
                        leftPadding: 12
                        rightPadding: 12
                        onClicked: screen.changeView(modelData.key)
                        contentItem: Row {
                            spacing: 7
                            LineIcon {
                                anchors.verticalCenter: parent.verticalCenter
                                name: tab.modelData.icon
                                size: 17
                                weight: tab.selected ? 2.1 : 1.8
                                color: tab.selected ? Theme.accent : Theme.grey
                            }
                            Text {
                                anchors.verticalCenter: parent.verticalCenter
                                // As wide as in bold, so the tabs stay put when the selection moves.
                                width: boldLabel.advanceWidth
                                horizontalAlignment: Text.AlignHCenter
                                text: tab.modelData.label
                                color: tab.selected ? Theme.accent : Theme.grey
                                font.pixelSize: 12
                                font.weight: tab.selected ? Font.Bold : Font.Normal
                                TextMetrics { id: boldLabel; text: tab.modelData.label; font.pixelSize: 12; font.weight: Font.Bold }
                            }
                            UnreadBadge {
                                objectName: "navUnread-" + tab.modelData.key
                                anchors.verticalCenter: parent.verticalCenter
                                text: tab.modelData.key === "conversation" ? screen.messagesUnread : ""
                            }
                        }
                        background: Rectangle {
                            radius: 9
                            color: tab.selected ? Qt.rgba(Theme.mint.r, Theme.mint.g, Theme.mint.b, 0.35)
                                 : tab.hovered ? Theme.paper : "transparent"
                        }
                    }
                }
            }
        }

        Text {
            objectName: "rightLabel"
            visible: text.length > 0
            Layout.rightMargin: 20
            text: screen.rightLabel
            color: Theme.grey
            font.pixelSize: Theme.smallBody
        }
    }

    Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: Theme.line }
}
