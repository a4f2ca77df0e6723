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

constexpr uid_t NOBODY = 65534;

bool give_away(const QString& path)
{
    if (::lchown(QFile::encodeName(path).constData(), NOBODY, NOBODY) != 0)
        return false;
    QDirIterator it(path, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        if (::lchown(QFile::encodeName(it.next()).constData(), NOBODY, NOBODY) != 0)
            return false;
    }
    return true;
}

} // namespace

std::string run_unprivileged(const std::function<std::string()>& check, const QStringList& owned)
{
    const bool root = ::geteuid() == 0;
    if (root) {
        for (const QString& path : owned) {
            if (!give_away(path))
                return "cannot give " + path.toStdString() + " to nobody: " + std::strerror(errno);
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
        if (root
            && (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0)) {
            result = std::string("cannot become nobody: ") + std::strerror(errno);
        } else {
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
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "the child ended abnormally (status " + std::to_string(status) + ")";
    return result;
}

} // namespace qferrow::testing
