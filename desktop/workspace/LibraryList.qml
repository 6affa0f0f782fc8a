import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic
import Hollowmere.Workspace

// Shared files, call history or pinned messages, as the last library
// request left them.
Item {
    id: root
    required property WorkspaceScreenState screen

    Component {
        id: viewerComponent
        ImageViewerDialog { objectName: "imageViewer"; onClosed: destroy() }
    }

    Text {
        objectName: "libraryError"
        visible: screen.libraryStatus === "failed"
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 520)
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: screen.libraryError
        color: Theme.ink
        font.pixelSize: Theme.mediumBody
    }

    BusyIndicator {
        objectName: "libraryProgress"
        visible: screen.libraryStatus === "loading"
        running: visible
        anchors.centerIn: parent
    }

    ColumnLayout {
        objectName: "libraryEmpty"
        visible: screen.libraryStatus === "empty"
        anchors.centerIn: parent
        spacing: 14
        LineIcon {
            Layout.alignment: Qt.AlignHCenter
            name: screen.emptyIcon
            size: 52
            weight: 1.3
            color: Theme.accent
            opacity: 0.75
        }
        Text {
            objectName: "libraryEmptyText"
            Layout.alignment: Qt.AlignHCenter
            text: screen.emptyText
            color: Theme.grey
            font.pixelSize: Theme.mediumBody
        }
    }

    ListView {
        objectName: "libraryList"
        anchors.fill: parent
        anchors.topMargin: 8
        visible: screen.libraryStatus === "rows"
        model: screen.libraryRows
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}
        delegate: MessageTile {
            required property var record
            objectName: "libraryTile-" + record.id
            width: ListView.view.width - (screen.wide ? 32 : 8)
            x: screen.wide ? 16 : 4
            height: implicitHeight
            message: record
            chat: screen.chat
            showChannel: true
            openCallEnabled: true
            onOpenCall: screen.transcript(record)
            onOpenImage: (fileId, fileName) => viewerComponent.createObject(root, { chat: screen.chat, fileId: fileId, fileName: fileName }).open()
            onNotice: (text) => screen.showNotice(text)
        }
    }
}
