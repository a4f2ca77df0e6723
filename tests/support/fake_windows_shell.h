// The Windows shell as the integration sees it, on the real file system: a
// shortcut is a small file that keeps its target (so reading one back sees
// what was created, and a file that is no shortcut has no target), the
// clipboard keeps its text, and every notification, opening and program run
// is recorded.
#pragma once

#include <functional>
#include <optional>

#include <QFile>
#include <QStringList>

#include "qferrow/exceptions.h"
#include "qferrow/osi/windows/windows_shell.h"

namespace qferrow::testing {

class FakeWindowsShell : public WindowsShell
{
public:
    static constexpr char SHORTCUT_MAGIC[] = "fake-lnk\n";

    void notify_updated(const QString& path) override { updated << path; }
    void open(const QString& path) override
    {
        if (open_error)
            throw OSError(open_error, QStringLiteral("ShellExecute failed"), path);
        opened << path;
    }
    void open_selected(const QString& path) override { selected << path; }

    void create_shortcut(const ShellShortcut& shortcut) override
    {
        QFile file(shortcut.path);
        if (!file.open(QIODevice::WriteOnly))
            throw OSError(5, file.errorString(), shortcut.path);
        file.write(SHORTCUT_MAGIC + shortcut.target.toUtf8() + '\n'
            + shortcut.working_folder.toUtf8() + '\n' + shortcut.icon_location.toUtf8() + '\n');
        created << shortcut;
    }

    std::optional<QString> shortcut_target(const QString& path) override
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return std::nullopt;
        const QByteArray content = file.readAll();
        if (!content.startsWith(SHORTCUT_MAGIC))
            return std::nullopt;
        return QString::fromUtf8(content.mid(int(sizeof(SHORTCUT_MAGIC)) - 1).split('\n').value(0));
    }

    void set_clipboard(const QString& text) override { clipboard_text = text; }
    QString clipboard() override { return clipboard_text; }

    int run_and_wait(const QString& program) override
    {
        ran << program;
        if (run_effect)
            run_effect();
        return 0;
    }

    QStringList updated;
    QStringList opened;
    QStringList selected;
    QList<ShellShortcut> created;
    QStringList ran;
    QString clipboard_text;
    int open_error = 0;
    std::function<void()> run_effect;
};

} // namespace qferrow::testing
