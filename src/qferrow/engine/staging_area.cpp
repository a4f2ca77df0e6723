#include "qferrow/engine/staging_area.h"

#include <QDir>
#include <QFileInfo>

#ifndef Q_OS_WIN
#include <unistd.h>
#endif

#include "qferrow/exceptions.h"
#include "qferrow/logger.h"
#include "qferrow/path_utils.h"
#include "qferrow/repr.h"

namespace qferrow {

namespace {

const auto log = get_logger("qferrow.engine.staging_area");

const QString TMP = QStringLiteral(".tmp");

bool owned(const struct stat& st)
{
#ifdef Q_OS_WIN
    Q_UNUSED(st)
    return true;
#else
    return st.st_uid == ::geteuid();
#endif
}

QString why_untrusted(const struct stat& st)
{
    if (status_is_link(st))
        return QStringLiteral("it is a symbolic link");
    if (!status_is_folder(st))
        return QStringLiteral("it is not a folder");
    if (!owned(st))
        return QStringLiteral("it belongs to another user");
    return QStringLiteral("others may write in it");
}

// Trusted: only what the user's own folder holds is used; a folder of the
// area that is not is refused. Repaired: inside a trusted folder only this
// user could have put it, so it is replaced by a folder of its own.
enum class Trust { Required, Repaired };

// The folder `name` in `parent`, checked; none when it is missing (or not
// this user's, when repaired) and `create` is false.
std::optional<SafeFolder> enter(
    const SafeFolder& parent, const QString& name, Trust trust, bool create)
{
    const QString path = parent.file_path(name);
    const std::optional<struct stat> st = parent.entry_status(name);
    if (st && (!status_is_folder(*st) || !owned(*st))) {
        if (trust == Trust::Required)
            throw OSError(EPERM, why_untrusted(*st), path);
        if (!create)
            return std::nullopt;
        log->warn("The download folder {} was not this user's own folder ({}): it is removed, "
                  "never followed, and made again",
            u8(path), u8(why_untrusted(*st)));
        parent.remove(name);
    } else if (!st && !create) {
        return std::nullopt;
    }
    SafeFolder folder = parent.folder(name, create);
    const struct stat own = folder.status();
    // Swapped since it was looked at: refused whatever the trust.
    if (!owned(own))
        throw OSError(EPERM, why_untrusted(own), path);
    if ((own.st_mode & 077) != 0) {
        if (trust == Trust::Required && (own.st_mode & 022) != 0)
            throw OSError(EPERM, why_untrusted(own), path);
        // The user's own, left open to reading by an older run.
        folder.set_mode(0700);
    }
    return folder;
}

} // namespace

StagingArea::StagingArea(QString base, bool base_is_home, QString account_uid)
    : m_base(std::move(base))
    , m_base_is_home(base_is_home)
    , m_uid(std::move(account_uid))
{ }

StagingArea StagingArea::choose(
    const QString& sync_folder, const QString& home, const QString& account_uid)
{
    const QString chosen = find_suitable_tmp_dir(sync_folder, home);
    const StagingArea in_home(safe_long_path(home), true, account_uid);
    if (chosen == home)
        return in_home;
    const StagingArea sibling(safe_long_path(chosen), false, account_uid);
    try {
        sibling.open();
        return sibling;
    } catch (const OSError& error) {
        log->warn("Refusing the download folder {}: {}; downloads are staged in {} instead",
            u8(sibling.folder()), error.what(), u8(in_home.folder()));
        return in_home;
    }
}

QString StagingArea::document_name(const QString& remote_ref)
{
    const QString uid = remote_ref.section(QLatin1Char('#'), -1);
    if (uid.isEmpty() || uid == QLatin1String(".") || uid == QLatin1String("..")
        || uid.contains(QLatin1Char('/')) || uid.contains(QLatin1Char('\\'))
        || uid.contains(QChar(0)))
        throw ValueError(
            QStringLiteral("No staging folder for the server reference %1").arg(repr(remote_ref)));
    return uid;
}

QString StagingArea::folder() const
{
    return QDir(QDir(m_base).filePath(TMP)).filePath(m_uid);
}

QString StagingArea::document_folder(const QString& document) const
{
    return QDir(folder()).filePath(document);
}

std::optional<SafeFolder> StagingArea::open_tmp(bool create) const
{
    if (!is_set())
        throw OSError(ENOENT, QStringLiteral("No download folder"), m_base);
    if (m_base_is_home)
        return enter(SafeFolder::open(m_base), TMP, Trust::Repaired, create);
    // Its parent is the user's choice, and may well be reached through a link.
    const SafeFolder parent = SafeFolder::open(QFileInfo(m_base).path(), true);
    const auto base = enter(parent, QFileInfo(m_base).fileName(), Trust::Required, create);
    if (!base)
        return std::nullopt;
    return enter(*base, TMP, Trust::Required, create);
}

std::optional<SafeFolder> StagingArea::open_account(bool create) const
{
    const auto tmp = open_tmp(create);
    if (!tmp)
        return std::nullopt;
    return enter(*tmp, m_uid, Trust::Repaired, create);
}

SafeFolder StagingArea::open() const
{
    return std::move(*open_account(true));
}

SafeFolder StagingArea::open_document(const QString& document) const
{
    return std::move(*enter(open(), document, Trust::Repaired, true));
}

void StagingArea::remove() const
{
    if (const auto tmp = open_tmp(false))
        tmp->remove(m_uid);
}

void StagingArea::remove_document(const QString& document) const
{
    if (const auto account = open_account(false))
        account->remove(document);
}

} // namespace qferrow
