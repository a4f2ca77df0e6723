// A check box whose label wraps when its row is narrow, and is never elided:
// Qt's own label elides at its exact measured width with some fonts.
import QtQuick 2.15
import QtQuick.Controls 2.15
import "."

CheckBox {
    id: control
    font.pointSize: Style.fontSize
    Accessible.name: text
    // A pixel more than the label measures: given its exact width, a label
    // may still wrap its last word.
    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            Math.ceil(implicitContentWidth) + 1 + leftPadding + rightPadding,
                            implicitIndicatorWidth + leftPadding + rightPadding)
    contentItem: Text {
        leftPadding: control.indicator && !control.mirrored ? control.indicator.width + control.spacing : 0
        rightPadding: control.indicator && control.mirrored ? control.indicator.width + control.spacing : 0
        text: control.text
        font: control.font
        color: control.enabled ? primaryText : disabledText
        wrapMode: Text.WordWrap
        verticalAlignment: Text.AlignVCenter
    }
}
