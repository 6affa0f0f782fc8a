import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic
import Hollowmere.Workspace
import Hollowmere.App

// One input of a form: its label above, a leading icon and the hint inside,
// and the message of its rule below when the value was refused.
ColumnLayout {
    id: root
    property alias label: caption.text
    property alias text: input.text
    property alias hint: input.placeholderText
    property alias echoMode: input.echoMode
    property alias inputMethodHints: input.inputMethodHints
    property alias inputName: input.objectName
    property alias input: input
    property string icon
    property string error
    // Room at the right end for a button inside the field.
    property alias trailing: trailingSlot.data

    signal edited(string text)
    signal accepted()

    spacing: 7

    Text {
        id: caption
        font.pixelSize: Theme.smallBody + 1
        font.weight: Font.DemiBold
        color: Theme.ink
    }
    TextField {
        id: input
        Layout.fillWidth: true
        implicitHeight: 48
        leftPadding: 44
        rightPadding: trailingSlot.children.length > 0 ? 46 : 14
        font.pixelSize: Theme.largeBody
        color: Theme.ink
        placeholderTextColor: Theme.grey
        selectByMouse: true
        selectionColor: Theme.mint
        selectedTextColor: Theme.ink
        onTextEdited: root.edited(text)
        onAccepted: root.accepted()
        background: Rectangle {
            radius: Theme.fieldRadius
            color: Theme.paper
            border.width: input.activeFocus ? 1.5 : 1
            border.color: input.activeFocus ? Theme.accent : root.error.length > 0 ? Theme.alertText : Theme.line
        }
        LineIcon {
            x: 14
            anchors.verticalCenter: parent.verticalCenter
            width: 18
            height: 18
            name: root.icon
            color: input.activeFocus ? Theme.accent : Theme.grey
        }
        Item {
            id: trailingSlot
            anchors.right: parent.right
            anchors.rightMargin: 6
            anchors.verticalCenter: parent.verticalCenter
            width: 36
            height: 36
        }
    }
    Text {
        objectName: root.inputName + "Error"
        Layout.fillWidth: true
        visible: root.error.length > 0
        text: root.error
        wrapMode: Text.Wrap
        font.pixelSize: Theme.smallBody
        color: Theme.alertText
    }
}
