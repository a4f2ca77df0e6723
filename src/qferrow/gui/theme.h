// The colours of the user interface: one table, handed to every QML context
// by name, so that no window holds a colour of its own.
#pragma once

#include <array>

#include <QPalette>
#include <QString>

namespace qferrow {

struct ThemeColor
{
    const char* name;
    // "#RRGGBB", "#AARRGGBB" (alpha first, as Qt reads it) or "transparent".
    const char* value;
};

inline constexpr std::array<ThemeColor, 40> THEME_COLORS { {
    { "mediumGray", "#7F8284" },
    { "lightGray", "#BCBFBF" },
    { "uiBackground", "#F4F4F4" },
    { "primaryBg", "#0066FF" },
    { "primaryBgHover", "#0052CC" },
    { "primaryButtonText", "#FFFFFF" },
    { "primaryButtonTextHover", "#FFFFFF" },
    { "secondaryBg", "transparent" },
    { "secondaryBgHover", "#0052CC" },
    { "secondaryButtonText", "#0066FF" },
    { "secondaryButtonTextHover", "#FFFFFF" },
    { "buttonRedText", "#de350b" },
    { "buttonGreenText", "#057153" },
    { "buttonGrayText", "#444747" },
    { "primaryIcon", "#161616" },
    { "secondaryIcon", "#525252" },
    { "disabledIcon", "#C6C6C6" },
    { "primaryText", "#161616" },
    { "disabledText", "#C6C6C6" },
    { "darkShadow", "#333333" },
    { "secondaryText", "#525252" },
    { "progressFilled", "#0066FF" },
    { "progressFilledLight", "#7D0066FF" },
    { "progressEmpty", "#F4F4F4" },
    { "focusedTab", "#161616" },
    { "unfocusedTab", "#525252" },
    { "focusedUnderline", "#0066FF" },
    { "unfocusedUnderline", "#E0E0E0" },
    { "switchOnEnabled", "#0066FF" },
    { "switchOffEnabled", "#525252" },
    { "switchDisabled", "#C6C6C6" },
    { "interactiveLink", "#0066FF" },
    { "label", "#525252" },
    { "grayBorder", "#8D8D8D" },
    { "iconSuccess", "#24A148" },
    { "iconFailure", "#DA1E28" },
    { "errorContent", "#C02828" },
    { "warningContent", "#FF9E00" },
    { "lightTheme", "#FFFFFF" },
    { "refreshBackground", "#d0d1d6" },
} };

// The value of a colour of the table; empty for a name it does not hold.
QString theme_color(const char* name);

// The widget dialogs (folder trees, Direct Transfer, new folder, message
// boxes, logins) take the QML windows' colours and button style from the
// same table.
QPalette widget_palette(const QPalette& base);
QString widget_style_sheet();

} // namespace qferrow
