import QtQuick
import QtQuick.Controls.Basic
import Hollowmere.Workspace
import Hollowmere.Projects

// The theme's buttons with a text glyph for the icons the line set lacks:
// "filled", "outlined" or "text".
Button {
    id: root
    property string kind: "filled"
    property string glyph
    property color tint: kind === "filled" ? "white" : kind === "text" ? Theme.accent : Theme.ink

    implicitHeight: kind === "text" ? 32 : 38
    leftPadding: kind === "text" ? 8 : 16
    rightPadding: leftPadding
    font.pixelSize: kind === "text" ? Theme.smallBody + 1 : Theme.mediumBody
    font.bold: kind !== "outlined"

    contentItem: Row {
        spacing: 6
        opacity: root.enabled ? 1 : 0.45
        Text {
            visible: root.glyph.length > 0
            anchors.verticalCenter: parent.verticalCenter
            text: root.glyph
            color: root.tint
            font.pixelSize: root.font.pixelSize + 2
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: root.text
            font: root.font
            color: root.tint
        }
    }
    background: Rectangle {
        implicitWidth: root.kind === "text" ? 40 : 80
        radius: Theme.fieldRadius
        color: root.kind === "filled" ? (root.down ? Qt.darker(Theme.accent, 1.15) : Theme.accent)
             : root.down || root.hovered ? Theme.paper : "transparent"
        opacity: root.kind === "filled" && !root.enabled ? 0.45 : 1
        border.width: root.kind === "outlined" ? 1 : 0
        border.color: Theme.line
    }
}
