// The tray's decisions, free of any window or icon so that they can be read
// (and tested) as the tables they are: which state the icon shows for the
// accounts and the updater, the tooltip, the popup's status line, the icon
// files, the set of icons used at start and where the popup goes.
#pragma once

#include <optional>
#include <vector>

#include <QHash>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>

#include "qferrow/engine/activity.h"
#include "qferrow/path_utils.h"

namespace qferrow::systray {

// The icon states, in the order their files are loaded.
const QStringList& icon_states();

// What one account looks like to the icon.
struct AccountLook
{
    bool syncing = false;
    bool conflicted = false; // at least one conflicted item
    bool offline = false;
    bool invalid_credentials = false;
    bool paused = false;
};

// What happens to the GUI thread's current action (which feeds the tooltip).
enum class GuiAction {
    Unchanged,
    Finish,
    Offline, // a new action whose type is the translation of "OFFLINE"
    AuthExpired, // ... of "AUTH_EXPIRED"
};

struct IconDecision
{
    QString state;
    GuiAction action = GuiAction::Unchanged;
    bool operator==(const IconDecision& other) const
    {
        return state == other.state && action == other.action;
    }
};

// The updater's status comes first: anything but "unavailable_site" and
// "up_to_date" shows "update" and leaves the action alone. Then the first
// matching row of: no account, all offline, all with invalid credentials,
// all paused, one syncing, one conflicted, otherwise idle.
IconDecision decide_icon(const QString& updater_status, const std::vector<AccountLook>& accounts);

// "{app} - {action}" for the first action that exists, has a type and whose
// type does not begin with "_"; the application's name alone without one.
QString tooltip(const QString& app_name, const QList<ActionPtr>& actions);

// One account's line of the tooltip: whose it is and its status text.
struct AccountLine
{
    QString account;
    QString status;
};
// As above while an action runs; otherwise what the popup's status line
// says: "{app} - {status}" for one account, a line per account for several.
QString tooltip(
    const QString& app_name, const QList<ActionPtr>& actions, const QList<AccountLine>& accounts);

// The popup's status of one account: (sync, error).
struct AccountStatus
{
    bool restart_needed = false;
    bool paused = false;
    bool syncing = false;
    bool invalid_credentials = false;
    bool has_conflicts = false;
    bool has_errors = false; // items whose error count is above the threshold
    bool root_lost = false; // the local folder is gone: stopped until the user decides
    // After paused: the popup says so for its account, where the icon
    // waits for every account to be offline.
    bool offline = false;
    // Syncing, with nothing left but pairs that failed and wait for their
    // next try: "waiting" rather than "syncing".
    bool only_retries_left = false;
};
std::pair<QString, QString> popup_status(const AccountStatus& status);

// The translation key of the status line's words for (sync, error), as the
// popup shows them without their numbers; `synchronising` is whether the
// account synchronises anything at all.
QString status_key(const QString& sync, const QString& error, bool synchronising);

// "<state>[_light].svg"; "xmas" replaces "idle" on a special day.
QString icon_file(const QString& state, bool light, bool special);

// The set used at start: the stored "light_icons" taken as a number when
// there is one; else light on Windows, on a Manjaro desktop (from the
// distribution's name) and on macOS in dark mode.
bool initial_light_icons(
    const std::optional<QString>& stored, OsKind os, const QString& distribution, bool dark_mode);

// Where the popup goes. `anchor` is the icon's geometry (device pixels on
// Windows, hence `ratio`), or a 16 x 16 square at the cursor. Its right edge
// meets the icon's, above the icon, or below it when there is no room above;
// the result is then kept inside `available` (the anchor screen's available
// geometry), so that a screen at negative coordinates or a right edge does
// not push it off the screen. Coordinates are truncated toward zero.
QPoint popup_position(
    const QRect& anchor, const QSize& popup, double ratio, const QRect& available);

// The tray's own click rule: a Trigger that comes this soon after the popup
// hid itself (the same click took its focus away) does not reopen it.
constexpr qint64 REOPEN_GUARD_MS = 300;
bool ignore_trigger(std::optional<qint64> ms_since_self_hide);

} // namespace qferrow::systray
