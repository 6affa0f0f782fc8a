import QtQuick
import QtQuick.Layouts
import Hollowmere.Workspace
import Hollowmere.App

// One line of the side panel's list: a mint icon and a light text.
RowLayout {
    id: root
    property string icon
    property alias text: label.text
    spacing: 14

    Rectangle {
        Layout.preferredWidth: 34
        Layout.preferredHeight: 34
        radius: 10
        color: Qt.rgba(Theme.mint.r, Theme.mint.g, Theme.mint.b, 0.12)
        LineIcon { anchors.centerIn: parent; width: 18; height: 18; name: root.icon; color: Theme.mint }
    }
    Text {
        id: label
        Layout.fillWidth: true
        font.pixelSize: Theme.largeBody
        color: Qt.rgba(1, 1, 1, 0.86)
        wrapMode: Text.Wrap
    }
}
