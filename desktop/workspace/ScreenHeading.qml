import QtQuick
import QtQuick.Layouts
import Hollowmere.Workspace

// The title and subtitle of the projects and library views.
Rectangle {
    id: root
    required property WorkspaceScreenState screen

    implicitHeight: 82
    color: Theme.paper

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: screen.wide ? 28 : 16
        anchors.rightMargin: screen.wide ? 24 : 12
        anchors.bottomMargin: 1
        spacing: 14

        ColumnLayout {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            spacing: 4
            RowLayout {
                Layout.fillWidth: true
                spacing: 9
                Text {
                    objectName: "headingTitle"
                    // Its own width, shrinking with an ellipsis when the row is short.
                    Layout.minimumWidth: 0
                    text: screen.title
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    color: Theme.ink
                    font.pixelSize: Theme.largeTitle
                    font.bold: true
                }
                LockGlyph { Layout.alignment: Qt.AlignVCenter }
                Item { Layout.fillWidth: true }
            }
            Text {
                objectName: "headingSubtitle"
                Layout.fillWidth: true
                text: screen.subtitle
                elide: Text.ElideRight
                maximumLineCount: 1
                color: Theme.grey
                font.pixelSize: Theme.mediumBody - 1
            }
        }

        PersonAvatar {
            objectName: "headingAvatar"
            visible: screen.wide && screen.hasPartner
            name: screen.partnerName
            size: 27
            partnerColour: true
        }
        Rectangle {
            visible: screen.wide && screen.hasPartner
            Layout.preferredWidth: 1
            Layout.preferredHeight: 28
            color: Theme.line
        }
        IconButton {
            objectName: "refreshLibrary"
            visible: screen.libraryView
            iconName: "refresh"
            tip: "Refresh"
            implicitWidth: 36
            implicitHeight: 36
            onClicked: screen.refreshLibrary()
        }
    }

    Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: Theme.line }
}
