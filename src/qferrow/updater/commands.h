// What the installers need of the system: running a program and waiting for
// it, and moving or removing files and bundles. The installers are logic over
// these two interfaces, so that each OS's steps can be checked with fakes.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace qferrow {

struct CommandResult
{
    bool started = false;
    int exit_code = -1;
    QByteArray output; // standard output
    QByteArray error_output;

    bool ok() const { return started && exit_code == 0; }
};

class CommandRunner
{
public:
    virtual ~CommandRunner() = default;
    // Runs the program with that argument list (never through a shell) and waits for it.
    virtual CommandResult run(const QString& program, const QStringList& arguments) = 0;
};

class InstallerFiles
{
public:
    virtual ~InstallerFiles() = default;
    // Neither follows a symbolic link.
    virtual bool exists(const QString& path) const = 0;
    virtual bool is_dir(const QString& path) const = 0;
    // Removes a file, a link or a whole folder without following links; a
    // missing path is fine. OSError when something stays.
    virtual void remove(const QString& path) = 0;
    // Renames, or copies and removes across file systems; OSError on failure.
    virtual void move(const QString& from, const QString& to) = 0;
    virtual void make_dirs(const QString& path) = 0;
    virtual QString home() const = 0;
};

// QProcess, with a generous time-out for disk images and copies.
class SystemCommandRunner : public CommandRunner
{
public:
    CommandResult run(const QString& program, const QStringList& arguments) override;
};

class SystemInstallerFiles : public InstallerFiles
{
public:
    bool exists(const QString& path) const override;
    bool is_dir(const QString& path) const override;
    void remove(const QString& path) override;
    void move(const QString& from, const QString& to) override;
    void make_dirs(const QString& path) override;
    QString home() const override;
};

} // namespace qferrow
