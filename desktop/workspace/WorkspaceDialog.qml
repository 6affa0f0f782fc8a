import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Hollowmere.Workspace

// The frame of the workspace dialogs: a white surface with a bold title,
// centred over a dimmed window, closed by Escape or a click outside.
Dialog {
    id: root
    property real preferredWidth: 400

    parent: T.Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(preferredWidth, parent ? parent.width - 32 : preferredWidth)
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    padding: 24
    topPadding: 14
    bottomPadding: 4
    T.Overlay.modal: Rectangle { color: Qt.rgba(0.09, 0.18, 0.15, 0.45) }
    background: Rectangle { color: "white"; radius: Theme.dialogRadius }
    header: Text {
        text: root.title
        padding: 24
        bottomPadding: 0
        wrapMode: Text.Wrap
        color: Theme.ink
        font.pixelSize: Theme.largeTitle
        font.bold: true
    }
}
