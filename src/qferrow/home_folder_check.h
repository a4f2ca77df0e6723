// Whether the home folder can take what a start writes (the log, the
// databases, the installation key): a full disk or a missing right is the
// user's to mend and is told in one line naming the folder, not taken for a
// broken installation. The check writes nothing but a probe file that it
// removes at once.
#pragma once

#include <exception>
#include <optional>

#include <QString>
#include <QStringList>

namespace qferrow {

struct HomeFolderProblem
{
    enum class Kind {
        Full, // no space left on the disk that holds it
        NoRight, // the folder (or the one to make it in) may not be written
        ReadOnly, // on a read-only file system
        FileNoRight, // a file of it may not be written
    };
    Kind kind = Kind::Full;
    QString folder;
    QString file; // FileNoRight

    // The line for the console: what is wrong and what to do, in English.
    QString text() const;
    // The same for the desktop dialog: its translation key and values.
    const char* key() const;
    QStringList values() const;
};

// The problem of `home` (the folder, or for one still to be made its parent),
// none when a start can write there.
std::optional<HomeFolderProblem> home_folder_problem(const QString& home);

// For an error raised while the home folder's files were opened or written
// (SQLite's "disk I/O error", "unable to open database file", "database or
// disk is full", "attempt to write a readonly database", an OSError of those
// kinds): the problem of the folder that explains it; none for any other
// error, or when the folder shows no such problem.
std::optional<HomeFolderProblem> home_folder_problem(
    const QString& home, std::exception_ptr error);

} // namespace qferrow
