import QtQuick
import Hollowmere.Workspace

// Small grey capitals above a value in the workspace dialogs.
Text {
    color: Theme.grey
    font.pixelSize: 10
    font.letterSpacing: 1
    font.bold: true
}
