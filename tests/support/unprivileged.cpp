/*
 * Runs a check or a process under another user's ids. run_as() hands over the owned items, forks,
 * drops privileges in the child, runs the check there and brings its text back through a pipe. The
 * parent keeps its own ids throughout, so later tests are unaffected.
 */
#include "support/unprivileged.h"

#include <cerrno>
#include <cstring>

#include <QDirIterator>
#include <QFile>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qferrow::testing {

namespace {

// Uses `user` as the group id too. Stops at the first failure, leaving errno for the caller's
// message and the items already handled with their new owner.
bool give_away(const QString& path, uid_t user)
{
    // The iterator yields only what is below `path`, so the item itself is handled here.
    if (::lchown(QFile::encodeName(path).constData(), user, user) != 0)
        return false;
    QDirIterator it(path, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        if (::lchown(QFile::encodeName(it.next()).constData(), user, user) != 0)
            return false;
    }
    return true;
}

} // namespace

bool can_act_as_users()
{
    return ::geteuid() == 0;
}

bool give_to(const QStringList& paths, uid_t user)
{
    for (const QString& path : paths) {
        if (!give_away(path, user))
            return false;
    }
    return true;
}

void ProcessAs::setupChildProcess()
{
    // The order matters: after setuid() the process would no longer have the right to change its
    // groups. On failure the child exits with 126 instead of running the program with the wrong
    // ids.
    if (::setgroups(0, nullptr) != 0 || ::setgid(m_user) != 0 || ::setuid(m_user) != 0)
        ::_exit(126);
}

std::string run_unprivileged(const std::function<std::string()>& check, const QStringList& owned)
{
    return run_as(NOBODY, check, owned);
}

std::string run_as(uid_t user, const std::function<std::string()>& check, const QStringList& owned)
{
    const bool root = ::geteuid() == 0;
    const std::string name = user == NOBODY ? "nobody" : "user " + std::to_string(user);
    // Without root nothing is given away and the check runs under the current ids, whatever `user`
    // says.
    if (root) {
        for (const QString& path : owned) {
            if (!give_away(path, user))
                return "cannot give " + path.toStdString() + " to " + name + ": "
                    + std::strerror(errno);
        }
    }
    int channel[2];
    if (::pipe(channel) != 0)
        return std::string("pipe: ") + std::strerror(errno);
    const pid_t child = ::fork();
    if (child < 0)
        return std::string("fork: ") + std::strerror(errno);
    if (child == 0) {
        ::close(channel[0]);
        std::string result;
        if (root && (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0)) {
            result = "cannot become " + name + ": " + std::strerror(errno);
        } else {
            // An exception must not leave the child, or it would unwind into the test runner's
            // copy there; it becomes the returned text instead.
            try {
                result = check();
            } catch (const std::exception& error) {
                result = std::string("the check threw: ") + error.what();
            } catch (...) {
                result = "the check threw";
            }
        }
        const char* data = result.data();
        size_t left = result.size();
        // write() may take only part of the text, so the rest is sent in further rounds.
        while (left > 0) {
            const ssize_t sent = ::write(channel[1], data, left);
            if (sent <= 0)
                break;
            data += sent;
            left -= static_cast<size_t>(sent);
        }
        ::close(channel[1]);
        ::_exit(0);
    }
    ::close(channel[1]);
    std::string result;
    char buffer[4096];
    // Reading ends when the write end is closed everywhere, which is why the parent closed its own
    // copy. It comes before waitpid(), since a child with more text than the pipe holds would
    // block and never exit.
    for (;;) {
        const ssize_t got = ::read(channel[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        result.append(buffer, static_cast<size_t>(got));
    }
    ::close(channel[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) { }
    // The text counts only after a normal exit with 0; a crash could otherwise pass as "". The
    // number shown is the raw wait status, so an exit code of 1 appears as 256.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "the child ended abnormally (status " + std::to_string(status) + ")";
    return result;
}

} // namespace qferrow::testing
