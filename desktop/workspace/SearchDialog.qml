import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Hollowmere.Workspace

// Searches messages, file names and words from calls while the user types.
Popup {
    id: root
    property alias chat: search.chat
    readonly property SearchDialogState searchState: search
    signal transcript(var record)
    signal notice(string text)

    objectName: "searchDialog"
    parent: T.Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(700, parent ? parent.width - 32 : 700)
    height: parent ? parent.height * 0.75 : 600
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    padding: 0
    T.Overlay.modal: Rectangle { color: Qt.rgba(0.09, 0.18, 0.15, 0.45) }
    background: Rectangle { color: "white"; radius: Theme.dialogRadius }
    onOpened: field.forceActiveFocus()
    onClosed: search.close()

    SearchDialogState { id: search }

    Component {
        id: viewerComponent
        ImageViewerDialog { objectName: "imageViewer"; onClosed: destroy() }
    }

    // While the picture viewer, a row’s menu or its dialogs stand over the
    // search, nothing here reacts.
    Item {
        anchors.fill: parent
        clip: true
        containmentMask: shield
        ModalShield { id: shield; anchors.fill: parent }

        ColumnLayout {
            anchors.fill: parent
            spacing: 0

            RowLayout {
                Layout.fillWidth: true
                Layout.preferredHeight: 64
                Layout.leftMargin: 20
                Layout.rightMargin: 12
                spacing: 10
                LineIcon { name: "search"; size: 20; color: Theme.grey }
                TextField {
                    id: field
                    objectName: "searchField"
                    Layout.fillWidth: true
                    placeholderText: "Messages, filenames, or words from a call…"
                    placeholderTextColor: Theme.grey
                    color: Theme.ink
                    selectByMouse: true
                    font.pixelSize: Theme.largeBody
                    background: null
                    onTextChanged: search.edit(text)
                }
                IconButton {
                    objectName: "closeSearch"
                    iconName: "close"
                    tip: "Close search"
                    implicitWidth: 36
                    implicitHeight: 36
                    onClicked: root.close()
                }
            }
            Rectangle { Layout.fillWidth: true; Layout.preferredHeight: 1; color: Theme.line }

            Item {
                Layout.fillWidth: true
                Layout.fillHeight: true

                Text {
                    objectName: "searchMessage"
                    visible: text.length > 0
                    anchors.centerIn: parent
                    width: Math.min(parent.width - 48, 520)
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: search.message
                    color: search.status === "failed" ? Theme.ink : Theme.grey
                    font.pixelSize: Theme.mediumBody
                }
                BusyIndicator {
                    objectName: "searchProgress"
                    visible: search.status === "loading"
                    running: visible
                    anchors.centerIn: parent
                }
                ListView {
                    objectName: "searchResults"
                    anchors.fill: parent
                    anchors.topMargin: 6
                    anchors.bottomMargin: 6
                    visible: search.status === "rows"
                    model: search.results
                    clip: true
                    boundsBehavior: Flickable.StopAtBounds
                    ScrollBar.vertical: ScrollBar {}
                    delegate: MessageTile {
                        required property var record
                        objectName: "searchTile-" + record.id
                        width: ListView.view.width - 12
                        x: 6
                        height: implicitHeight
                        message: record
                        chat: search.chat
                        showChannel: true
                        openCallEnabled: true
                        onOpenCall: root.transcript(record)
                        onNotice: (text) => root.notice(text)
                        onOpenImage: (fileId, fileName) => viewerComponent.createObject(root.parent, { chat: search.chat, fileId: fileId, fileName: fileName }).open()
                    }
                }
            }
        }
    }
}
