// An on/off switch in the application's colours.
import QtQuick 2.15
import QtQuick.Controls 2.15
import "."

Switch {
    id: control
    indicator: Rectangle {
        implicitWidth: 40
        implicitHeight: 20
        x: control.leftPadding
        y: parent.height / 2 - height / 2
        radius: height / 2
        color: !control.enabled ? switchDisabled : control.checked ? switchOnEnabled : lightTheme
        border.color: !control.enabled ? switchDisabled : control.checked ? switchOnEnabled : switchOffEnabled
        Rectangle {
            x: control.checked ? parent.width - width - 3 : 3
            anchors.verticalCenter: parent.verticalCenter
            width: 14
            height: 14
            radius: 7
            color: control.checked ? lightTheme : (control.enabled ? switchOffEnabled : lightTheme)
            Behavior on x { NumberAnimation { duration: 100 } }
        }
    }
}
