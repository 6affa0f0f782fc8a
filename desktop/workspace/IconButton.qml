import QtQuick
import QtQuick.Controls.Basic
import Hollowmere.Workspace

// A borderless button holding one glyph, grey unless told otherwise.
ToolButton {
    id: root
    property string tip
    property color glyphColor: Theme.grey

    implicitWidth: 32
    implicitHeight: 32
    font.pixelSize: 16
    ToolTip.visible: hovered && tip.length > 0
    ToolTip.text: tip
    contentItem: Text {
        text: root.text
        font: root.font
        color: root.glyphColor
        opacity: root.enabled ? 1 : 0.4
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
    background: Rectangle { radius: 8; color: root.down ? Theme.line : root.hovered ? Theme.paper : "transparent" }
}
