import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic
import Hollowmere.Workspace
import Hollowmere.App

// The filled button of a form: white on accent, a spinner in place of the
// label while its work runs.
Button {
    id: root
    property bool working: false
    property string trailingIcon

    implicitHeight: 50
    font.pixelSize: Theme.mediumTitle
    font.weight: Font.DemiBold
    enabled: !working

    background: Rectangle {
        radius: Theme.fieldRadius
        color: root.down ? Qt.darker(Theme.accent, 1.15) : root.hovered && root.enabled ? Qt.lighter(Theme.accent, 1.08) : Theme.accent
        opacity: root.enabled || root.working ? 1 : 0.5
    }
    contentItem: Item {
        implicitHeight: 24
        implicitWidth: label.implicitWidth + (arrow.visible ? arrow.width + 10 : 0)
        RowLayout {
            anchors.centerIn: parent
            visible: !root.working
            spacing: 10
            Text {
                id: label
                text: root.text
                font: root.font
                color: "white"
            }
            LineIcon { id: arrow; visible: root.trailingIcon.length > 0; name: root.trailingIcon; color: "white"; implicitWidth: 18; implicitHeight: 18 }
        }
        BusyIndicator {
            objectName: "submitSpinner"
            anchors.centerIn: parent
            visible: root.working
            running: visible
            width: 26
            height: 26
            palette.dark: "white"
        }
    }
}
