/*
 * Gives the user one readable line for an error they can mend themselves, and reads a password
 * without showing it. An exception is rethrown and matched by type; the command context supplies
 * the names for the sentence, and an empty result leaves the error to the caller. Some local
 * errors look alike, so the folder's access rights are tested again before the folder is blamed.
 * The printed line goes through the log's masks. While a password is typed, the saved terminal
 * state is shared with a signal handler, so it must be filled before that handler is installed.
 */
#include "qferrow/cli_mistakes.h"

#include <cerrno>
#include <csignal>
#include <cstdio>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "qferrow/exceptions.h"
#include "qferrow/logger.h"
#include "qferrow/logging_filter_patterns.h"
#include "qferrow/path_utils.h"
#include "qferrow/repr.h"
#include "quarmo/exceptions.h"

#ifdef Q_OS_WIN
#include <io.h>
#include <windows.h>
#else
#include <termios.h>
#include <unistd.h>
#endif

namespace qferrow {

namespace {

const auto log = get_logger("qferrow.cli_mistakes");

// With no address in the context the sentence still reads well: "cannot reach the server (...)".
QString server_text(const CommandContext& context)
{
    return context.server_url.isEmpty() ? QStringLiteral("the server") : context.server_url;
}

// For these two commands a 401, 403 or 404 is told in terms of the bound account and the remote
// folder; for any other command, in terms of the user name and the address.
bool acts_on_root(const CommandContext& context)
{
    return context.command == QLatin1String("bind-root")
        || context.command == QLatin1String("unbind-root");
}

QString unreachable(const CommandContext& context, const QString& why)
{
    return QStringLiteral("cannot reach %1 (%2): check the address and the network, then try again")
        .arg(server_text(context), why);
}

QString missing_root(const CommandContext& context)
{
    return QStringLiteral("%1 does not exist on %2: check the folder's path or id")
        .arg(repr(context.remote_root), server_text(context));
}

// The folder, or for one still to be made the nearest folder that exists.
QString existing_self_or_ancestor(const QString& folder)
{
    // Cleaned first, so that each step up removes one real component. With only "/home/u"
    // existing, "/home/u/a/b/" is tried as "/home/u/a/b", then "/home/u/a", and "/home/u" is the
    // answer.
    QString path = QDir::cleanPath(folder);
    while (!QFileInfo::exists(path)) {
        const QString parent = QFileInfo(path).path();
        // The top of a path is its own parent: without this stop, a top that does not exist would
        // keep the loop running for ever.
        if (parent == path)
            break;
        path = parent;
    }
    return path;
}

} // namespace

std::optional<QString> folder_access_refusal(const QString& folder)
{
#ifdef Q_OS_WIN
    Q_UNUSED(folder)
    return std::nullopt;
#else
    const QString existing = existing_self_or_ancestor(folder);
    const QByteArray path = QFile::encodeName(existing);
    // Compared with the cleaned form because the walk returns a cleaned path: "/data/x/" would
    // otherwise never equal "/data/x", and the message would speak of creating a folder that is
    // already there.
    const bool is_self = existing == QDir::cleanPath(folder);
    // Using a folder takes both rights: R lists its names, X reaches the entries inside. Tested
    // before W, so a folder that lacks everything gets the reading message.
    if (::access(path.constData(), R_OK | X_OK) != 0)
        return QStringLiteral("no permission to read %1: choose a folder that you may read and "
                              "write, or change its rights")
            .arg(repr(existing));
    if (::access(path.constData(), W_OK) != 0)
        return QStringLiteral("no permission to %1 %2: choose a folder that you may read and "
                              "write, or change its rights")
            .arg(is_self ? QStringLiteral("write in") : QStringLiteral("create a folder in"),
                repr(existing));
    return std::nullopt;
#endif
}

void check_local_folder_choice(const QString& folder)
{
    if (is_mount_point(folder))
        throw UserMistake(
            QStringLiteral("%1 is a mount point: choose a folder inside it").arg(repr(folder)));
    if (const auto refusal = folder_access_refusal(folder))
        throw UserMistake(*refusal);
}

std::optional<QString> describe_mistake(std::exception_ptr error, const CommandContext& context)
{
    const QString folder = repr(context.local_folder);
    try {
        // The first clause that matches wins, so a type must stand before any base it derives
        // from, or its own message is never reached. Keep Unauthorized and Forbidden above
        // HTTPError, and NotFound above OSError, when adding a clause.
        std::rethrow_exception(error);
    } catch (const UserMistake& mistake) {
        return mistake.text();
    } catch (const quarmo::Unauthorized&) {
        if (acts_on_root(context))
            return QStringLiteral("%1 refused the credentials of the account of %2: bind it again "
                                  "with bind-server")
                .arg(server_text(context), folder);
        return QStringLiteral("wrong user name or password for %1 on %2: check them and try again")
            .arg(repr(context.username), server_text(context));
    } catch (const quarmo::Forbidden&) {
        if (acts_on_root(context))
            return QStringLiteral("no permission to read %1 on %2: ask for the read right or "
                                  "choose another folder")
                .arg(repr(context.remote_root), server_text(context));
        return QStringLiteral("%1 refused the access of %2: ask for the right to use it")
            .arg(server_text(context), repr(context.username));
    } catch (const quarmo::HTTPError& http) {
        // A 404 blames the remote folder when the command works on one, and the address otherwise.
        // Other statuses fall through to the last message, where 503 with the text "Busy" gives
        // "(HTTP 503: Busy)" and an empty text gives "(HTTP 503)".
        if (http.status() == 404 && acts_on_root(context))
            return missing_root(context);
        if (http.status() == 404)
            return QStringLiteral("%1 is not a Quarmo server (it answered 404): check the address")
                .arg(server_text(context));
        // The server's own failure: nothing of the installation is wrong.
        return QStringLiteral("%1 answered with an error (HTTP %2%3): try again later, and tell "
                              "its administrator if it goes on")
            .arg(server_text(context))
            .arg(http.status())
            .arg(http.message().isEmpty() ? QString() : QStringLiteral(": ") + http.message());
    } catch (const quarmo::JSONDecodeError&) {
        return QStringLiteral("%1 answered with a page that no Quarmo server sends (a proxy's or "
                              "a gateway's login page?): check the address, or log in to the "
                              "network first")
            .arg(server_text(context));
    } catch (const quarmo::InvalidAnswer& answer) {
        // A semicolon: "token:" followed by a word reads as a secret to the log's masks.
        return QStringLiteral("%1; check the address, or log in to the network first")
            .arg(answer.text());
    } catch (const quarmo::AnswerTooLarge& large) {
        return QStringLiteral("%1: tell the administrator of %2")
            .arg(large.text(), server_text(context));
    } catch (const quarmo::ConnectionError& connection) {
        // The last words are the transport's own ("Couldn't connect to server").
        const QString text = QString::fromUtf8(connection.what());
        // Keeps what follows the last ": ", so "request failed: Couldn't connect to server" leaves
        // "Couldn't connect to server". A text without that separator is kept whole.
        return unreachable(context, text.section(QStringLiteral(": "), -1).trimmed());
    } catch (const StartupPageConnectionError&) {
        return unreachable(context, QStringLiteral("no answer from its login page"));
    } catch (const FolderAlreadyUsed&) {
        return QStringLiteral("%1 is the home folder, or an account already uses it, a folder "
                              "inside it or one around it: choose another folder")
            .arg(folder);
    } catch (const AccountAlreadyBound& bound) {
        return QStringLiteral("%1 of %2 is already bound on this computer: unbind it first "
                              "(\"qferrow unbind-server\"), or bind another user")
            .arg(repr(bound.username()), bound.url());
    } catch (const RootAlreadyBindWithDifferentAccount& other) {
        return QStringLiteral("%1 already holds the files of %2 on %3: choose another folder")
            .arg(folder, repr(other.username()), other.url());
    } catch (const MissingXattrSupport& xattr) {
        // An unreadable folder looks like one without attributes.
        if (const auto refusal = folder_access_refusal(xattr.path()))
            return refusal;
        return QStringLiteral("%1 lies on a file system without extended attributes: choose a "
                              "folder on another disk, or bind with --nofscheck")
            .arg(repr(xattr.path()));
    } catch (const EngineTypeMissing&) {
        return QStringLiteral("the address %1 names an unknown account type after \"#\": remove "
                              "it")
            .arg(server_text(context));
    } catch (const NotFound&) {
        // The same exception serves both sides: the remote folder for the root commands, the local
        // one otherwise. When the local folder turns out to be usable, the cause lies elsewhere
        // and nothing is returned.
        if (acts_on_root(context))
            return missing_root(context);
        if (const auto refusal = folder_access_refusal(context.local_folder))
            return refusal;
        return std::nullopt;
    } catch (const OSError& os) {
        // Only a refused access can be the user's choice of folder. Another code, such as ENOSPC,
        // gives no line, and neither does EACCES when the folder itself passes the test, since the
        // refusal then came from some other path.
        if ((os.errnum() == EACCES || os.errnum() == EPERM) && !acts_on_root(context)) {
            if (const auto refusal = folder_access_refusal(context.local_folder))
                return refusal;
        }
        return std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
}

void tell_mistake(const QString& command, const QString& text)
{
    log->info("The command ends on a mistake of the user's: {}", u8(text));
    // As careful as the log: the text may hold a server's words.
    const QByteArray line
        = QStringLiteral("qferrow %1: error: %2\n").arg(command, mask_secrets(text)).toUtf8();
    // Written by length and not as a format, so a "%" in a server's words is printed as it stands.
    std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stderr);
    std::fflush(stderr);
}

// ----------------------------------------------------------------- the password

namespace {

// One line from standard input, without its line break; nullopt at once at
// the end of the input.
std::optional<QByteArray> read_line()
{
    QByteArray line;
    for (;;) {
        // Kept as an int: in a char, the byte 0xFF could not be told from EOF.
        const int c = std::fgetc(stdin);
        if (c == EOF) {
            // A last line without a line break still counts: "abc" followed by the end of the
            // input gives "abc". An empty line gives an empty value, not nullopt.
            if (line.isEmpty())
                return std::nullopt;
            break;
        }
        if (c == '\n')
            break;
        // The size is tested after the append, so reading stops at 65537 bytes and returns them;
        // the rest of the line stays unread in stdin.
        line.append(static_cast<char>(c));
        // A password, not a file.
        if (line.size() > 64 * 1024)
            break;
    }
    // Input with Windows line ends leaves one "\r" before the "\n"; kept, it would become part of
    // the password.
    if (line.endsWith('\r'))
        line.chop(1);
    return line;
}

#ifndef Q_OS_WIN
// At file scope because a signal handler receives nothing but the signal's number.
termios s_saved_terminal;

// An interrupt while the echo is off gives the terminal back first.
extern "C" void restore_terminal_and_raise(int signal_number)
{
    ::tcsetattr(STDIN_FILENO, TCSANOW, &s_saved_terminal);
    // With the default action back, the raised signal ends the process as if it had never been
    // caught, so a parent sees the true cause. It is blocked while its own handler runs and takes
    // effect on return.
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}
#endif

} // namespace

QString read_password(const QString& prompt)
{
    std::optional<QByteArray> line;
#ifdef Q_OS_WIN
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    // Both tests must pass: redirected input has no console mode to change and is read without a
    // prompt.
    if (_isatty(_fileno(stdin)) && GetConsoleMode(input, &mode)) {
        std::fputs(prompt.toLocal8Bit().constData(), stderr);
        std::fflush(stderr);
        SetConsoleMode(input, mode & ~ENABLE_ECHO_INPUT);
        line = read_line();
        SetConsoleMode(input, mode);
        // The user's Enter was not echoed either, so the cursor is moved to the next line here.
        std::fputc('\n', stderr);
    } else {
        line = read_line();
    }
#else
    // The state is saved by the condition itself; if that fails, the echo is left alone, as there
    // would be nothing to restore.
    if (::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &s_saved_terminal) == 0) {
        const QByteArray shown = prompt.toUtf8();
        std::fwrite(shown.constData(), 1, static_cast<std::size_t>(shown.size()), stderr);
        std::fflush(stderr);
        struct sigaction restore
        {
        };
        restore.sa_handler = restore_terminal_and_raise;
        sigemptyset(&restore.sa_mask);
        struct sigaction before[3];
        const int signals[] = { SIGINT, SIGTERM, SIGHUP };
        // Installed before the echo goes off: an interrupt between the two steps would otherwise
        // leave the user's shell silent. The earlier actions are kept in the same order to be put
        // back.
        for (int i = 0; i < 3; ++i)
            ::sigaction(signals[i], &restore, &before[i]);
        termios quiet = s_saved_terminal;
        // Applied with TCSAFLUSH, which also discards what was typed before the prompt, so stray
        // keys do not enter the password.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // Still echoes the line break of Enter, so the next output starts on its own line.
        quiet.c_lflag |= ECHONL;
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        line = read_line();
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &s_saved_terminal);
        // The reverse order of the setup: the echo is already back when the handlers are taken
        // off, so no moment is left uncovered.
        for (int i = 0; i < 3; ++i)
            ::sigaction(signals[i], &before[i], nullptr);
    } else {
        line = read_line();
    }
#endif
    // The end of the input and an empty line both come out as an empty string; a caller cannot
    // tell them apart.
    return line ? QString::fromUtf8(*line) : QString();
}

} // namespace qferrow
