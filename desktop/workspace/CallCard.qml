import QtQuick
import QtQuick.Layouts
import Hollowmere.Workspace

// The card of a call message: title, detail line, and a chevron when it
// opens the call's replay or transcript.
Rectangle {
    id: root
    property string title
    property string detail
    property bool opens: true
    signal tapped()

    objectName: "callCard"
    implicitHeight: 64
    radius: 12
    color: Theme.callFill
    border.color: Theme.line
    RowLayout {
        anchors.fill: parent
        anchors.margins: 10
        spacing: 12
        Rectangle {
            Layout.preferredWidth: 40; Layout.preferredHeight: 40; radius: 10
            color: Theme.mint
            Text { anchors.centerIn: parent; text: "\u260e"; color: Theme.accent; font.pixelSize: 20 }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Text { Layout.fillWidth: true; text: root.title; font.bold: true; color: Theme.ink; font.pixelSize: Theme.mediumBody; elide: Text.ElideRight }
            Text { Layout.fillWidth: true; text: "\u2261 " + root.detail; color: Theme.grey; font.pixelSize: Theme.smallBody; elide: Text.ElideRight }
        }
        Text { objectName: "callChevron"; visible: root.opens; text: "\u203a"; color: Theme.grey; font.pixelSize: 22 }
    }
    HoverHandler { enabled: root.opens; cursorShape: Qt.PointingHandCursor }
    TapHandler { enabled: root.opens; onTapped: root.tapped() }
}
