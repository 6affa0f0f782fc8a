import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Hollowmere.Workspace

// A picture attachment at full size, over a dimmed backdrop.
Popup {
    id: root
    property alias chat: viewer.chat
    property alias fileId: viewer.fileId
    property alias fileName: viewer.fileName
    readonly property ImageViewerDialogState viewerState: viewer

    parent: T.Overlay.overlay
    x: parent ? parent.width * 0.03 : 0
    y: parent ? parent.height * 0.05 : 0
    width: parent ? parent.width * 0.94 : 800
    height: parent ? parent.height * 0.9 : 600
    modal: true
    // The viewer holds the keyboard, so typing never reaches the composer behind it.
    focus: true
    padding: 0
    // A press on the dimmed backdrop returns to the chat too.
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    T.Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.87) }
    background: Rectangle { color: Theme.viewerBackground; radius: 12 }
    onClosed: viewer.close()

    ImageViewerDialogState {
        id: viewer
        onShareDialogRequested: shareDialog.open()
    }

    // While the viewer's own menu or share dialog stands over it, nothing
    // here reacts: a click beside the menu only dismisses the menu.
    Item {
        anchors.fill: parent
        clip: true
        containmentMask: shield
        ModalShield { id: shield; anchors.fill: parent }

        // A primary click returns to the chat; a secondary click or a long
        // press opens the menu where the pointer is.
        TapHandler {
            acceptedButtons: Qt.LeftButton
            onTapped: root.close()
            onLongPressed: if (viewer.menuAllowed()) menu.popup()
        }
        TapHandler {
            acceptedButtons: Qt.RightButton
            onTapped: if (viewer.menuAllowed()) menu.popup()
        }

        ColumnLayout {
            anchors.fill: parent
            anchors.margins: 16
            spacing: 10

            RowLayout {
                Layout.fillWidth: true
                Text { Layout.fillWidth: true; text: viewer.fileName; color: "white"; elide: Text.ElideRight; font.pixelSize: Theme.mediumTitle }
                IconButton {
                    objectName: "closeImage"
                    text: "\u2715"
                    glyphColor: "white"
                    tip: Texts.closeImage
                    onClicked: root.close()
                }
            }

            Item {
                Layout.fillWidth: true
                Layout.fillHeight: true
                clip: true

                BusyIndicator { anchors.centerIn: parent; running: viewer.loading; visible: running; palette.dark: "white" }
                Text {
                    anchors.centerIn: parent
                    visible: viewer.failure.length > 0
                    text: viewer.failure
                    color: "white"
                    font.pixelSize: Theme.mediumBody
                }
                Flickable {
                    id: pan
                    objectName: "imagePan"
                    anchors.fill: parent
                    visible: viewer.imageSource.length > 0
                    contentWidth: Math.max(width, picture.paintedWidth * picture.scale)
                    contentHeight: Math.max(height, picture.paintedHeight * picture.scale)
                    boundsBehavior: Flickable.StopAtBounds
                    Image {
                        id: picture
                        objectName: "viewerImage"
                        width: pan.width
                        height: pan.height
                        anchors.centerIn: parent
                        fillMode: Image.PreserveAspectFit
                        source: viewer.imageSource
                        asynchronous: true
                        smooth: true
                        transformOrigin: Item.Center
                    }
                    // Over the picture too, a click closes; one that ends a pan or a pinch
                    // was dragged past the threshold and is no tap.
                    TapHandler {
                        objectName: "pictureTap"
                        acceptedButtons: Qt.LeftButton
                        onTapped: root.close()
                        onLongPressed: if (viewer.menuAllowed()) menu.popup()
                    }
                    PinchHandler { target: picture; minimumScale: 1; maximumScale: 8; minimumRotation: 0; maximumRotation: 0 }
                    WheelHandler { target: picture; property: "scale"; acceptedModifiers: Qt.NoModifier }
                }
            }

            Text {
                objectName: "statusLine"
                Layout.alignment: Qt.AlignHCenter
                text: viewer.statusLine
                color: "#C8D6CE"
                font.pixelSize: Theme.smallBody
            }
        }
    }

    // Modal without a dimmer: a click beside it only dismisses it. The chosen
    // action starts once the menu is gone, so the Save dialog never opens
    // with the menu still drawn behind it.
    Menu {
        id: menu
        objectName: "viewerMenu"
        modal: true
        dim: false
        background: Rectangle { implicitWidth: 200; color: "white"; border.color: Theme.line; radius: 10 }
        onClosed: viewer.menuClosed()
        MenuItem { text: Texts.copyImage; onTriggered: viewer.pick("copy") }
        MenuItem { text: Texts.shareImage; onTriggered: viewer.pick("share") }
        MenuItem { text: Texts.saveImageEntry; onTriggered: viewer.pick("save") }
    }

    Dialog {
        id: shareDialog
        objectName: "shareDialog"
        title: Texts.shareInHollowmere
        modal: true
        anchors.centerIn: parent
        width: 320
        background: Rectangle { color: "white"; radius: Theme.dialogRadius }
        closePolicy: Popup.CloseOnEscape
        onRejected: viewer.shareChosen("")
        ColumnLayout {
            width: parent.width
            Repeater {
                model: viewer.shareOptions
                delegate: ItemDelegate {
                    Layout.fillWidth: true
                    text: modelData.text
                    onClicked: { shareDialog.close(); viewer.shareChosen(modelData.value) }
                }
            }
            ItemDelegate { Layout.fillWidth: true; text: Texts.cancel; onClicked: shareDialog.reject() }
        }
    }
}
