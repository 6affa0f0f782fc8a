import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic
import QtQuick.Window
import QtQuick.Templates as T
import Hollowmere.Workspace
import Hollowmere.Projects
import Hollowmere.Calls

// The signed-in screen: top bar, navigation, banners, the heading of the
// current view and its body. The channels board lives as long as the screen;
// the other views are made when shown.
Item {
    id: root
    property QtObject chat
    property QtObject calls
    readonly property WorkspaceScreenState screenState: workspace
    // The open call window, if any: the banner reopens it only when it is gone.
    property Popup videoDialog: null

    // No button, wheel or hover reaches the screen while a modal dialog is open.
    clip: true
    containmentMask: shield
    ModalShield { id: shield; anchors.fill: parent }

    WorkspaceScreenState {
        id: workspace
        chat: root.chat
        calls: root.calls
        board: board.boardState
        screen: root
        availableWidth: root.width
        availableHeight: root.height
        keyboardInset: Qt.inputMethod.visible ? Qt.inputMethod.keyboardRectangle.height : 0
        windowWidth: root.Window.width
        onClearFocus: root.forceActiveFocus()
        onSearchRequested: searchComponent.createObject(root).open()
        onCreateChannelRequested: createComponent.createObject(root).open()
        onInvitationRequested: invitationComponent.createObject(root, { server: workspace.invitationServer, code: workspace.invitationCode }).open()
        onSettingsRequested: settingsComponent.createObject(root).open()
        onCameraCallsRequested: cameraCallsComponent.createObject(root).open()
        onReplayRequested: (callId, startMs) => replayComponent.createObject(root, { callId: callId, startMs: startMs }).open()
        onTranscriptRequested: (callId, citedMs) => transcriptComponent.createObject(root, { callId: callId, citedMs: citedMs }).open()
        onVideoCallRequested: if (!root.videoDialog) { root.videoDialog = videoComponent.createObject(root); root.videoDialog.open() }
    }

    // Bubbles on the desktop while the window is in the background; a click
    // comes back to the conversation, or to the call banner.
    DesktopAlerts {
        id: alerts
        chat: root.chat
        calls: root.calls
        window: root.Window.window
        onOpenConversation: (channelId) => workspace.selectNow(channelId)
    }

    // Each dialog is made for one opening; its fields go 300 ms after it
    // closes, when its closing is over.
    Component {
        id: searchComponent
        SearchDialog { chat: root.chat; onTranscript: (record) => workspace.transcript(record); onNotice: (text) => workspace.showNotice(text); onClosed: destroy(300) }
    }
    Component {
        id: createComponent
        CreateChannelDialog { onCreate: (name, purpose) => workspace.createChannel(name, purpose); onClosed: destroy(300) }
    }
    Component {
        id: invitationComponent
        InvitationDialog { onCopy: workspace.copyInvitation(); onClosed: destroy(300) }
    }
    Component {
        id: cameraCallsComponent
        CameraCallsDialog { screen: workspace; onChosen: (choice) => workspace.cameraCallsChosen(choice); onClosed: destroy(300) }
    }
    Component {
        id: replayComponent
        CallReplayDialog { chat: root.chat; onTranscript: (callId) => workspace.transcriptRequested(callId, -1); onClosed: destroy(300) }
    }
    Component {
        id: transcriptComponent
        TranscriptDialog { chat: root.chat; onNotice: (text) => workspace.showNotice(text); onClosed: destroy(300) }
    }
    Component {
        id: videoComponent
        VideoCallDialog { chat: root.chat; calls: root.calls; onClosed: { root.videoDialog = null; destroy(300) } }
    }
    Component {
        id: settingsComponent
        SettingsDialog { screen: workspace; onSignOut: workspace.signOutNow(); onClosed: destroy(300) }
    }

    Rectangle { anchors.fill: parent; color: Theme.paper }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        TopBar { objectName: "topBar"; screen: workspace; Layout.fillWidth: true; Layout.preferredHeight: implicitHeight }
        NavigationRow { objectName: "navigation"; screen: workspace; Layout.fillWidth: true; Layout.preferredHeight: implicitHeight }

        Rectangle {
            objectName: "errorBanner"
            visible: workspace.errorText.length > 0
            Layout.fillWidth: true
            implicitHeight: Math.max(44, errorLine.implicitHeight + 20)
            color: Theme.bannerErrorFill
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 20
                anchors.rightMargin: 10
                spacing: 10
                LineIcon { name: "info"; size: 18; color: Theme.bannerErrorText }
                Text {
                    id: errorLine
                    objectName: "errorText"
                    Layout.fillWidth: true
                    text: workspace.errorText
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                    color: Theme.bannerErrorText
                    font.pixelSize: Theme.mediumBody - 1
                }
                IconButton {
                    objectName: "dismissError"
                    iconName: "close"
                    iconSize: 16
                    glyphColor: Theme.bannerErrorText
                    tip: "Dismiss"
                    onClicked: workspace.dismissError()
                }
            }
        }

        Rectangle {
            objectName: "connectionBanner"
            visible: !workspace.connected
            Layout.fillWidth: true
            implicitHeight: connecting.implicitHeight + 18
            color: Theme.connectingFill
            Text {
                id: connecting
                anchors.centerIn: parent
                width: parent.width - 32
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: "Connecting to your workspace… Your current draft stays here."
                color: Theme.connectingText
                font.pixelSize: Theme.smallBody + 1
            }
        }

        ScreenHeading { objectName: "heading"; visible: workspace.showHeading; screen: workspace; Layout.fillWidth: true; Layout.preferredHeight: implicitHeight }

        // Shown while a call or a solo preview exists; a tall banner scrolls.
        Flickable {
            id: callBannerArea
            objectName: "callBanner"
            visible: workspace.callBannerShown
            Layout.fillWidth: true
            Layout.topMargin: 12
            Layout.leftMargin: workspace.wide ? 24 : 12
            Layout.rightMargin: workspace.wide ? 24 : 12
            Layout.preferredHeight: Math.min(contentHeight, workspace.short ? 54 : root.height / 4)
            contentHeight: callBanner.item ? callBanner.item.implicitHeight : 0
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            // Made while shown: most of the time there is no call.
            Loader {
                id: callBanner
                active: workspace.callBannerShown
                width: callBannerArea.width
                sourceComponent: CallBanner { screen: workspace }
            }
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            ChannelsBoard {
                id: board
                objectName: "board"
                anchors.fill: parent
                anchors.topMargin: 12
                chat: root.chat
                visible: workspace.view === "conversation"
                shown: visible
                compact: workspace.short
                onCreateChannel: workspace.newChannel()
                onTranscript: (record) => workspace.transcript(record)
                onNotice: (text) => workspace.showNotice(text)
            }
            // Made fresh each time the projects tab is shown.
            Loader {
                anchors.fill: parent
                active: workspace.view === "projects"
                sourceComponent: ProjectsView { objectName: "projectsView"; chat: root.chat; onOpenChannel: (channelId) => workspace.selectNow(channelId) }
            }
            Loader {
                anchors.fill: parent
                active: workspace.libraryView
                sourceComponent: LibraryList { objectName: "libraryView"; screen: workspace }
            }
        }
    }

    // Above the dialogs too: "Invitation copied." shows while its dialog is open.
    Popup {
        objectName: "transientBar"
        parent: T.Overlay.overlay
        visible: workspace.notice.length > 0
        modal: false
        focus: false
        closePolicy: Popup.NoAutoClose
        z: 100
        x: parent ? (parent.width - width) / 2 : 0
        y: parent ? parent.height - height - 20 : 0
        width: Math.min(noticeText.implicitWidth + 40, parent ? parent.width - 32 : 400)
        padding: 12
        leftPadding: 20
        rightPadding: 20
        background: Rectangle { radius: 10; color: Theme.ink }
        contentItem: Text {
            id: noticeText
            text: workspace.notice
            wrapMode: Text.Wrap
            color: "white"
            font.pixelSize: Theme.mediumBody
        }
    }
}
