import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic
import Hollowmere.Workspace
import Hollowmere.Projects

// One change in a history: who and when, why, the record before and after,
// and its undo.
Rectangle {
    id: root
    // A history tile map of the view state.
    property var entry
    property bool busy: false
    signal undo()

    implicitHeight: column.implicitHeight + 28
    radius: 12
    color: "white"
    border.color: Theme.line

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 14
        spacing: 4
        Text { text: root.entry.byline; color: Theme.grey; font.pixelSize: Theme.tiny + 1 }
        Text {
            Layout.fillWidth: true
            text: root.entry.reason
            wrapMode: Text.Wrap
            color: Theme.ink
            font.pixelSize: Theme.mediumBody
            font.weight: Font.DemiBold
        }
        Text {
            visible: root.entry.before.length > 0
            Layout.fillWidth: true
            text: root.entry.before
            wrapMode: Text.Wrap
            color: Theme.grey
            font.pixelSize: Theme.smallBody
        }
        TextEdit {
            Layout.fillWidth: true
            text: root.entry.after
            readOnly: true
            selectByMouse: true
            wrapMode: Text.Wrap
            color: Theme.ink
            font.pixelSize: Theme.smallBody
        }
        Text {
            visible: root.entry.undone
            text: "Undone"
            color: Theme.grey
            font.pixelSize: Theme.smallBody
        }
        ProjectButton {
            objectName: "undoEntry"
            visible: root.entry.canUndo
            kind: "text"
            glyph: "↶"
            text: "Undo"
            enabled: !root.busy
            onClicked: root.undo()
        }
    }
}
