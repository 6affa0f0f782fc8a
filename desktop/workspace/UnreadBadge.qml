import QtQuick
import Hollowmere.Workspace

// The small count of unread messages beside a tab; hidden when there is none.
Rectangle {
    id: root
    property alias text: label.text

    visible: label.text.length > 0
    implicitWidth: Math.max(18, label.implicitWidth + 10)
    implicitHeight: 18
    radius: 9
    color: Theme.accent

    Text {
        id: label
        anchors.centerIn: parent
        color: "white"
        font.pixelSize: 11
        font.bold: true
    }
}
