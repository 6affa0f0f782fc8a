import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic
import Hollowmere.Workspace
import Hollowmere.Projects

// Connects and controls the server's project analysis: the switch, the key,
// the model, the daily limit, excluded channels, and the business notes the
// partners write and the analysis learns.
WorkspaceDialog {
    id: root
    property alias chat: st.chat
    readonly property ProjectSettingsDialogState settingsState: st
    // Whoever opened the dialog shows a source reference.
    signal source(var reference)

    objectName: "projectSettingsDialog"
    title: "AI & business notes"
    preferredWidth: 640
    height: parent ? parent.height - 32 : implicitHeight
    closePolicy: st.saving ? Popup.NoAutoClose : Popup.CloseOnEscape | Popup.CloseOnPressOutside

    ProjectSettingsDialogState { id: st; onSaved: root.accept() }
    Component.onCompleted: st.start()
    onClosed: st.dispose()

    Component {
        id: noteEditor
        BusinessNoteEditor { onClosed: destroy() }
    }
    function correct(fact) {
        // Made under an item of the window: a popup's child finds no window to open in.
        const dialog = noteEditor.createObject(root.contentItem, { text: fact.text, settingsState: st })
        dialog.saved.connect((text) => st.factAction(fact, "edit", text))
        dialog.open()
    }

    component Body: Text {
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        color: Theme.ink
        font.pixelSize: Theme.mediumBody
    }
    component Label: Text {
        color: Theme.ink
        font.pixelSize: Theme.smallBody + 1
        font.bold: true
    }
    component Section: ProjectButton {
        property bool open: false
        kind: "text"
        glyph: open ? "▾" : "▸"
        onClicked: open = !open
    }

    // While a business note is edited over the settings, nothing here reacts.
    Item {
        anchors.fill: parent
        implicitWidth: scroller.implicitWidth
        implicitHeight: scroller.implicitHeight
        clip: true
        containmentMask: shield
        ModalShield { id: shield; anchors.fill: parent }

        ScrollView {
            id: scroller
            anchors.fill: parent
            contentWidth: availableWidth
            Keys.onPressed: (event) => { if (EditorKeys.saves(event.key, event.modifiers)) { event.accepted = true; st.save() } }
            ColumnLayout {
                width: scroller.availableWidth
                spacing: 8

                Body { objectName: "settingsError"; visible: st.error.length > 0; text: st.error; color: Theme.alertText }
                BusyIndicator { visible: !st.loaded && st.error.length === 0; Layout.alignment: Qt.AlignHCenter }

                ColumnLayout {
                    visible: st.loaded
                    Layout.fillWidth: true
                    spacing: 8
                    Body { text: "Projects catch up with your conversation automatically. Clear updates go straight into the record; meaningful uncertainty is flagged for clarification." }
                    RowLayout {
                        Layout.fillWidth: true
                        Body { text: "Automatic project updates" }
                        Switch { objectName: "enabledSwitch"; checked: st.enabled; enabled: !st.saving; onToggled: st.enabled = checked }
                    }
                    Body { objectName: "serviceText"; text: st.serviceText; color: Theme.grey; font.pixelSize: Theme.smallBody }

                    Body { objectName: "keyFromServer"; visible: st.keyFromEnvironment; text: "API key configured on the server."; color: Theme.accent }
                    ColumnLayout {
                        visible: !st.keyFromEnvironment
                        Layout.fillWidth: true
                        spacing: 4
                        Label { objectName: "keyLabel"; text: st.keyLabel }
                        FormField {
                            objectName: "keyField"
                            Layout.fillWidth: true
                            echoMode: TextInput.Password
                            inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
                            maximumLength: 512
                            text: st.key
                            onTextEdited: st.key = text
                        }
                        Body { text: "Stored privately on your server; never shown to either client."; color: Theme.grey; font.pixelSize: Theme.smallBody }
                        CheckBox { objectName: "forgetKey"; visible: st.configured; text: "Remove the stored API key"; checked: st.forgetKey; enabled: !st.saving; onToggled: st.forgetKey = checked }
                    }

                    Section { id: notesSection; objectName: "businessSection"; text: "Business notes (optional)"; open: st.pendingAtStart }
                    Body { text: "Hollowmere learns these from your conversations."; color: Theme.grey; font.pixelSize: Theme.smallBody }
                    ColumnLayout {
                        visible: notesSection.open
                        Layout.fillWidth: true
                        spacing: 8
                        Repeater {
                            model: st.facts
                            delegate: Rectangle {
                                id: factCard
                                required property var modelData
                                objectName: "fact-" + modelData.id
                                Layout.fillWidth: true
                                implicitHeight: factColumn.implicitHeight + 24
                                radius: 12
                                color: "white"
                                border.color: modelData.pending ? "#F5C9A8" : Theme.line
                                ColumnLayout {
                                    id: factColumn
                                    anchors.fill: parent
                                    anchors.margins: 12
                                    spacing: 4
                                    Text { text: factCard.modelData.byline; color: Theme.grey; font.pixelSize: Theme.smallBody }
                                    TextEdit { Layout.fillWidth: true; text: factCard.modelData.text; readOnly: true; selectByMouse: true; wrapMode: Text.Wrap; color: Theme.ink; font.pixelSize: Theme.mediumBody }
                                    Body { visible: factCard.modelData.pending; text: factCard.modelData.question; font.weight: Font.DemiBold }
                                    Body { visible: factCard.modelData.sourceChanged; text: "Source changed; this note needs rechecking."; color: Theme.alertText }
                                    Flow {
                                        Layout.fillWidth: true
                                        Repeater {
                                            model: factCard.modelData.sources
                                            delegate: ProjectButton { required property var modelData; kind: "text"; text: "Source"; onClicked: root.source(modelData) }
                                        }
                                    }
                                    Flow {
                                        Layout.fillWidth: true
                                        ProjectButton { objectName: "correctFact"; kind: "text"; text: "Correct"; enabled: !st.saving; onClicked: root.correct(factCard.modelData.fact) }
                                        ProjectButton { objectName: "confirmFact"; kind: "text"; visible: factCard.modelData.pending; text: "Confirm"; enabled: !st.saving; onClicked: st.factAction(factCard.modelData.fact, "confirm") }
                                        ProjectButton { objectName: "dismissFact"; kind: "text"; text: "Dismiss"; enabled: !st.saving; onClicked: st.factAction(factCard.modelData.fact, "dismiss") }
                                    }
                                }
                            }
                        }
                        Repeater {
                            model: st.contextFields
                            delegate: ColumnLayout {
                                id: contextField
                                required property var modelData
                                Layout.fillWidth: true
                                spacing: 4
                                Label { text: contextField.modelData.label }
                                ScrollView {
                                    Layout.fillWidth: true
                                    Layout.preferredHeight: Math.min(Math.max(area.implicitHeight, 2 * 22 + 20), 5 * 22 + 20)
                                    contentWidth: availableWidth
                                    TextArea {
                                        id: area
                                        objectName: "context-" + contextField.modelData.key
                                        text: st.context[contextField.modelData.key]
                                        wrapMode: TextArea.Wrap
                                        color: Theme.ink
                                        font.pixelSize: Theme.mediumBody
                                        onTextChanged: length > 4000 ? remove(4000, length) : st.setContext(contextField.modelData.key, text)
                                        background: Rectangle { radius: Theme.fieldRadius; color: Theme.paper; border.color: area.activeFocus ? Theme.accent : Theme.line }
                                    }
                                }
                            }
                        }
                        Section { id: historySection; objectName: "historySection"; text: "Business note history" }
                        Repeater {
                            model: historySection.open ? st.history : []
                            delegate: ProjectHistoryTile {
                                required property var modelData
                                objectName: "businessHistory"
                                Layout.fillWidth: true
                                entry: modelData
                                busy: st.saving
                                onUndo: st.undo(modelData.entry)
                            }
                        }
                    }

                    Section { id: analysisSection; objectName: "analysisSection"; text: "Analysis settings" }
                    ColumnLayout {
                        visible: analysisSection.open
                        Layout.fillWidth: true
                        spacing: 4
                        Label { text: "Model" }
                        FormField { objectName: "modelField"; Layout.fillWidth: true; maximumLength: 100; text: st.model; onTextEdited: st.model = text }
                        Label { text: "Maximum analyses per day (UTC)" }
                        FormField { objectName: "limitField"; Layout.fillWidth: true; inputMethodHints: Qt.ImhDigitsOnly; text: st.limit; onTextEdited: st.limit = text }
                        Body { text: "Includes failed requests. Each analysis has a bounded response size."; color: Theme.grey; font.pixelSize: Theme.smallBody }
                        Label { Layout.topMargin: 8; text: "Exclude channels from analysis" }
                        Repeater {
                            model: st.channels
                            delegate: CheckBox {
                                required property var modelData
                                objectName: "exclude-" + modelData.id
                                text: modelData.label
                                checked: modelData.checked
                                enabled: !st.saving
                                onToggled: st.setExcluded(modelData.id, checked)
                            }
                        }
                    }
                }
            }
        }
    }

    footer: Item {
        implicitHeight: 74
        Row {
            anchors.right: parent.right
            anchors.rightMargin: 24
            anchors.verticalCenter: parent.verticalCenter
            spacing: 8
            ActionButton { objectName: "cancelSettings"; kind: "outlined"; text: Texts.cancel; enabled: !st.saving; onClicked: root.reject() }
            ActionButton { objectName: "saveSettings"; text: st.saveText; enabled: st.canSave; onClicked: st.save() }
        }
    }
}
