import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Hollowmere.Workspace
import Hollowmere.Calls

// A call's transcript: its progress line, the timed segments, and Copy,
// Save and, after a failure, Retry.
Popup {
    id: root
    property alias chat: transcript.chat
    property alias callId: transcript.callId
    property alias citedMs: transcript.citedMs
    readonly property TranscriptDialogState transcriptState: transcript
    signal notice(string text)

    objectName: "transcriptDialog"
    parent: T.Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(640, parent ? parent.width - 32 : 640)
    height: parent ? parent.height * 0.85 : 600
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    padding: 20
    T.Overlay.modal: Rectangle { color: Qt.rgba(0.09, 0.18, 0.15, 0.45) }
    background: Rectangle { color: "white"; radius: Theme.dialogRadius }
    onClosed: transcript.close()

    TranscriptDialogState {
        id: transcript
        onNotice: (text) => root.notice(text)
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 12

        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            Rectangle {
                width: 40; height: 40; radius: 10
                color: Theme.mint
                LineIcon { anchors.centerIn: parent; name: "bubbles"; size: 20; color: Theme.accent }
            }
            Column {
                Layout.fillWidth: true
                Text { text: "Call transcript"; color: Theme.ink; font.pixelSize: Theme.largeTitle; font.bold: true }
                Text { text: "Part of your shared conversation"; color: Theme.grey; font.pixelSize: Theme.smallBody + 1 }
            }
            IconButton { objectName: "closeTranscript"; iconName: "close"; tip: "Close"; onClicked: root.close() }
        }
        Rectangle { Layout.fillWidth: true; height: 1; color: Theme.line }

        Text {
            objectName: "transcriptError"
            visible: transcript.errorText.length > 0
            Layout.fillWidth: true
            text: transcript.errorText
            wrapMode: Text.Wrap
            color: Theme.alertText
            font.pixelSize: Theme.smallBody + 1
        }
        BusyIndicator {
            visible: transcript.loading
            Layout.alignment: Qt.AlignHCenter
        }

        RowLayout {
            visible: transcript.hasRecord
            Layout.fillWidth: true
            spacing: 8
            LineIcon { name: "info"; size: 18; color: Theme.accent }
            Text {
                objectName: "transcriptStatus"
                Layout.fillWidth: true
                text: transcript.statusText
                wrapMode: Text.Wrap
                color: Theme.ink
                font.pixelSize: Theme.smallBody + 1
            }
        }

        Item {
            visible: transcript.hasRecord
            Layout.fillWidth: true
            Layout.fillHeight: true
            Text {
                objectName: "noTranscript"
                visible: transcript.segments.length === 0
                anchors.centerIn: parent
                text: transcript.emptyText
                color: Theme.grey
                font.pixelSize: Theme.mediumBody
            }
            ListView {
                id: segmentList
                objectName: "segments"
                anchors.fill: parent
                clip: true
                spacing: 14
                model: transcript.segments
                // Brought into view once, when it first arrives; later
                // refreshes leave the scrolling to the reader.
                property bool citedShown: false
                function showCited() {
                    if (citedShown || transcript.citedIndex < 0 || count <= transcript.citedIndex) return
                    citedShown = true
                    positionViewAtIndex(transcript.citedIndex, ListView.Center)
                }
                onCountChanged: Qt.callLater(showCited)
                delegate: Item {
                    required property var modelData
                    objectName: modelData.cited ? "citedSegment" : ""
                    width: ListView.view.width
                    implicitHeight: row.implicitHeight + (modelData.cited ? 16 : 0)
                    // The passage a project note cites, on a light band.
                    Rectangle {
                        anchors.fill: parent
                        visible: modelData.cited
                        radius: 8
                        color: Theme.mint
                    }
                    RowLayout {
                        id: row
                        anchors.fill: parent
                        anchors.margins: modelData.cited ? 8 : 0
                        spacing: 8
                        Text {
                            Layout.preferredWidth: 55
                            Layout.alignment: Qt.AlignTop
                            text: modelData.stamp
                            color: Theme.grey
                            font.family: Theme.monoFamily
                            font.pixelSize: Theme.smallBody
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            Layout.alignment: Qt.AlignTop
                            spacing: 2
                            Text { text: modelData.name; color: Theme.ink; font.bold: true; font.pixelSize: Theme.mediumBody }
                            TextEdit {
                                Layout.fillWidth: true
                                text: modelData.text
                                readOnly: true
                                selectByMouse: true
                                wrapMode: Text.Wrap
                                color: Theme.ink
                                font.pixelSize: Theme.largeBody
                            }
                        }
                    }
                }
            }
        }
        Item { visible: !transcript.hasRecord; Layout.fillHeight: true }

        Rectangle { visible: transcript.hasRecord; Layout.fillWidth: true; height: 1; color: Theme.line }
        RowLayout {
            visible: transcript.hasRecord
            Layout.fillWidth: true
            spacing: 8
            Item { Layout.fillWidth: true }
            ActionButton {
                objectName: "retryTranscript"
                visible: transcript.canRetry
                kind: "text"
                iconName: "refresh"
                text: "Retry transcription"
                onClicked: transcript.retry()
            }
            ActionButton {
                objectName: "copyTranscript"
                kind: "outlined"
                iconName: "copy"
                text: "Copy"
                enabled: transcript.text.length > 0
                onClicked: transcript.copy()
            }
            ActionButton {
                objectName: "saveTranscript"
                text: transcript.saveLabel
                enabled: transcript.text.length > 0
                onClicked: transcript.save()
            }
        }
    }
}
