import QtQuick
import Hollowmere.Workspace

// A small padlock: the conversation is private to the two of you.
Item {
    implicitWidth: 12
    implicitHeight: 14
    Rectangle { x: 2.5; y: 0; width: 7; height: 9; radius: 3.5; color: "transparent"; border.color: Theme.grey; border.width: 1.5 }
    Rectangle { x: 0; y: 6; width: 12; height: 8; radius: 2; color: Theme.grey }
}
