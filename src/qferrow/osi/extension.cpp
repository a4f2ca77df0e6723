/*
 * Decides which badge an item gets, from its file mode first and then from its pair, and maps
 * statuses to words and emblem names. The decision reads the disk at each call, so it reflects the
 * item's present mode.
 */
#include "qferrow/osi/extension.h"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>

#include <QFile>

#include "qferrow/logger.h"

namespace qferrow {

namespace {
const auto log = get_logger("qferrow.osi.extension");
} // namespace

QString status_word(Status status)
{
    switch (status) {
    case Status::SYNCED:
        return QStringLiteral("synced");
    case Status::SYNCING:
        return QStringLiteral("syncing");
    case Status::CONFLICTED:
        return QStringLiteral("conflicted");
    case Status::ERROR:
        return QStringLiteral("error");
    case Status::LOCKED:
        return QStringLiteral("locked");
    case Status::UNSYNCED:
        break;
    }
    return QStringLiteral("unsynced");
}

QString emblem_name(Status status)
{
    return QStringLiteral("emblem-quarmo_") + status_word(status);
}

std::optional<FormattedStatus> get_formatted_status(const DocPair* pair, const QString& path)
{
    bool readonly = false;
    struct stat info
    {
    };
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) {
        if (errno == EACCES) {
            readonly = true;
        } else {
            // Gone in the meantime (or unreachable): no badge for it.
            if (errno != ENOENT && errno != ENOTDIR)
                log->debug("No status for {}: {}", path.toStdString(), std::strerror(errno));
            return std::nullopt;
        }
    } else {
        // Write permission for others does not count: 0446 is read-only here, 0644 is not.
        readonly = (info.st_mode & (S_IWUSR | S_IWGRP)) == 0;
    }

    // The first matching test wins, so the order is the priority. A conflicted pair with
    // error_count 2 shows ERROR, and a locally synchronized one that still has a processor shows
    // SYNCED, not SYNCING. A pair that matches no test stays UNSYNCED.
    Status status = Status::UNSYNCED;
    if (readonly)
        status = Status::LOCKED;
    else if (!pair)
        status = Status::UNSYNCED;
    else if (pair->error_count > 0)
        status = Status::ERROR;
    else if (pair->pair_state == QLatin1String("conflicted"))
        status = Status::CONFLICTED;
    else if (pair->local_state == QLatin1String("synchronized"))
        status = Status::SYNCED;
    else if (pair->pair_state == QLatin1String("unsynchronized"))
        status = Status::UNSYNCED;
    else if (pair->processor != 0)
        status = Status::SYNCING;
    return FormattedStatus { status, path };
}

} // namespace qferrow
