import QtQuick
import Hollowmere.Workspace

// A line icon drawn on a 24-unit grid. The desktop fonts carry no pictographs
// and the software renderer draws no shapes, so the icons are painted here.
Canvas {
    id: root
    property string name
    property color color: Theme.grey
    property real size: 18
    // In grid units: 1.8 is 1.8 px at size 24.
    property real weight: 1.8

    readonly property var paths: ({
        search: "M17 10.5 A6.5 6.5 0 1 1 4 10.5 A6.5 6.5 0 1 1 17 10.5 Z M15.3 15.3 L20.5 20.5",
        bubble: "M4 6 A2 2 0 0 1 6 4 H18 A2 2 0 0 1 20 6 V14.5 A2 2 0 0 1 18 16.5 H10.5 L6.5 20 V16.5 H6 A2 2 0 0 1 4 14.5 Z",
        bubbles: "M2.5 5 A2 2 0 0 1 4.5 3 H13.5 A2 2 0 0 1 15.5 5 V10.5 A2 2 0 0 1 13.5 12.5 H8 L5 15 V12.5 H4.5 A2 2 0 0 1 2.5 10.5 Z "
                 + "M18.5 8 H19.5 A2 2 0 0 1 21.5 10 V15.5 A2 2 0 0 1 19.5 17.5 H19 V20 L16 17.5 H11 A2 2 0 0 1 9 15.5 V15",
        briefcase: "M3.5 9 A2 2 0 0 1 5.5 7 H18.5 A2 2 0 0 1 20.5 9 V18 A2 2 0 0 1 18.5 20 H5.5 A2 2 0 0 1 3.5 18 Z "
                   + "M9 7 V5.5 A1.5 1.5 0 0 1 10.5 4 H13.5 A1.5 1.5 0 0 1 15 5.5 V7 M3.5 12.5 H20.5",
        folder: "M3.5 6.5 A1.5 1.5 0 0 1 5 5 H9.5 L11.5 7 H19 A1.5 1.5 0 0 1 20.5 8.5 V17.5 A1.5 1.5 0 0 1 19 19 H5 A1.5 1.5 0 0 1 3.5 17.5 Z",
        folderOpen: "M3.5 17.5 V6.5 A1.5 1.5 0 0 1 5 5 H9.5 L11.5 7 H17.5 A1.5 1.5 0 0 1 19 8.5 V10.2 "
                    + "M3.5 17.5 L6.2 11.2 A1.6 1.6 0 0 1 7.6 10.2 H20.4 A1 1 0 0 1 21.3 11.6 L18.8 18 A1.6 1.6 0 0 1 17.4 19 H5 A1.5 1.5 0 0 1 3.5 17.5 Z",
        phone: "M6.5 3.5 H9 L10.5 8 L8.5 9.5 A11 11 0 0 0 14.5 15.5 L16 13.5 L20.5 15 V17.5 A2 2 0 0 1 18.5 19.5 A15 15 0 0 1 4.5 5.5 A2 2 0 0 1 6.5 3.5 Z",
        pin: "M8.5 3.5 H15.5 M10 3.5 V9.5 L7 13 V14.5 H17 V13 L14 9.5 V3.5 M12 14.5 V20.5",
        video: "M3 8 A2 2 0 0 1 5 6 H13.5 A2 2 0 0 1 15.5 8 V16 A2 2 0 0 1 13.5 18 H5 A2 2 0 0 1 3 16 Z M15.5 10.5 L21 7.5 V16.5 L15.5 13.5",
        sliders: "M4 7 H12.5 M17.5 7 H20 M17.5 7 A2.5 2.5 0 1 1 12.5 7 A2.5 2.5 0 1 1 17.5 7 "
                 + "M4 17 H6.5 M11.5 17 H20 M11.5 17 A2.5 2.5 0 1 1 6.5 17 A2.5 2.5 0 1 1 11.5 17",
        info: "M21 12 A9 9 0 1 1 3 12 A9 9 0 1 1 21 12 Z M12 11 V16.5 M12 7.7 V7.9",
        close: "M6.5 6.5 L17.5 17.5 M17.5 6.5 L6.5 17.5",
        refresh: "M19.5 12 A7.5 7.5 0 1 1 17.3 6.7 M18 2.8 V7.2 H13.6",
        copy: "M8.5 10 A1.5 1.5 0 0 1 10 8.5 H18.5 A1.5 1.5 0 0 1 20 10 V18.5 A1.5 1.5 0 0 1 18.5 20 H10 A1.5 1.5 0 0 1 8.5 18.5 Z "
              + "M5.5 15.5 A1.5 1.5 0 0 1 4 14 V5.5 A1.5 1.5 0 0 1 5.5 4 H14 A1.5 1.5 0 0 1 15.5 5.5"
    })

    implicitWidth: size
    implicitHeight: size
    onNameChanged: requestPaint()
    onColorChanged: requestPaint()
    onWidthChanged: requestPaint()

    onPaint: {
        const ctx = getContext("2d")
        ctx.reset()
        ctx.scale(width / 24, height / 24)
        ctx.lineWidth = weight
        ctx.lineCap = "round"
        ctx.lineJoin = "round"
        ctx.strokeStyle = color
        ctx.path = paths[name] || ""
        ctx.stroke()
    }
}
