// A radio button whose short label is never elided nor wrapped: Qt's own
// label elides at its exact measured width with some fonts, and a wrapping
// one breaks its last word even with a pixel to spare.
import QtQuick 2.15
import QtQuick.Controls 2.15
import "."

RadioButton {
    id: control
    font.pointSize: Style.fontSize
    Accessible.name: text
    // A pixel more than the label measures, as room to spare.
    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            Math.ceil(implicitContentWidth) + 1 + leftPadding + rightPadding,
                            implicitIndicatorWidth + leftPadding + rightPadding)
    contentItem: Text {
        leftPadding: control.indicator && !control.mirrored ? control.indicator.width + control.spacing : 0
        rightPadding: control.indicator && control.mirrored ? control.indicator.width + control.spacing : 0
        text: control.text
        font: control.font
        color: control.enabled ? primaryText : disabledText
        verticalAlignment: Text.AlignVCenter
    }
}
