/*
 * Pure functions that turn flags about the updater and the accounts into what the tray shows. Two
 * chains run through them: decide_icon gives a state that icon_file makes into a file name, and
 * popup_status gives a pair of words that status_key maps to a translation key. The links are
 * plain strings, so a word changed in one function has to change in its partner too. In both
 * chains the order of the tests is the priority, and nothing is kept between calls but constant
 * tables.
 */
#include "qferrow/gui/systray_state.h"

#include <algorithm>
#include <cmath>

#include "qferrow/updater/constants.h"

namespace qferrow::systray {

// Holds every state decide_icon can return; a state added there needs its entry here.
const QStringList& icon_states()
{
    static const QStringList states { QStringLiteral("disabled"), QStringLiteral("error"),
        QStringLiteral("paused"), QStringLiteral("syncing"), QStringLiteral("conflict"),
        QStringLiteral("idle"), QStringLiteral("update") };
    return states;
}

IconDecision decide_icon(const QString& updater_status, const std::vector<AccountLook>& accounts)
{
    // The two quiet statuses are named rather than the loud ones, so a new updater status shows
    // "update" until it is listed here.
    if (updater_status != QLatin1String(UPDATE_STATUS_UNAVAILABLE_SITE)
        && updater_status != QLatin1String(UPDATE_STATUS_UP_TO_DATE))
        return { QStringLiteral("update"), GuiAction::Unchanged };
    // Has to precede the `all` tests: std::all_of is true for an empty range, so having no account
    // would otherwise read as all offline.
    if (accounts.empty())
        return { QStringLiteral("disabled"), GuiAction::Finish };
    const auto all = [&](bool AccountLook::*field) {
        return std::all_of(accounts.begin(), accounts.end(),
            [field](const AccountLook& account) { return account.*field; });
    };
    const auto any = [&](bool AccountLook::*field) {
        return std::any_of(accounts.begin(), accounts.end(),
            [field](const AccountLook& account) { return account.*field; });
    };
    // These three rows need every account to agree. With one account offline and another paused
    // none of them matches, and the icon goes on to syncing, conflict or idle.
    if (all(&AccountLook::offline))
        return { QStringLiteral("error"), GuiAction::Offline };
    if (all(&AccountLook::invalid_credentials))
        return { QStringLiteral("error"), GuiAction::AuthExpired };
    if (all(&AccountLook::paused))
        return { QStringLiteral("paused"), GuiAction::Finish };
    if (any(&AccountLook::syncing))
        return { QStringLiteral("syncing"), GuiAction::Unchanged };
    if (any(&AccountLook::conflicted))
        return { QStringLiteral("conflict"), GuiAction::Unchanged };
    return { QStringLiteral("idle"), GuiAction::Finish };
}

QString tooltip(const QString& app_name, const QList<ActionPtr>& actions)
{
    for (const ActionPtr& action : actions) {
        if (!action || action->type().isEmpty() || action->type().startsWith(QLatin1Char('_')))
            continue;
        // The two-argument arg() fills both places in one pass, so a "%1" inside the name or the
        // action's text stays as it is.
        return QStringLiteral("%1 - %2").arg(app_name, action->to_string());
    }
    return app_name;
}

QString tooltip(
    const QString& app_name, const QList<ActionPtr>& actions, const QList<AccountLine>& accounts)
{
    const QString acting = tooltip(app_name, actions);
    // A running action adds at least " - " to the name, so a text equal to the bare name means
    // that no action was found.
    if (acting != app_name || accounts.isEmpty())
        return acting;
    if (accounts.size() == 1)
        return QStringLiteral("%1 - %2").arg(app_name, accounts.front().status);
    QStringList lines { app_name };
    for (const AccountLine& line : accounts)
        lines << QStringLiteral("%1: %2").arg(line.account, line.status);
    return lines.join(QLatin1Char('\n'));
}

// The error word is looked up first and hides the sync word: ("syncing", "conflicted") gives
// STATUS_CONFLICTED. A word found in neither table, such as the empty halves popup_status leaves
// when no flag applies, falls through to the choice on `synchronising`.
QString status_key(const QString& sync, const QString& error, bool synchronising)
{
    static const QHash<QString, QString> errors {
        { QStringLiteral("root_lost"), QStringLiteral("STATUS_ROOT_LOST") },
        { QStringLiteral("auth_expired"), QStringLiteral("AUTH_EXPIRED") },
        { QStringLiteral("conflicted"), QStringLiteral("STATUS_CONFLICTED") },
        { QStringLiteral("error"), QStringLiteral("STATUS_ERROR") },
    };
    static const QHash<QString, QString> syncs {
        { QStringLiteral("restart"), QStringLiteral("RESTART_NEEDED_STATUS") },
        { QStringLiteral("suspended"), QStringLiteral("STATUS_SUSPENDED") },
        { QStringLiteral("offline"), QStringLiteral("STATUS_OFFLINE") },
        { QStringLiteral("syncing"), QStringLiteral("STATUS_SYNCING") },
        { QStringLiteral("waiting"), QStringLiteral("STATUS_WAITING_RETRY") },
    };
    if (const auto found = errors.constFind(error); found != errors.constEnd())
        return *found;
    if (const auto found = syncs.constFind(sync); found != syncs.constEnd())
        return *found;
    return synchronising ? QStringLiteral("STATUS_UP_TO_DATE")
                         : QStringLiteral("STATUS_NOTHING_SYNCHRONIZED");
}

std::pair<QString, QString> popup_status(const AccountStatus& status)
{
    QString sync;
    // The first flag set wins: an account both paused and syncing reads "suspended".
    // `only_retries_left` counts only once the syncing branch is reached.
    if (status.restart_needed)
        sync = QStringLiteral("restart");
    else if (status.paused)
        sync = QStringLiteral("suspended");
    else if (status.offline)
        sync = QStringLiteral("offline");
    else if (status.syncing)
        sync = status.only_retries_left ? QStringLiteral("waiting") : QStringLiteral("syncing");
    QString error;
    // Chosen independently of the sync word, so a paused account whose root is lost gives
    // ("suspended", "root_lost").
    if (status.root_lost)
        error = QStringLiteral("root_lost");
    else if (status.invalid_credentials)
        error = QStringLiteral("auth_expired");
    else if (status.has_conflicts)
        error = QStringLiteral("conflicted");
    else if (status.has_errors)
        error = QStringLiteral("error");
    return { sync, error };
}

QString icon_file(const QString& state, bool light, bool special)
{
    // Only idle has a special icon: on such a day the light set gives "xmas_light.svg" for idle
    // but still "syncing_light.svg" for syncing.
    const QString name = special && state == QLatin1String("idle") ? QStringLiteral("xmas") : state;
    return name + (light ? QStringLiteral("_light") : QString()) + QStringLiteral(".svg");
}

bool initial_light_icons(
    const std::optional<QString>& stored, OsKind os, const QString& distribution, bool dark_mode)
{
    // A blank stored value counts as none and leaves the choice to the platform.
    if (stored && !stored->trimmed().isEmpty()) {
        // Stored as 1 or 0; a text that is no number counts as false.
        bool ok = false;
        const int value = stored->trimmed().toInt(&ok);
        return ok && value != 0;
    }
    switch (os) {
    case OsKind::Windows:
        return true;
    case OsKind::Mac:
        return dark_mode;
    case OsKind::Linux:
        return distribution.toLower().contains(QLatin1String("manjaro"));
    }
    return false;
}

// Example: anchor at (3600, 2100) sized 40 x 60, ratio 2, popup 300 x 400, available 1920 x 1040
// from the origin. x is 3640 / 2 - 300 = 1520 and y is 2100 / 2 - 400 = 650; the bottom limit of
// 1040 - 400 then lowers y to 640.
QPoint popup_position(const QRect& anchor, const QSize& popup, double ratio, const QRect& available)
{
    // Guards the divisions below against zero and keeps a negative ratio from mirroring the
    // position.
    if (ratio <= 0)
        ratio = 1;
    double x = (anchor.x() + anchor.width()) / ratio - popup.width();
    double y = anchor.y() / ratio - popup.height();
    const double top = available.isValid() ? available.top() : 0;
    // No room above the icon: the popup's top goes to the icon's bottom edge instead.
    if (y < top)
        y = (anchor.y() + anchor.height()) / ratio;
    if (available.isValid()) {
        // The right and bottom limits first: a popup larger than the screen
        // keeps its top-left corner on it.
        x = std::min(x, double(available.x() + available.width() - popup.width()));
        y = std::min(y, double(available.y() + available.height() - popup.height()));
        x = std::max(x, double(available.x()));
        y = std::max(y, double(available.y()));
    } else {
        x = std::max(x, 0.0);
    }
    return { int(std::trunc(x)), int(std::trunc(y)) };
}

bool ignore_trigger(std::optional<qint64> ms_since_self_hide)
{
    // 0 to 299 ms are ignored and 300 is let through, as are a negative time and a popup that
    // never hid itself.
    return ms_since_self_hide && *ms_since_self_hide >= 0 && *ms_since_self_hide < REOPEN_GUARD_MS;
}

} // namespace qferrow::systray
