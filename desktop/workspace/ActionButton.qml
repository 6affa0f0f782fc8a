import QtQuick
import QtQuick.Controls.Basic
import Hollowmere.Workspace

// The theme's buttons: "filled" (accent, white text), "outlined" (ink text on
// a line border) and "text" (accent text, no frame), with an optional icon.
Button {
    id: root
    property string kind: "filled"
    property string iconName
    // On dark panels the outlined button takes light colours.
    property bool onDark: false
    readonly property color textColor: kind === "filled" ? "white" : kind === "text" ? Theme.accent : onDark ? Theme.mint : Theme.ink

    implicitHeight: 38
    leftPadding: kind === "text" ? 12 : 16
    rightPadding: leftPadding
    font.pixelSize: Theme.mediumBody
    font.bold: kind !== "outlined"

    contentItem: Row {
        spacing: 8
        opacity: root.enabled ? 1 : 0.45
        LineIcon {
            visible: root.iconName.length > 0
            anchors.verticalCenter: parent.verticalCenter
            name: root.iconName
            size: 18
            color: root.textColor
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: root.text
            font: root.font
            color: root.textColor
        }
    }
    background: Rectangle {
        implicitWidth: 80
        radius: Theme.fieldRadius
        color: root.kind === "filled" ? (root.down ? Qt.darker(Theme.accent, 1.15) : Theme.accent)
             : root.down || root.hovered ? (root.onDark ? Qt.rgba(1, 1, 1, 0.08) : Theme.paper) : "transparent"
        opacity: root.kind === "filled" && !root.enabled ? 0.45 : 1
        border.width: root.kind === "outlined" ? 1 : 0
        border.color: root.onDark ? Qt.rgba(1, 1, 1, 0.28) : Theme.line
    }
}
