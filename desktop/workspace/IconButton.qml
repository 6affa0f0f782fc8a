import QtQuick
import QtQuick.Controls.Basic
import Hollowmere.Workspace

// A borderless button holding one glyph or line icon, grey unless told otherwise.
ToolButton {
    id: root
    property string tip
    property color glyphColor: Theme.grey
    // A line icon by name; the text glyph when empty.
    property string iconName
    property real iconSize: 18
    // The press and hover fills, lighter on dark panels.
    property bool onDark: false

    implicitWidth: 32
    implicitHeight: 32
    font.pixelSize: 16
    ToolTip.visible: hovered && tip.length > 0
    ToolTip.text: tip
    contentItem: Item {
        opacity: root.enabled ? 1 : 0.4
        Text {
            anchors.fill: parent
            visible: root.iconName.length === 0
            text: root.text
            font: root.font
            color: root.glyphColor
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
        LineIcon {
            anchors.centerIn: parent
            visible: root.iconName.length > 0
            name: root.iconName
            size: root.iconSize
            width: size
            height: size
            color: root.glyphColor
        }
    }
    background: Rectangle {
        radius: 8
        color: root.down ? (root.onDark ? Qt.rgba(1, 1, 1, 0.16) : Theme.line)
             : root.hovered ? (root.onDark ? Qt.rgba(1, 1, 1, 0.08) : Theme.paper) : "transparent"
    }
}
