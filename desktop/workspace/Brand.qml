import QtQuick
import QtQuick.Layouts
import Hollowmere.Workspace

// The product mark: two speech bubbles and the word.
RowLayout {
    id: root
    property bool light: false
    property real size: 32
    spacing: 11

    Rectangle {
        Layout.preferredWidth: root.size
        Layout.preferredHeight: root.size
        radius: root.size / 3
        color: root.light ? Theme.mint : Theme.accent
        Item {
            anchors.centerIn: parent
            width: 0.56 * root.size
            height: 0.56 * root.size
            Rectangle {
                width: parent.width * 0.7; height: parent.height * 0.55; radius: height / 3
                color: root.light ? Theme.night : "white"
            }
            Rectangle {
                x: parent.width * 0.3; y: parent.height * 0.45
                width: parent.width * 0.7; height: parent.height * 0.55; radius: height / 3
                color: root.light ? Theme.night : "white"
                opacity: 0.75
            }
        }
    }
    Text {
        Layout.fillWidth: true
        text: "hollowmere"
        font.bold: true
        font.pixelSize: 0.56 * root.size
        font.letterSpacing: -0.7
        fontSizeMode: Text.HorizontalFit
        minimumPixelSize: 8
        color: root.light ? "white" : Theme.ink
    }
}
