import QtQuick
import Hollowmere.Workspace
import Hollowmere.Calls

// One side of the call: its live picture, or the person's avatar with a line
// under it, and the name label in the bottom-left corner. Always 16:9.
Rectangle {
    id: root
    property QtObject calls
    property bool remote: false
    property string name
    property bool showVideo: false
    property bool mirrored: false
    property string label
    property string offText
    property bool muted: false

    implicitHeight: width * 9 / 16
    radius: 12
    color: "#0b0f0e"

    VideoFrameItem {
        objectName: root.remote ? "partnerVideo" : "ownVideo"
        anchors.fill: parent
        anchors.margins: 2
        visible: root.showVideo
        calls: root.calls
        remote: root.remote
        mirrored: root.mirrored
    }
    Column {
        anchors.centerIn: parent
        visible: !root.showVideo
        spacing: 10
        PersonAvatar {
            anchors.horizontalCenter: parent.horizontalCenter
            name: root.name
            size: 58
            partnerColour: root.remote
        }
        Text {
            objectName: root.remote ? "partnerOffText" : "ownOffText"
            anchors.horizontalCenter: parent.horizontalCenter
            text: root.offText
            color: Qt.rgba(1, 1, 1, 0.7)
            font.pixelSize: Theme.smallBody
        }
    }
    Rectangle {
        objectName: root.remote ? "partnerMutedMark" : "ownMutedMark"
        visible: root.muted
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 10
        width: 32
        height: 32
        radius: 16
        color: Qt.rgba(0, 0, 0, 0.55)
        LineIcon { anchors.centerIn: parent; name: "micOff"; size: 18; color: "#EFC29E" }
    }
    Rectangle {
        anchors.left: parent.left
        anchors.bottom: parent.bottom
        anchors.margins: 10
        width: tileLabel.implicitWidth + 16
        height: tileLabel.implicitHeight + 8
        radius: 6
        color: Qt.rgba(0, 0, 0, 0.55)
        Text {
            id: tileLabel
            objectName: root.remote ? "partnerLabel" : "ownLabel"
            anchors.centerIn: parent
            text: root.label
            color: "white"
            font.pixelSize: Theme.smallBody
        }
    }
}
