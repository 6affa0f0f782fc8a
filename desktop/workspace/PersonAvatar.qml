import QtQuick
import Hollowmere.Workspace

// Initials in a rounded square, with an optional presence dot.
Item {
    id: root
    property string name
    property real size: 36
    property bool partnerColour: false
    property bool online: false
    property bool showPresence: false

    width: size
    height: size
    AvatarState { id: avatar; name: root.name }

    Rectangle {
        anchors.fill: parent
        radius: 0.29 * root.size
        color: root.partnerColour ? Theme.sand : Theme.mint
        Text {
            anchors.centerIn: parent
            text: avatar.initials
            color: Theme.ink
            font.bold: true
            font.pixelSize: 0.33 * root.size
        }
    }
    Rectangle {
        visible: root.showPresence
        width: 11; height: 11; radius: 5.5
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: -2
        color: root.online ? Theme.online : Theme.offline
        border.color: Theme.night
        border.width: 2
    }
}
