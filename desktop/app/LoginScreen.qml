import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic
import Hollowmere.Workspace
import Hollowmere.App

// Signing in to your own server, or creating an account there. Success needs
// nothing from here: the session changes and the root view shows the workspace.
Item {
    id: root
    property QtObject chat
    readonly property LoginScreenState loginState: login

    LoginScreenState {
        id: login
        chat: root.chat
        width: root.width
        height: root.height
    }

    Rectangle {
        id: side
        objectName: "sidePanel"
        visible: login.wide
        anchors { left: parent.left; top: parent.top; bottom: parent.bottom }
        width: login.wide ? root.width / 2 : 0
        color: Theme.night
        clip: true

        ColumnLayout {
            anchors.fill: parent
            anchors.margins: 48
            spacing: 0

            Brand { light: true; size: 42 }

            Item { Layout.fillHeight: true; Layout.minimumHeight: 20 }

            Rectangle {
                Layout.preferredHeight: 30
                Layout.preferredWidth: pill.implicitWidth + 28
                radius: 15
                color: Qt.rgba(Theme.mint.r, Theme.mint.g, Theme.mint.b, 0.12)
                border.color: Qt.rgba(Theme.mint.r, Theme.mint.g, Theme.mint.b, 0.3)
                RowLayout {
                    id: pill
                    anchors.centerIn: parent
                    spacing: 8
                    LineIcon { implicitWidth: 13; implicitHeight: 13; name: "lock"; color: Theme.mint }
                    Text {
                        text: "JUST THE TWO OF YOU"
                        font.pixelSize: 11
                        font.weight: Font.Bold
                        font.letterSpacing: 1.4
                        color: Theme.mint
                    }
                }
            }
            // The lines break where written; a narrow panel shrinks them instead.
            Text {
                Layout.topMargin: 22
                Layout.fillWidth: true
                text: "A shared space.\nA better way\nto work together."
                font.pixelSize: 45
                font.bold: true
                font.letterSpacing: -1.4
                lineHeight: 1.12
                fontSizeMode: Text.HorizontalFit
                minimumPixelSize: 26
                Layout.preferredHeight: contentHeight
                color: "white"
            }
            Text {
                Layout.topMargin: 18
                Layout.fillWidth: true
                text: "The conversations, ideas, and decisions\nthat move your business forward. All here."
                font.pixelSize: Theme.largeBody
                lineHeight: 1.55
                color: Qt.rgba(1, 1, 1, 0.72)
                wrapMode: Text.Wrap
            }
            ColumnLayout {
                Layout.topMargin: 26
                Layout.fillWidth: true
                spacing: 14
                FeatureLine { Layout.fillWidth: true; icon: "bubble"; text: "Keep the conversation going" }
                FeatureLine { Layout.fillWidth: true; icon: "phone"; text: "Talk it through. Keep the transcript." }
                FeatureLine { Layout.fillWidth: true; icon: "folder"; text: "Your files, right where you need them" }
            }

            Item { Layout.fillHeight: true; Layout.minimumHeight: 20 }

            Text {
                text: "YOUR SERVER. YOUR CONVERSATIONS."
                font.pixelSize: 11
                font.weight: Font.DemiBold
                font.letterSpacing: 2
                color: Qt.rgba(1, 1, 1, 0.5)
            }
        }
    }

    Flickable {
        id: scroller
        objectName: "formScroller"
        anchors { left: side.right; right: parent.right; top: parent.top; bottom: parent.bottom }
        contentWidth: width
        contentHeight: Math.max(height, form.implicitHeight + 2 * login.margin)
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

        ColumnLayout {
            id: form
            objectName: "loginForm"
            width: login.formWidth
            x: (scroller.width - width) / 2
            y: Math.max(login.margin, (scroller.contentHeight - implicitHeight) / 2)
            spacing: 0

            Brand {
                visible: !login.wide
                Layout.bottomMargin: 48
                size: 36
            }

            Text {
                objectName: "heading"
                Layout.fillWidth: true
                text: login.heading
                font.pixelSize: Theme.mediumHeadline
                font.bold: true
                font.letterSpacing: -0.8
                color: Theme.ink
                wrapMode: Text.Wrap
            }
            Text {
                Layout.topMargin: 8
                Layout.fillWidth: true
                text: login.subheading
                font.pixelSize: Theme.largeBody
                lineHeight: 1.3
                color: Theme.grey
                wrapMode: Text.Wrap
            }

            LabeledField {
                Layout.topMargin: 28
                Layout.fillWidth: true
                inputName: "serverField"
                label: "Server address"
                hint: "https://chat.example.com"
                icon: "server"
                inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
                text: login.server
                error: login.serverError
                onEdited: (text) => login.server = text
            }
            LabeledField {
                visible: login.createMode
                Layout.topMargin: 16
                Layout.fillWidth: true
                inputName: "nameField"
                label: "Your name"
                hint: "How your partner knows you"
                icon: "person"
                text: login.name
                error: login.nameError
                onEdited: (text) => login.name = text
            }
            LabeledField {
                Layout.topMargin: 16
                Layout.fillWidth: true
                inputName: "emailField"
                label: "Email address"
                hint: "you@example.com"
                icon: "at"
                inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
                text: login.email
                error: login.emailError
                onEdited: (text) => login.email = text
            }
            LabeledField {
                id: passwordField
                Layout.topMargin: 16
                Layout.fillWidth: true
                inputName: "passwordField"
                label: "Password"
                hint: "At least 12 characters"
                icon: "lock"
                echoMode: login.passwordHidden ? TextInput.Password : TextInput.Normal
                input.passwordCharacter: "\u2022"
                inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase | Qt.ImhHiddenText
                text: login.password
                error: login.passwordError
                onEdited: (text) => login.password = text
                onAccepted: login.submit()
                trailing: IconButton {
                    objectName: "passwordToggle"
                    anchors.fill: parent
                    tip: login.passwordTip
                    focusPolicy: Qt.NoFocus
                    onClicked: login.togglePassword()
                    LineIcon {
                        anchors.centerIn: parent
                        width: 18
                        height: 18
                        name: login.passwordHidden ? "eye" : "eye-off"
                        color: Theme.grey
                    }
                }
            }
            LabeledField {
                visible: login.createMode
                Layout.topMargin: 16
                Layout.fillWidth: true
                inputName: "codeField"
                label: "Setup or invitation code"
                hint: "Paste the code here"
                icon: "key"
                inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
                text: login.code
                error: login.codeError
                onEdited: (text) => login.code = text
            }

            Rectangle {
                objectName: "errorBox"
                visible: login.hasError
                Layout.topMargin: 20
                Layout.fillWidth: true
                Layout.preferredHeight: errorColumn.implicitHeight + 24
                radius: Theme.fieldRadius
                color: Theme.alertFill
                ColumnLayout {
                    id: errorColumn
                    anchors { left: parent.left; right: parent.right; verticalCenter: parent.verticalCenter; margins: 14 }
                    spacing: 0
                    Text {
                        objectName: "errorText"
                        Layout.fillWidth: true
                        text: login.error
                        wrapMode: Text.Wrap
                        font.pixelSize: Theme.mediumBody
                        lineHeight: 1.3
                        color: Theme.alertText
                    }
                    // The certificate the server showed, to be compared with the server's own.
                    Text {
                        visible: login.hasCertificate
                        Layout.topMargin: 12
                        text: "SHA-256 fingerprint"
                        font.pixelSize: Theme.smallBody
                        font.weight: Font.DemiBold
                        color: Theme.ink
                    }
                    TextEdit {
                        objectName: "certificateFingerprint"
                        visible: login.hasCertificate
                        Layout.topMargin: 4
                        Layout.fillWidth: true
                        text: login.fingerprintLines
                        readOnly: true
                        selectByMouse: true
                        font.family: "monospace"
                        font.pixelSize: Theme.smallBody
                        color: Theme.ink
                    }
                }
            }
            ActionButton {
                objectName: "trustButton"
                visible: login.hasCertificate
                Layout.topMargin: 12
                Layout.fillWidth: true
                kind: "outlined"
                iconName: "shield"
                text: login.trustText
                enabled: !login.busy
                onClicked: login.trustCertificate()
            }

            PrimaryButton {
                objectName: "submitButton"
                Layout.topMargin: 24
                Layout.fillWidth: true
                text: login.submitText
                trailingIcon: "arrow"
                working: login.busy
                onClicked: login.submit()
            }
            Button {
                id: modeButton
                objectName: "modeButton"
                Layout.topMargin: 10
                Layout.alignment: Qt.AlignHCenter
                text: login.modeText
                enabled: !login.busy
                flat: true
                font.pixelSize: Theme.mediumBody
                font.weight: Font.DemiBold
                onClicked: login.switchMode()
                contentItem: Text {
                    text: modeButton.text
                    font: modeButton.font
                    color: Theme.accent
                    opacity: modeButton.enabled ? 1 : 0.45
                    horizontalAlignment: Text.AlignHCenter
                }
                background: Rectangle {
                    radius: 8
                    color: modeButton.down ? Theme.line : modeButton.hovered ? Qt.rgba(Theme.mint.r, Theme.mint.g, Theme.mint.b, 0.35) : "transparent"
                }
            }

            Rectangle {
                Layout.topMargin: 22
                Layout.fillWidth: true
                Layout.preferredHeight: 1
                color: Theme.line
            }
            RowLayout {
                Layout.topMargin: 18
                Layout.fillWidth: true
                spacing: 10
                LineIcon {
                    Layout.alignment: Qt.AlignTop
                    implicitWidth: 18
                    implicitHeight: 18
                    name: "shield"
                    color: Theme.accent
                }
                Text {
                    Layout.fillWidth: true
                    text: "Connect both apps to the same server. For a new workspace, find the setup code in your server’s startup log."
                    wrapMode: Text.Wrap
                    font.pixelSize: Theme.smallBody
                    lineHeight: 1.5
                    color: Theme.grey
                }
            }
            Text {
                objectName: "storageNotice"
                visible: login.storageNotice.length > 0
                Layout.topMargin: 12
                Layout.fillWidth: true
                text: login.storageNotice
                wrapMode: Text.Wrap
                font.pixelSize: Theme.smallBody
                lineHeight: 1.5
                color: Theme.grey
            }
        }
    }
}
