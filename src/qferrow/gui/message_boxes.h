// Modal message boxes with one rule for Escape and the window's close button:
// they answer with the box's only button, else with its only reject-role
// button; a box with two reject-role buttons, or with only accept-role
// buttons, ignores them. Qt's own guess differs (a Cancel or no-role button,
// for one), so the rule is set on every box before it runs.
//
// A box runs in a nested event loop: what arrives meanwhile is handled, and
// the application may quit under it. run_box() therefore gives the button
// that was clicked, or none, and callers act on a button only.
#pragma once

#include <QString>
#include <QStringList>

class QAbstractButton;
class QMessageBox;

namespace qferrow {

enum class EscapeAnswer {
    // The rule above.
    Rule,
    // Escape and close end the box without an answer: for boxes where every
    // answer acts and keeping things as they are must stay possible.
    Dismiss,
};

// The button that Escape and close answer with under the rule; none when they
// are ignored. Buttons of Qt's own (the details toggle) do not count.
QAbstractButton* escape_button_for(const QMessageBox& box);

// Gives the box Qt's single OK button when it has none, applies the Escape
// rule, runs it modally and returns the button clicked (Escape and close count
// as a click of the escape button); none when it ended any other way.
QAbstractButton* run_box(QMessageBox& box, EscapeAnswer escape = EscapeAnswer::Rule);

// The values as rich text shows them literally: server names, paths, URLs and
// user names must not become markup.
QStringList escaped(const QStringList& values);

} // namespace qferrow
