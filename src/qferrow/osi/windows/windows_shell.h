// The Windows shell services the integration needs, behind one narrow
// interface: the Win32 layer (native/) implements it on Windows, a fake in
// the tests elsewhere. The operations that may fail raise OSError with the
// Win32 error code (1155: no application is associated with the file).
#pragma once

#include <optional>

#include <QString>

namespace qferrow {

struct ShellShortcut
{
    QString path; // the ".lnk" file
    QString target;
    QString working_folder;
    QString icon_location;
};

class WindowsShell
{
public:
    virtual ~WindowsShell() = default;

    // Tells Explorer that the item changed and returns once it has the
    // notice (SHChangeNotify, SHCNE_UPDATEITEM, SHCNF_PATH | SHCNF_FLUSH).
    virtual void notify_updated(const QString& path) = 0;
    // The item's default action, as a double-click in Explorer; not waited for.
    virtual void open(const QString& path) = 0;
    // Explorer on the item's folder with the item selected ("/select,").
    virtual void open_selected(const QString& path) = 0;
    // Creates (or replaces) the shortcut file through WScript.Shell.
    virtual void create_shortcut(const ShellShortcut& shortcut) = 0;
    // The target of a shortcut file; nothing when it cannot be read.
    virtual std::optional<QString> shortcut_target(const QString& path) = 0;
    virtual void set_clipboard(const QString& text) = 0;
    virtual QString clipboard() = 0;
    // Runs a program without arguments to its end; its exit code.
    virtual int run_and_wait(const QString& program) = 0;
};

} // namespace qferrow
