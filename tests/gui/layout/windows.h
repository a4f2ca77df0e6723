// The windows that the layout runs open, each with the content that makes it
// say the most: the table every window of the desktop interface is listed
// in. A new window (or a new page of one) gets a row in windows.cpp.
#pragma once

#include <functional>

#include <QStringList>
#include <vector>

class QWindow;

namespace qferrow {
class Application;
class Engine;
} // namespace qferrow

namespace qferrow::testing {

class EngineFixture;

struct LayoutWindow
{
    const char* name;
    // Fills what the window shows (the account is bound, the application
    // started) and returns the window to show; the run shows it.
    std::function<QWindow*(Application& app, EngineFixture& fixture)> open;
    // Once the window is drawn: what opens over it (a menu), if anything.
    std::function<void(Application& app, QWindow* window)> shown = {};
};

// Every row, in the order they run.
const std::vector<LayoutWindow>& layout_windows();

// The windows as the application opens them on a screen that may be too
// small for them (the popup from the tray, the settings on each section,
// the other windows): each returns the window once shown.
const std::vector<LayoutWindow>& opened_windows();

// Content shared by several rows (and the README's pictures): a conflict and
// a file in error, in the account's folder and database.
void add_conflict_and_error(EngineFixture& fixture);
// Files the account's database holds as synchronised, the last first.
void add_synced_files(EngineFixture& fixture, const QStringList& paths);
// What the tray popup shows at its fullest: synchronised files, a transfer
// under way, a conflict and an error, an update on offer and a notice.
void fill_popup(Application& app, EngineFixture& fixture);
// The popup told of an update on offer, as the updater would report it.
void offer_update(Application& app);

// A Direct Transfer session paused at 312 of 1,250 files, with one large
// file paused halfway.
void add_paused_session(EngineFixture& fixture);
// The same session running, with its large file: the Direct Transfer window
// shown, the two measured over a test clock, so that both tell their pace
// and the time left.
void add_running_session(Application& app, EngineFixture& fixture);

} // namespace qferrow::testing
