import QtQuick
import QtQuick.Controls.Basic
import Hollowmere.Workspace
import Hollowmere.App

// The one window. Which screen it shows follows the session alone, so signing
// in, signing out and a refused stored session need no navigation.
ApplicationWindow {
    id: window
    required property HollowmereAppState app

    title: "Hollowmere"
    width: 1200
    height: 800
    minimumWidth: 360
    minimumHeight: 420
    color: Theme.paper
    font.pixelSize: Theme.mediumBody

    // Controls without their own styling take the product's colours.
    palette.window: Theme.surface
    palette.windowText: Theme.ink
    palette.base: Theme.paper
    palette.text: Theme.ink
    palette.button: Theme.surface
    palette.buttonText: Theme.ink
    palette.highlight: Theme.accent
    palette.highlightedText: "white"
    palette.placeholderText: Theme.grey
    palette.mid: Theme.line
    palette.dark: Theme.accent
    palette.toolTipBase: Theme.ink
    palette.toolTipText: "white"

    Component.onCompleted: app.start()
    onClosing: app.end()

    Loader {
        id: screen
        objectName: "screenLoader"
        anchors.fill: parent
        sourceComponent: window.app.screen === "starting" ? starting : window.app.screen === "signedOut" ? signedOut : signedIn
    }

    Component {
        id: starting
        Item {
            BusyIndicator {
                objectName: "startupSpinner"
                anchors.centerIn: parent
                running: true
            }
        }
    }
    Component {
        id: signedOut
        LoginScreen {
            objectName: "loginScreen"
            chat: window.app.chat
        }
    }
    Component {
        id: signedIn
        WorkspaceScreen {
            objectName: "workspaceScreen"
            chat: window.app.chat
            calls: window.app.calls
        }
    }
}
