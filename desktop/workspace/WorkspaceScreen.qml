import QtQuick
import Hollowmere.Workspace

// The signed-in screen. For now only the channels board fills it.
Item {
    id: root
    property QtObject chat
    property QtObject calls

    ChannelsBoard {
        anchors.fill: parent
        chat: root.chat
    }
}
