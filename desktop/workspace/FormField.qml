import QtQuick
import QtQuick.Controls.Basic
import Hollowmere.Workspace

// A text field of the theme: paper fill, line border, accent when focused.
TextField {
    id: root
    implicitHeight: 42
    leftPadding: 12
    rightPadding: 12
    color: Theme.ink
    placeholderTextColor: Theme.grey
    selectByMouse: true
    font.pixelSize: Theme.mediumBody
    background: Rectangle {
        radius: Theme.fieldRadius
        color: Theme.paper
        border.color: root.activeFocus ? Theme.accent : Theme.line
        border.width: root.activeFocus ? 1.5 : 1
    }
}
