import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic
import Hollowmere.Workspace
import Hollowmere.Projects

// The conversation behind a note as it stands now, with a warning when it
// changed since, and the way to its channel or its recorded call.
WorkspaceDialog {
    id: root
    property alias chat: src.chat
    property alias reference: src.reference
    signal openChannel(string channelId)

    objectName: "projectSourceDialog"
    title: "Conversation behind this update"
    preferredWidth: 640
    height: Math.min(implicitHeight, parent ? parent.height - 32 : implicitHeight)

    ProjectSourceDialogState { id: src }
    Component.onCompleted: src.start()

    component Small: Text {
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        font.pixelSize: Theme.smallBody + 1
    }

    // While a dialog of the message shown stands over this one, nothing
    // here reacts.
    Item {
        anchors.fill: parent
        implicitWidth: sourceScroll.implicitWidth
        implicitHeight: sourceScroll.implicitHeight
        clip: true
        containmentMask: shield
        ModalShield { id: shield; anchors.fill: parent }

        ScrollView {
            id: sourceScroll
            anchors.fill: parent
            contentWidth: availableWidth
            ColumnLayout {
                width: parent.width
                spacing: 8
                BusyIndicator { visible: src.phase === "loading"; Layout.alignment: Qt.AlignHCenter }
                Small { objectName: "sourceFailure"; visible: src.phase === "failed"; text: src.failure; color: Theme.alertText }
                ColumnLayout {
                    visible: src.phase === "ready"
                    Layout.fillWidth: true
                    spacing: 8
                    Small { objectName: "sourceMeta"; text: src.metaLine; color: Theme.grey; font.pixelSize: Theme.smallBody }
                    Small { objectName: "sourceCallAt"; visible: src.transcript; text: src.callAt; color: Theme.ink; font.bold: true }
                    TextEdit { objectName: "sourceText"; visible: src.hasPlainText; Layout.fillWidth: true; text: src.plainText; readOnly: true; selectByMouse: true; wrapMode: Text.Wrap; color: Theme.ink; font.pixelSize: Theme.mediumBody }
                    Small { objectName: "sourceChanged"; visible: src.sourceChanged; text: "This source has changed since the update was made."; color: Theme.alertText }
                    TextEdit { objectName: "originalQuote"; visible: src.sourceChanged; Layout.fillWidth: true; text: src.originalQuote; readOnly: true; selectByMouse: true; wrapMode: Text.Wrap; color: Theme.grey; font.pixelSize: Theme.smallBody + 1 }
                    Loader {
                        Layout.fillWidth: true
                        active: src.hasMessage
                        sourceComponent: MessageTile { objectName: "sourceMessage"; message: src.message; chat: src.chat; showChannel: false }
                    }
                    ProjectButton {
                        objectName: "openRecordedCall"
                        visible: src.transcript
                        kind: "outlined"
                        glyph: "▶"
                        text: "Open recorded call"
                        onClicked: { root.close(); src.openRecordedCall() }
                    }
                    ProjectButton {
                        objectName: "openSourceChannel"
                        kind: "text"
                        text: src.channelButton
                        onClicked: { root.close(); root.openChannel(src.channelId) }
                    }
                }
            }
        }
    }

    footer: Item {
        implicitHeight: 74
        ActionButton {
            objectName: "closeSource"
            anchors.right: parent.right
            anchors.rightMargin: 24
            anchors.verticalCenter: parent.verticalCenter
            kind: "outlined"
            text: "Close"
            onClicked: root.close()
        }
    }
}
