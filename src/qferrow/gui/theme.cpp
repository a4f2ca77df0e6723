/*
 * Turns the colour table into forms that Qt widgets accept. theme_color looks a value up by name,
 * and both widget_palette and widget_style_sheet fetch their colours through it, so one changed
 * table entry shows in both the next time they are built. Nothing is stored or applied here: each
 * call returns a fresh value.
 */
#include "qferrow/gui/theme.h"

#include <QString>

namespace qferrow {

// Compares the text, not the pointers, and heeds case. An unknown name ends in a null string, from
// which QColor makes an invalid colour.
QString theme_color(const char* name)
{
    for (const ThemeColor& color : THEME_COLORS) {
        if (qstrcmp(color.name, name) == 0)
            return QString::fromLatin1(color.value);
    }
    return {};
}

QPalette widget_palette(const QPalette& base)
{
    // Roles not set below keep the colour they have in the base.
    QPalette palette = base;
    const auto set = [&](QPalette::ColorRole role, const char* name) {
        palette.setColor(QPalette::All, role, QColor(theme_color(name)));
    };
    set(QPalette::Window, "lightTheme");
    set(QPalette::Base, "lightTheme");
    set(QPalette::AlternateBase, "uiBackground");
    set(QPalette::WindowText, "primaryText");
    set(QPalette::Text, "primaryText");
    set(QPalette::ButtonText, "secondaryButtonText");
    set(QPalette::Button, "lightTheme");
    set(QPalette::Highlight, "primaryBg");
    set(QPalette::HighlightedText, "primaryButtonText");
    set(QPalette::Link, "interactiveLink");
    set(QPalette::PlaceholderText, "secondaryText");
    // Must follow the calls above, which write the disabled group as well: the other way round,
    // disabled text would come out #161616 and not #C6C6C6.
    palette.setColor(QPalette::Disabled, QPalette::Text, QColor(theme_color("disabledText")));
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(theme_color("disabledText")));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(theme_color("disabledText")));
    return palette;
}

// Where two rules are equally specific the later one wins, so :disabled has to stay after :default
// for a disabled default button to lose its fill.
QString widget_style_sheet()
{
    // The QML buttons' look: the default one filled, the others outlined,
    // the same radius; flat frames in the border colour of the fields.
    return QStringLiteral(
        "QDialog, QMessageBox { background: %1; }"
        "QDialogButtonBox { dialogbuttonbox-buttons-have-icons: 0; }"
        "QPushButton { color: %2; background: transparent; border: 1px solid %2;"
        " border-radius: 4px; padding: 5px 14px; min-height: 20px; }"
        "QPushButton:hover, QPushButton:focus { color: %3; background: %4; }"
        "QPushButton:default { color: %3; background: %2; border-color: %2; }"
        "QPushButton:default:hover { background: %4; border-color: %4; }"
        "QPushButton:disabled { color: %5; border-color: %5; background: transparent; }"
        "QLineEdit, QTreeView, QListView, QTextBrowser { border: 1px solid %6;"
        " border-radius: 4px; background: %1; selection-background-color: %2; }"
        "QLineEdit { padding: 4px; }"
        "QLineEdit:focus, QTreeView:focus { border-color: %2; }")
        .arg(theme_color("lightTheme"), theme_color("primaryBg"), theme_color("primaryButtonText"),
            theme_color("primaryBgHover"), theme_color("disabledText"), theme_color("grayBorder"));
}

} // namespace qferrow
