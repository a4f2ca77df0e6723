// Ordinary mistakes of a command-line user (a wrong password, a server out of
// reach, a folder that cannot serve) told as one line naming the cause and
// what to do, instead of the fatal-error screen, which stays for faults of the
// installation. Also the reading of a password that was not given as an
// argument, so that it never shows in the process list.
#pragma once

#include <exception>
#include <optional>
#include <stdexcept>

#include <QString>

namespace qferrow {

// What a command acted on, for the words of its mistakes.
struct CommandContext
{
    QString command; // the command word: "bind-server"
    QString username;
    QString server_url;
    QString local_folder;
    QString remote_root;
};

// A mistake found before anything was done; its text is what the user reads.
class UserMistake : public std::runtime_error
{
public:
    explicit UserMistake(const QString& text)
        : std::runtime_error(text.toStdString())
    { }
    QString text() const { return QString::fromStdString(what()); }
};

// The line for `error` when it is the user's mistake, else nothing (a fault
// of the installation or of the program, for the fatal-error screen).
std::optional<QString> describe_mistake(std::exception_ptr error, const CommandContext& context);

// Why this user cannot use `folder` as a local folder (read, write, or make
// it), else nothing. The nearest existing ancestor decides for a folder
// still to be made.
std::optional<QString> folder_access_refusal(const QString& folder);

// Raises UserMistake when `folder` is a mount point (the folder to synchronise
// must lie inside one) or cannot be used by this user.
void check_local_folder_choice(const QString& folder);

// "qferrow <command>: error: <text>" on standard error.
void tell_mistake(const QString& command, const QString& text);

// The password from the terminal without echo (after `prompt` on standard
// error), or the first line of standard input when it is not a terminal;
// empty at the end of the input.
QString read_password(const QString& prompt);

} // namespace qferrow
