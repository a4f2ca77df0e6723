/*
 * Builds the record of one local item from a root and a relative path, and gives its digest and
 * printable form on request. The constructor joins the two as given, tries to bring the name on
 * disk to NFC, and only then settles the size and the last component, so that both describe the
 * item under its final name.
 */
#include "qferrow/client/local/file_info.h"

#include <algorithm>

#include <QFileInfo>

#include "qferrow/constants.h"
#include "qferrow/logger.h"
#include "qferrow/path_utils.h"
#include "qferrow/repr.h"

namespace qferrow {

namespace {

const auto log = get_logger("qferrow.client.local.file_info");

// An empty path gives the root itself, with no separator added; "/r" and "a/b" give "/r/a/b", as
// do "/r/" and "a/b".
QString join(const QString& root, const QString& path)
{
    if (path.isEmpty())
        return root;
    if (root.endsWith(QLatin1Char('/')) || root.endsWith(QLatin1Char('\\')))
        return root + path;
    return root + QLatin1Char('/') + path;
}

bool exists(const QString& path)
{
    // QFileInfo::exists() follows links, so a link whose target is gone needs the second test to
    // count.
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

// The last component, as QFileInfo::fileName() gives it, without its cost:
// a scan builds one of these for every entry.
QString file_name(const QString& path)
{
    // Without a separator the index is -1, and mid(0) returns the whole text.
    int slash = path.lastIndexOf(QLatin1Char('/'));
    if (WINDOWS)
        slash = std::max(slash, path.lastIndexOf(QLatin1Char('\\')));
    return path.mid(slash + 1);
}

} // namespace

FileInfo::FileInfo(const QString& root, const QString& path_, bool folderish_,
    const QDateTime& last_modification_time_, const FileInfoOptions& options)
    : path(path_.normalized(QString::NormalizationForm_C))
    , filepath(join(root, path_))
    , folderish(folderish_)
    , remote_ref(options.remote_ref)
    , last_modification_time(last_modification_time_)
    , digest_callback(options.digest_callback)
    , m_digest_func(options.digest_func)
{
    const QString given = filepath;
    filepath = given.normalized(QString::NormalizationForm_C);
    // An "e" followed by U+0301 becomes the single U+00E9 here. When nothing bears the given
    // spelling there is nothing to rename, and the NFC path is kept.
    if (!MAC && given != filepath && exists(given)) {
        log->info("Forcing normalization of {} to {}", given.toStdString(), filepath.toStdString());
        // Refused (and logged) when another item holds the NFC name: the
        // record then describes the item under the name it has.
        if (!rename_without_replacing(given, filepath)) {
            path = path_;
            filepath = given;
        }
    }

    if (!folderish) {
        size = options.size;
        // An empty file passed with size 0 is asked again; one that has vanished stays at 0.
        if (size == 0) {
            const QFileInfo info(filepath);
            size = info.exists() ? info.size() : 0;
        }
    }
    name = file_name(filepath);
}

QString FileInfo::get_digest(const QString& algorithm) const
{
    return compute_digest(
        filepath, algorithm.isEmpty() ? m_digest_func : algorithm, digest_callback);
}

QString repr(const FileInfo& info)
{
    return QStringLiteral("FileInfo<path=%1, filepath=%2, name=%3, folderish=%4, size=%5, "
                          "remote_ref=%6>")
        .arg(repr(info.path), repr(info.filepath), repr(info.name), repr(info.folderish),
            QString::number(info.size), repr(info.remote_ref));
}

} // namespace qferrow
