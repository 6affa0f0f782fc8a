import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic
import Hollowmere.Workspace

// The call banner: the call's state in words, its controls, and for a call
// that rings in, the choice to answer or decline. Texts and rules come from
// the screen's state.
Rectangle {
    id: root
    property WorkspaceScreenState screen

    implicitHeight: column.implicitHeight + 24
    radius: 14
    color: Theme.night

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 12
        anchors.leftMargin: 16
        spacing: 10

        RowLayout {
            Layout.fillWidth: true
            spacing: 12

            Rectangle {
                implicitWidth: 38
                implicitHeight: 38
                radius: 19
                color: Qt.rgba(1, 1, 1, 0.1)
                LineIcon {
                    objectName: "callBannerIcon"
                    anchors.centerIn: parent
                    name: root.screen.bannerRinging ? "bell" : "wave"
                    size: 20
                    color: Theme.mint
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Text {
                    objectName: "callBannerTitle"
                    Layout.fillWidth: true
                    text: root.screen.bannerTitle
                    elide: Text.ElideRight
                    color: "white"
                    font.pixelSize: Theme.mediumTitle
                    font.weight: Font.DemiBold
                }
                Text {
                    objectName: "callBannerSubtitle"
                    Layout.fillWidth: true
                    text: root.screen.bannerSubtitle
                    elide: Text.ElideRight
                    color: Theme.mint
                    font.pixelSize: Theme.smallBody
                }
                Row {
                    visible: root.screen.bannerSharing.length > 0
                    spacing: 6
                    LineIcon { name: "arrow"; size: 14; color: "#EFC29E"; anchors.verticalCenter: parent.verticalCenter }
                    Text {
                        objectName: "callBannerSharing"
                        text: root.screen.bannerSharing
                        color: "#EFC29E"
                        font.pixelSize: Theme.smallBody
                        font.weight: Font.DemiBold
                    }
                }
            }
            IconButton {
                objectName: "callOpenVideo"
                visible: root.screen.bannerVideoButton
                iconName: "video"
                glyphColor: "white"
                onDark: true
                tip: root.screen.bannerVideoTip
                onClicked: root.screen.openVideo()
            }
            IconButton {
                objectName: "callMute"
                visible: !root.screen.bannerRinging
                iconName: root.screen.callMuted ? "micOff" : "mic"
                glyphColor: root.screen.callMuted ? "#EFC29E" : "white"
                onDark: true
                tip: root.screen.muteTip
                onClicked: root.screen.toggleMute()
            }
            ToolButton {
                id: hangUp
                objectName: "callHangUp"
                visible: !root.screen.bannerRinging
                implicitWidth: 40
                implicitHeight: 34
                ToolTip.visible: hovered
                ToolTip.text: "End call"
                contentItem: Item {
                    LineIcon { anchors.centerIn: parent; name: "hangUp"; size: 20; color: "white" }
                }
                background: Rectangle { radius: 17; color: hangUp.down ? Qt.darker("#B95B4A", 1.15) : "#B95B4A" }
                onClicked: root.screen.hangUpNow()
            }
        }

        Flow {
            objectName: "callAnswerChoices"
            visible: root.screen.bannerRinging
            Layout.fillWidth: true
            Layout.leftMargin: 50
            spacing: 8
            ActionButton {
                objectName: "callAnswer"
                iconName: "phone"
                text: root.screen.answerLabel
                enabled: root.screen.answerEnabled
                onClicked: root.screen.answerNow()
            }
            ActionButton {
                objectName: "callWithoutRecording"
                visible: root.screen.offersWithoutRecording
                kind: "outlined"
                onDark: true
                text: "Without recording"
                enabled: root.screen.answerEnabled
                onClicked: root.screen.answerWithoutRecording()
            }
            ActionButton {
                objectName: "callDecline"
                kind: "outlined"
                onDark: true
                text: "Decline"
                enabled: root.screen.answerEnabled
                onClicked: root.screen.hangUpNow()
            }
        }
    }
}
