import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic
import Hollowmere.Workspace
import Hollowmere.Projects

// One note of a project: its text, its owner and due line, the question while
// it waits for clarification, its sources and its actions.
Rectangle {
    id: root
    // A note card map of the view state.
    property var note
    property bool busy: false
    signal edit()
    signal setStatus(string status)
    signal source(var reference)

    implicitHeight: column.implicitHeight + 28
    radius: 12
    color: "white"
    border.color: note.pending ? "#F5C9A8" : Theme.line

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 14
        spacing: 6

        Text {
            visible: root.note.suggestion
            text: "AI suggestion · not an agreement"
            color: Theme.grey
            font.pixelSize: Theme.tiny + 1
        }
        TextEdit {
            objectName: "noteText"
            Layout.fillWidth: true
            text: root.note.text
            readOnly: true
            selectByMouse: true
            wrapMode: Text.Wrap
            color: Theme.ink
            font.pixelSize: Theme.mediumBody
        }
        Text {
            visible: text.length > 0
            Layout.fillWidth: true
            text: root.note.meta
            wrapMode: Text.Wrap
            color: Theme.accent
            font.pixelSize: Theme.tiny + 1
        }
        Text {
            visible: root.note.pending
            Layout.fillWidth: true
            text: root.note.question
            wrapMode: Text.Wrap
            color: Theme.ink
            font.pixelSize: Theme.smallBody + 1
            font.weight: Font.DemiBold
        }
        Text {
            visible: root.note.sourceChanged
            Layout.fillWidth: true
            text: "The source changed. This note needs rechecking."
            wrapMode: Text.Wrap
            color: Theme.alertText
            font.pixelSize: Theme.smallBody
        }
        Flow {
            visible: root.note.sources.length > 0
            Layout.fillWidth: true
            spacing: 6
            Repeater {
                model: root.note.sources
                delegate: Rectangle {
                    required property var modelData
                    width: Math.min(chip.implicitWidth + 40, column.width)
                    height: 28
                    radius: 14
                    color: Theme.paper
                    border.color: Theme.line
                    LineIcon {
                        x: 10
                        anchors.verticalCenter: parent.verticalCenter
                        name: parent.modelData.transcript ? "person" : "bubble"
                        size: 14
                        color: Theme.grey
                    }
                    Text {
                        id: chip
                        x: 30
                        width: parent.width - 40
                        anchors.verticalCenter: parent.verticalCenter
                        text: parent.modelData.quote
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        color: Theme.ink
                        font.pixelSize: Theme.tiny + 1
                    }
                    MouseArea {
                        objectName: "sourceChip"
                        property string label: chip.text
                        anchors.fill: parent
                        cursorShape: Qt.PointingHandCursor
                        onClicked: root.source(parent.modelData.reference)
                    }
                }
            }
        }
        Flow {
            Layout.fillWidth: true
            spacing: 2
            ProjectButton { objectName: "editNote"; kind: "text"; text: root.note.editLabel; enabled: !root.busy; onClicked: root.edit() }
            ProjectButton { objectName: "confirmNote"; kind: "text"; visible: root.note.canConfirm; text: "Confirm"; enabled: !root.busy; onClicked: root.setStatus("active") }
            ProjectButton { objectName: "completeNote"; kind: "text"; visible: root.note.canComplete; text: "Mark complete"; enabled: !root.busy; onClicked: root.setStatus("completed") }
            ProjectButton { objectName: "dismissNote"; kind: "text"; text: "Dismiss"; enabled: !root.busy; onClicked: root.setStatus("dismissed") }
            Text {
                objectName: "lockLine"
                visible: text.length > 0
                height: 32
                verticalAlignment: Text.AlignVCenter
                leftPadding: 8
                text: root.note.lockLine
                color: Theme.grey
                font.pixelSize: Theme.tiny + 1
            }
        }
    }
}
