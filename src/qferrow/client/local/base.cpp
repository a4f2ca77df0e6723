#include "qferrow/client/local/base.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include <QDir>
#include <QFileInfo>
#include <QStringList>
#include <QUuid>

#include <sys/stat.h>
#if defined(_WIN32)
#include <sys/utime.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#endif

#include "qferrow/constants.h"
#include "qferrow/logger.h"
#include "qferrow/options.h"
#include "qferrow/path_utils.h"
#include "qferrow/repr.h"
#include "quarmo/utils.h"

namespace qferrow {

namespace fs = std::filesystem;

namespace {

const auto log = get_logger("qferrow.client.local.base");

// A message followed by the error on the next line, as every output shows a trace.
std::string with_trace(const std::string& message, const std::exception& error)
{
    return message + "\n" + error.what();
}

fs::path fs_path(const QString& path)
{
#if defined(_WIN32)
    return fs::path(path.toStdWString());
#else
    return fs::path(QFile::encodeName(path).toStdString());
#endif
}

// The entry's name as text, or no value when it is not valid in the file-system encoding.
std::optional<QString> fs_text(const fs::path& path)
{
#if defined(_WIN32)
    return QString::fromStdWString(path.native());
#else
    const QByteArray raw = QByteArray::fromStdString(path.native());
    const QString text = QFile::decodeName(raw);
    if (QFile::encodeName(text) != raw)
        return std::nullopt;
    return text;
#endif
}

[[noreturn]] void raise(const std::error_code& error, const QString& path)
{
    // The portable errno of the error (its own code on POSIX).
    throw OSError(error.default_error_condition().value(), {}, path);
}

bool lexists(const QString& path)
{
    std::error_code error;
    return fs::exists(fs::symlink_status(fs_path(path), error));
}

bool is_symlink(const QString& path)
{
    std::error_code error;
    return fs::is_symlink(fs::symlink_status(fs_path(path), error));
}

QString parent_of(const QString& path)
{
    return QFileInfo(path).path();
}

QString join_os(const QString& folder, const QString& name)
{
    if (name.isEmpty())
        return folder;
    if (folder.endsWith(QLatin1Char('/')) || folder.endsWith(QLatin1Char('\\')))
        return folder + name;
    return folder + QLatin1Char('/') + name;
}

// Runs `body`, then `cleanup` in every case. A cleanup error while the body's
// own error is on its way is logged: the body's error is the one that counts.
template <typename Body, typename Cleanup>
auto with_cleanup(Body&& body, Cleanup&& cleanup) -> decltype(body())
{
    using R = decltype(body());
    const auto unwind = [&] {
        try {
            cleanup();
        } catch (const std::exception& error) {
            log->warn(with_trace("Cannot restore the read-only state", error));
        }
    };
    if constexpr (std::is_void_v<R>) {
        try {
            body();
        } catch (...) {
            unwind();
            throw;
        }
        cleanup();
    } else {
        std::optional<R> result;
        try {
            result.emplace(body());
        } catch (...) {
            unwind();
            throw;
        }
        cleanup();
        return std::move(*result);
    }
}

// A rename that never replaces another item: one that appeared since the
// name was checked is a clash like any other.
void rename_or_refuse(const QString& src, const QString& dst)
{
    if (!rename_without_replacing(src, dst))
        throw DuplicationDisabledError(QStringLiteral("De-duplication is disabled"));
}

// The item and its folder made writable. A symbolic link's mode is its
// target's: only the folder is unlocked then, so nothing outside is changed.
int unlock_for_removal(const QString& path)
{
    if (!is_symlink(path))
        return unlock_path(path, true);
    return (unlock_path(parent_of(path), false) & LOCKER_ITEM) ? LOCKER_PARENT : 0;
}

// Removes a folder's content and the folder, never through a symbolic link,
// going on past errors; the first one is kept in `first`.
void remove_tree(const QString& folder, std::optional<OSError>& first)
{
    const auto keep = [&](const std::error_code& error, const QString& path) {
        if (!first && error && error != std::errc::no_such_file_or_directory)
            first.emplace(error.default_error_condition().value(), QString(), path);
    };
    std::vector<QString> children;
    std::error_code error;
    for (fs::directory_iterator it(fs_path(folder), error), end; !error && it != end;
         it.increment(error)) {
        // An entry whose name does not decode cannot be named again: its
        // removal fails below and counts as an error.
        const auto name = fs_text(it->path().filename());
        children.push_back(name ? join_os(folder, *name) : QString());
        if (!name && !first)
            first.emplace(
                EILSEQ, QStringLiteral("Name not valid in the file-system encoding"), folder);
    }
    keep(error, folder);

    for (const QString& child : children) {
        if (child.isEmpty())
            continue;
        std::error_code status_error;
        const auto status = fs::symlink_status(fs_path(child), status_error);
        if (status_error) {
            keep(status_error, child);
            continue;
        }
        if (fs::is_directory(status)) {
            try {
                if (!path_is_writable(child))
                    unset_path_readonly(child);
            } catch (const OSError& e) {
                if (!first)
                    first = e;
            }
            remove_tree(child, first);
        } else {
            std::error_code remove_error;
            fs::remove(fs_path(child), remove_error);
            keep(remove_error, child);
        }
    }
    std::error_code remove_error;
    fs::remove(fs_path(folder), remove_error);
    keep(remove_error, folder);
}

QDateTime parse_local_time(const QString& text)
{
    QDateTime when = QDateTime::fromString(text, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    if (!when.isValid())
        throw ValueError(QStringLiteral("time data %1 does not match format '%Y-%m-%d %H:%M:%S'")
                             .arg(repr(text)));
    when.setTimeSpec(Qt::LocalTime);
    return when;
}

// Access and modification times both set to `when`.
void set_access_and_modification_times(const QString& path, const QDateTime& when)
{
    const qint64 seconds = when.toSecsSinceEpoch();
#if defined(_WIN32)
    __utimbuf64 times { seconds, seconds };
    if (::_wutime64(reinterpret_cast<const wchar_t*>(path.utf16()), &times) != 0)
        throw OSError(errno, {}, path);
#else
    const timespec stamp { static_cast<time_t>(seconds), 0 };
    const timespec times[2] { stamp, stamp };
    // A link is never followed: its target may lie outside the folder.
    if (::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW) != 0)
        throw OSError(errno, {}, path);
#endif
}

// The modification time from the item's status, in UTC; the epoch when the
// platform cannot express it.
#if defined(_WIN32)
QDateTime modification_time(const QString& path)
{
    const auto path_text = [&] { return path; };
    qint64 seconds = 0;
    qint64 millis = 0;
    struct _stat64 st;
    if (::_wstat64(reinterpret_cast<const wchar_t*>(path.utf16()), &st) != 0)
        throw OSError(errno, {}, path);
    seconds = static_cast<qint64>(st.st_mtime);
#else
// `path_text()` gives the path, only for a warning.
template <typename Path>
QDateTime modification_time_of(const Path& path_text, const struct stat& st)
{
    qint64 seconds = 0;
    qint64 millis = 0;
#if defined(__APPLE__)
    seconds = static_cast<qint64>(st.st_mtimespec.tv_sec);
    millis = static_cast<qint64>(st.st_mtimespec.tv_nsec) / 1000000;
#else
    seconds = static_cast<qint64>(st.st_mtim.tv_sec);
    millis = static_cast<qint64>(st.st_mtim.tv_nsec) / 1000000;
#endif
#endif
    // QDateTime spans about 292 million years either side of the epoch.
    constexpr qint64 limit = Q_INT64_C(9000000000000000);
    QDateTime when;
    if (seconds > -limit && seconds < limit)
        when = QDateTime::fromMSecsSinceEpoch(seconds * 1000 + millis, Qt::UTC);
    if (!when.isValid()) {
        log->warn("Invalid date-time file path: {}. st_mtime value: {}", u8(path_text()), seconds);
        return QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
    }
    return when;
}

#if !defined(_WIN32)
QDateTime modification_time(const QString& path, const struct stat& st)
{
    return modification_time_of([&] { return path; }, st);
}

QDateTime modification_time(const QString& folder, const QString& name, const struct stat& st)
{
    return modification_time_of([&] { return join_os(folder, name); }, st);
}
#endif

// The ignored prefixes and suffixes, read for many names: each affix is
// tried only on the names that end (or begin) with its last (or first)
// character.
class IgnoredNames
{
public:
    IgnoredNames(const QStringList& prefixes, const QStringList& suffixes)
    {
        for (const QString& prefix : prefixes) {
            if (prefix.isEmpty())
                m_all = true;
            else
                m_prefixes.push_back({ prefix.front().unicode(), prefix });
        }
        for (const QString& suffix : suffixes) {
            if (suffix.isEmpty())
                m_all = true;
            else
                m_suffixes.push_back({ suffix.back().unicode(), suffix });
        }
    }

    bool operator()(const QString& name) const
    {
        QString safe;
        try {
            safe = safe_filename(name.toLower());
        } catch (const ValueError&) {
            return true; // "", "." or "..": never an item to synchronise
        }
        if (m_all)
            return true;
        // Never empty: safe_filename refuses that.
        const char16_t last = safe.back().unicode();
        for (const Affix& suffix : m_suffixes) {
            if (suffix.key == last && safe.endsWith(suffix.text))
                return true;
        }
        const char16_t first = safe.front().unicode();
        for (const Affix& prefix : m_prefixes) {
            if (prefix.key == first && safe.startsWith(prefix.text))
                return true;
        }
        return false;
    }

private:
    struct Affix
    {
        char16_t key;
        QString text;
    };
    std::vector<Affix> m_prefixes;
    std::vector<Affix> m_suffixes;
    bool m_all = false;
};

// No empty, "." or ".." part (and so no leading or trailing "/").
bool is_clean_ref(const QString& text)
{
    const int size = text.size();
    int start = 0;
    for (int i = 0; i <= size; ++i) {
        if (i < size && text.at(i) != QLatin1Char('/'))
            continue;
        const int length = i - start;
        if (length == 0)
            return size == 0;
        if (length <= 2 && text.at(start) == QLatin1Char('.')
            && (length == 1 || text.at(start + 1) == QLatin1Char('.')))
            return false;
        start = i + 1;
    }
    return true;
}

// A ref without empty and "." parts; ValueError for a ref that would leave
// its root through "..".
QString clean_ref(const QString& ref)
{
    const QString text = WINDOWS ? QDir::fromNativeSeparators(ref) : ref;
    if (is_clean_ref(text))
        return text; // the common case, on every lookup of a scan
    QStringList parts;
    for (const QString& part : text.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (part == QLatin1String("."))
            continue;
        if (part == QLatin1String(".."))
            throw ValueError(QStringLiteral("Path %1 leaves its folder").arg(repr(ref)));
        parts << part;
    }
    return parts.join(QLatin1Char('/'));
}

// The base folder made absolute with its links resolved, except the last
// component: a local folder that became a link stays that link, so that it
// is seen as gone rather than followed out.
QString base_folder_path(const QString& folder)
{
    const QString resolved = normalized_path(folder);
    if (WINDOWS || folder.isEmpty())
        return resolved;
    QString text = QDir::fromNativeSeparators(folder);
    if (text == QLatin1String("~") || text.startsWith(QLatin1String("~/")))
        text = QDir::homePath() + text.mid(1);
    const QString absolute = QDir::cleanPath(QDir::current().absoluteFilePath(text));
    if (entry_kind(absolute) != EntryKind::Link)
        return resolved;
    const QFileInfo info(absolute);
    return join_os(normalized_path(info.path()), info.fileName());
}

} // namespace

// ----------------------------------------------------------------- entry kinds

LinkInPathError::LinkInPathError(const QString& link)
    : OSError(ELOOP,
        QStringLiteral("Refusing to go through the symbolic link %1: nothing below a local "
                       "folder is read or written through a link")
            .arg(link),
        link)
{ }

EntryKind entry_kind_of_mode(unsigned mode)
{
#if defined(_WIN32)
    return (mode & _S_IFDIR) ? EntryKind::Folder : EntryKind::File;
#else
    if (S_ISREG(mode))
        return EntryKind::File;
    if (S_ISDIR(mode))
        return EntryKind::Folder;
    if (S_ISLNK(mode))
        return EntryKind::Link;
    return EntryKind::Special;
#endif
}

EntryKind entry_kind(const QString& os_path)
{
#if defined(_WIN32)
    const QFileInfo info(os_path);
    if (info.isSymLink())
        return EntryKind::Link;
    if (!info.exists())
        return EntryKind::Missing;
    return info.isDir() ? EntryKind::Folder : EntryKind::File;
#else
    struct stat st;
    if (::lstat(QFile::encodeName(os_path).constData(), &st) != 0)
        return EntryKind::Missing;
    return entry_kind_of_mode(st.st_mode);
#endif
}

// ----------------------------------------------------------------- refs and values

QString ref_join(const QString& parent, const QString& name)
{
    const QString folder = clean_ref(parent);
    return folder.isEmpty() ? name : folder + QLatin1Char('/') + name;
}

QString ref_parent(const QString& ref)
{
    const QString cleaned = clean_ref(ref);
    const int slash = cleaned.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : cleaned.left(slash);
}

QString ref_name(const QString& ref)
{
    const QString cleaned = clean_ref(ref);
    return cleaned.mid(cleaned.lastIndexOf(QLatin1Char('/')) + 1);
}

QString decode_attribute_value(const QByteArray& raw)
{
    // Keeps each well-formed UTF-8 sequence and drops every other byte.
    QByteArray kept;
    kept.reserve(raw.size());
    const auto byte = [&](int i) { return static_cast<unsigned char>(raw.at(i)); };
    const int size = raw.size();
    for (int i = 0; i < size;) {
        const unsigned char lead = byte(i);
        int length = 0;
        unsigned char low = 0x80, high = 0xBF; // allowed range of the second byte
        if (lead < 0x80) {
            length = 1;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0)
                low = 0xA0; // no overlong forms
            else if (lead == 0xED)
                high = 0x9F; // no surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0)
                low = 0x90;
            else if (lead == 0xF4)
                high = 0x8F; // nothing above U+10FFFF
        }
        bool valid = length > 0 && i + length <= size;
        for (int k = 1; valid && k < length; ++k) {
            const unsigned char c = byte(i + k);
            valid = k == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
        }
        if (valid) {
            kept.append(raw.constData() + i, length);
            i += length;
        } else {
            ++i;
        }
    }
    return QString::fromUtf8(kept);
}

QByteArray encode_attribute_value(const QString& value)
{
    return value.normalized(QString::NormalizationForm_C).toUtf8();
}

// ----------------------------------------------------------------- construction

LocalClientMixin::LocalClientMixin(
    const QString& base_folder, DigestCallback digest_callback, const QString& download_dir)
    : m_base_folder(base_folder_path(base_folder))
    , m_digest_callback(std::move(digest_callback))
    , m_is_unc(path_is_unc_name(m_base_folder))
    , m_download_dir(download_dir)
{ }

QString LocalClientMixin::download_dir() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_download_dir;
}

void LocalClientMixin::set_download_dir(const QString& folder)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_download_dir = folder;
}

// ----------------------------------------------------------------- paths and information

QString LocalClientMixin::abspath(const QString& ref) const
{
    return safe_long_path(join_os(m_base_folder, clean_ref(ref)));
}

QString LocalClientMixin::get_path(const QString& target) const
{
    // A link is named where it is, never by what it points to.
    const QString real = QDir::fromNativeSeparators(base_folder_path(target));
    const QString base = QDir::fromNativeSeparators(m_base_folder);
    const Qt::CaseSensitivity cs = WINDOWS ? Qt::CaseInsensitive : Qt::CaseSensitive;
    if (real.compare(base, cs) == 0)
        return QString::fromLatin1(ROOT);
    const QString prefix = base.endsWith(QLatin1Char('/')) ? base : base + QLatin1Char('/');
    if (!real.startsWith(prefix, cs))
        return QString::fromLatin1(ROOT);
    return real.mid(prefix.size());
}

bool LocalClientMixin::exists(const QString& ref) const
{
    try {
        const QString os_path = abspath(ref);
        return is_synchronisable_entry(os_path, entry_kind(os_path))
            && link_in_path(os_path, false).isEmpty();
    } catch (const OSError&) {
        return false;
    } catch (const std::exception& error) {
        log->error(with_trace("Unhandled error", error));
        return false;
    }
}

FileInfo LocalClientMixin::get_info(const QString& ref, bool check) const
{
    return info_of(ref, check, false);
}

FileInfo LocalClientMixin::info_of(const QString& ref, bool check, bool below_checked) const
{
    const QString os_path = check ? abspath(ref) : ref;
    const auto missing = [&](const QString& why) -> NotFound {
        return NotFound(QStringLiteral("Could not find doc into %1: ref=%2, os_path=%3%4")
                            .arg(m_base_folder, ref, os_path, why));
    };
#if defined(_WIN32)
    const QFileInfo status(os_path);
    if (!status.exists()) {
        if (check)
            throw missing({});
        throw OSError(ENOENT, {}, os_path);
    }
    const EntryKind kind = status.isSymLink()
        ? EntryKind::Link
        : (status.isDir() ? EntryKind::Folder : EntryKind::File);
    const QDateTime mtime = modification_time(os_path);
    const qint64 size = status.size();
#else
    // The entry's own status: a link is an ignored item, whatever it points to.
    struct stat st;
    if (::lstat(QFile::encodeName(os_path).constData(), &st) != 0) {
        const int error = errno;
        if (error != ENOENT && error != ENOTDIR)
            throw OSError(error, {}, os_path);
        if (check)
            throw missing({});
        throw OSError(ENOENT, {}, os_path);
    }
    const EntryKind kind = entry_kind_of_mode(st.st_mode);
    const QDateTime mtime = modification_time(os_path, st);
    const qint64 size = static_cast<qint64>(st.st_size);
#endif
    if (!is_synchronisable_entry(os_path, kind))
        throw missing(QStringLiteral(" (not a file or a folder: ignored)"));
    const QString link = below_checked ? QString() : link_in_path(os_path, false);
    if (!link.isEmpty()) {
        is_synchronisable_entry(link, EntryKind::Link);
        throw missing(QStringLiteral(" (below the symbolic link %1: ignored)").arg(link));
    }
    const bool folderish = kind == EntryKind::Folder;

    FileInfoOptions info_options;
    info_options.digest_func = DIGEST_FUNC;
    info_options.digest_callback = m_digest_callback;
    info_options.remote_ref = check ? get_remote_id(ref) : get_path_remote_id(os_path);
    info_options.size = folderish ? 0 : size;

    if (check)
        return FileInfo(m_base_folder, clean_ref(ref), folderish, mtime, info_options);
    const QString inside = get_path(os_path);
    if (!inside.isEmpty())
        return FileInfo(m_base_folder, inside, folderish, mtime, info_options);
    // Outside the base folder: described from its own folder.
    const QFileInfo outside(os_path);
    return FileInfo(outside.absolutePath(), outside.fileName(), folderish, mtime, info_options);
}

std::optional<FileInfo> LocalClientMixin::try_get_info(const QString& ref) const
{
    try {
        return get_info(ref);
    } catch (const NotFound&) {
        return std::nullopt;
    }
}

std::vector<FileInfo> LocalClientMixin::get_children_info(const QString& ref, ServerIds ids) const
{
    const QString folder = abspath(ref);
    // A folder that is a link, or lies below one, is never listed.
    if (const QString link = link_in_path(folder, true); !link.isEmpty()) {
        is_synchronisable_entry(link, EntryKind::Link);
        return {};
    }
    const QString folder_ref = clean_ref(ref);
    const QString tmp_prefix = temp_folder_prefix();
    const QString cleaned_folder = QDir::cleanPath(QDir::fromNativeSeparators(folder));
    // The folders above are the same for every child: tested once (the
    // root's own name never is), then each child's name alone.
    const bool folder_ignored
        = !folder_ref.isEmpty() && is_ignored(ref_parent(folder_ref), ref_name(folder_ref));
    const IgnoredNames ignored_name(options().get_list(QStringLiteral("ignored_prefixes")),
        options().get_list(QStringLiteral("ignored_suffixes")));
    // Whether "<folder>/<name>" lies in the temporary folder, decided for the
    // folder once: all its children do, none does, or those whose name
    // begins with the rest of the prefix.
    const Qt::CaseSensitivity temp_case = WINDOWS ? Qt::CaseInsensitive : Qt::CaseSensitive;
    const QString folder_slash = cleaned_folder + QLatin1Char('/');
    const bool all_temporary
        = !tmp_prefix.isEmpty() && folder_slash.startsWith(tmp_prefix, temp_case);
    const QString temp_rest
        = !tmp_prefix.isEmpty() && !all_temporary && tmp_prefix.startsWith(folder_slash, temp_case)
        ? tmp_prefix.mid(folder_slash.size())
        : QString();
    const auto skipped = [&](const QString& name) {
        const bool temporary
            = all_temporary || (!temp_rest.isEmpty() && name.startsWith(temp_rest, temp_case));
        if (!temporary && !folder_ignored && !ignored_name(name))
            return false;
        log->info("Ignoring banned file {} in {}", u8(name), u8(folder));
        return true;
    };
    std::vector<FileInfo> children;
#if defined(_WIN32)
    std::vector<QString> names;
    std::error_code error;
    for (fs::directory_iterator it(fs_path(folder), error), end; !error && it != end;
         it.increment(error)) {
        const auto name = fs_text(it->path().filename());
        if (!name) {
            log->warn(
                "Ignoring a name that is not valid in the file-system encoding in {}", u8(folder));
            continue;
        }
        names.push_back(*name);
    }
    if (error) {
        // A folder that is gone has no children; any other failure must not
        // pass for an empty folder (its items would look deleted).
        if (error == std::errc::no_such_file_or_directory) {
            log->warn("{}: {}", error.message(), u8(folder));
            return {};
        }
        raise(error, folder);
    }
    std::sort(names.begin(), names.end());
    children.reserve(names.size());
    for (const QString& name : names) {
        if (skipped(name))
            continue;
        try {
            children.push_back(info_of(ref_join(ref, name), true, true));
        } catch (const NotFound&) {
            // Gone meanwhile, or an ignored kind of entry (logged once).
            continue;
        } catch (const OSError& e) {
            if (e.errnum() != ENOENT)
                throw;
            log->warn("The child file has been deleted in the mean time or while reading some "
                      "of its attributes");
        }
    }
    Q_UNUSED(ids)
#else
    // One open of the folder; each entry's status is read relative to it,
    // and the kind readdir already gives spares a status of the entries that
    // are never synchronised.
    const int fd = ::open(
        QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        // A folder that is gone has no children; any other failure must not
        // pass for an empty folder (its items would look deleted).
        if (error == ENOENT) {
            log->warn("{}: {}", std::strerror(error), u8(folder));
            return {};
        }
        throw OSError(error, {}, folder);
    }
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        const int error = errno;
        ::close(fd);
        throw OSError(error, {}, folder);
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, &::closedir);

    struct Entry
    {
        QString name;
        QByteArray raw;
        unsigned char type;
    };
    std::vector<Entry> entries;
    while (true) {
        errno = 0;
        const struct dirent* entry = ::readdir(dir);
        if (!entry) {
            if (errno != 0)
                throw OSError(errno, {}, folder);
            break;
        }
        const char* raw = entry->d_name;
        if (raw[0] == '.' && (raw[1] == '\0' || (raw[1] == '.' && raw[2] == '\0')))
            continue;
        const QByteArray bytes(raw);
        // A name in ASCII reads the same in every file-system encoding: only
        // the others are decoded, and checked by encoding them again.
        QString name;
        if (std::all_of(bytes.cbegin(), bytes.cend(),
                [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
            name = QString::fromLatin1(bytes);
        } else {
            name = QFile::decodeName(bytes);
            if (QFile::encodeName(name) != bytes) {
                log->warn("Ignoring a name that is not valid in the file-system encoding in {}",
                    u8(folder));
                continue;
            }
        }
        entries.push_back({ name, bytes, entry->d_type });
    }
    std::sort(entries.begin(), entries.end(),
        [](const Entry& a, const Entry& b) { return a.name < b.name; });

    children.reserve(entries.size());
    // What every child shares, copied into each without building it again.
    FileInfoOptions shared_options;
    shared_options.digest_func = DIGEST_FUNC;
    shared_options.digest_callback = m_digest_callback;
    for (const Entry& entry : entries) {
        if (skipped(entry.name))
            continue;
        EntryKind kind = EntryKind::Missing;
        switch (entry.type) {
        case DT_LNK:
            kind = EntryKind::Link;
            break;
        case DT_FIFO:
        case DT_SOCK:
        case DT_CHR:
        case DT_BLK:
            kind = EntryKind::Special;
            break;
        default:
            break;
        }
        if (kind != EntryKind::Missing) {
            is_synchronisable_entry(join_os(folder, entry.name), kind);
            continue;
        }
        struct stat st;
        if (::fstatat(::dirfd(dir), entry.raw.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            const int error = errno;
            if (error != ENOENT && error != ENOTDIR)
                throw OSError(error, {}, join_os(folder, entry.name));
            log->warn("The child file has been deleted in the mean time or while reading some "
                      "of its attributes");
            continue;
        }
        kind = entry_kind_of_mode(st.st_mode);
        if (!is_synchronisable(kind)) {
            is_synchronisable_entry(join_os(folder, entry.name), kind);
            continue;
        }
        const bool folderish = kind == EntryKind::Folder;
        FileInfoOptions& info_options = shared_options;
        info_options.remote_ref.clear();
        if (folderish || ids == ServerIds::All)
            info_options.remote_ref = get_path_remote_id(join_os(folder, entry.name));
        info_options.size = folderish ? 0 : static_cast<qint64>(st.st_size);
        const QString child_ref
            = folder_ref.isEmpty() ? entry.name : folder_ref + QLatin1Char('/') + entry.name;
        children.emplace_back(m_base_folder, child_ref, folderish,
            modification_time(folder, entry.name, st), info_options);
    }
#endif
    return children;
}

ListedFile::ListedFile(const FileInfo& info)
    : m_info(info)
{
#if !defined(_WIN32)
    if (!info.folderish)
        m_fd = quarmo::open_regular_fd(info.filepath);
#endif
}

ListedFile::~ListedFile()
{
#if !defined(_WIN32)
    if (m_fd >= 0)
        ::close(m_fd);
#endif
}

QString ListedFile::remote_id(const QString& name) const
{
#if defined(_WIN32)
    return LocalClientMixin::get_path_remote_id(m_info.filepath, name);
#else
    return m_fd >= 0 ? LocalClientMixin::get_fd_remote_id(m_fd, name) : QString();
#endif
}

QString ListedFile::digest()
{
#if defined(_WIN32)
    return m_info.get_digest();
#else
    if (m_fd < 0) {
        // Checked first, as compute_digest() does.
        if (!quarmo::get_digest_hash(m_info.digest_func()))
            throw UnknownDigest(m_info.digest_func());
        return QString::fromLatin1(UNACCESSIBLE_HASH);
    }
    return compute_digest_of_fd(m_fd, m_info.filepath, m_info.digest_func(), m_info.digest_callback);
#endif
}

bool LocalClientMixin::has_ignored_name(const QString& name)
{
    return IgnoredNames(options().get_list(QStringLiteral("ignored_prefixes")),
        options().get_list(QStringLiteral("ignored_suffixes")))(name);
}

bool LocalClientMixin::is_ignored(const QString& parent_ref, const QString& name) const
{
    const IgnoredNames ignored_name(options().get_list(QStringLiteral("ignored_prefixes")),
        options().get_list(QStringLiteral("ignored_suffixes")));
    QString folder = clean_ref(parent_ref);
    QString current = name;
    while (true) {
        if (ignored_name(current))
            return true;
        if (folder.isEmpty())
            return false; // the root's own name is never tested
        current = ref_name(folder);
        folder = ref_parent(folder);
    }
}

bool LocalClientMixin::is_synchronisable_entry(const QString& os_path, EntryKind kind) const
{
    if (is_synchronisable(kind) || kind == EntryKind::Missing)
        return kind != EntryKind::Missing;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_ignored_entries.contains(os_path))
            return false;
        m_ignored_entries.insert(os_path);
    }
    if (kind == EntryKind::Link)
        log->info("Ignoring the symbolic link {}: links are never followed", u8(os_path));
    else
        log->info(
            "Ignoring {}: a fifo, a socket or a device file is never synchronised", u8(os_path));
    return false;
}

QString LocalClientMixin::link_in_path(const QString& os_path, bool include_last) const
{
    if (WINDOWS)
        return {};
    const QString& base = m_base_folder;
    if (entry_kind(base) == EntryKind::Link)
        return base;
    QString inside;
    if (os_path == base) {
        inside.clear();
    } else {
        const QString prefix = base.endsWith(QLatin1Char('/')) ? base : base + QLatin1Char('/');
        if (!os_path.startsWith(prefix))
            return {}; // outside the folder (the staging folder): not ours to check
        inside = os_path.mid(prefix.size());
    }
    const QStringList parts = inside.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString current = base;
    for (int i = 0; i < parts.size(); ++i) {
        if (i == parts.size() - 1 && !include_last)
            break;
        current = join_os(current, parts.at(i));
        const EntryKind kind = entry_kind(current);
        if (kind == EntryKind::Link)
            return current;
        if (kind == EntryKind::Missing)
            break; // nothing deeper exists
    }
    return {};
}

void LocalClientMixin::check_no_link(const QString& os_path, bool include_last) const
{
    const QString link = link_in_path(os_path, include_last);
    if (!link.isEmpty())
        throw LinkInPathError(link);
}

QString LocalClientMixin::temp_folder_prefix()
{
    const QString home = options().get_text(QStringLiteral("qmferrow_home"));
    if (home.isEmpty())
        return {};
    return QDir::cleanPath(QDir::fromNativeSeparators(home) + QStringLiteral("/tmp"))
        + QLatin1Char('/');
}

bool LocalClientMixin::is_temp_file(const QString& path)
{
    const QString tmp = temp_folder_prefix();
    if (tmp.isEmpty())
        return false;
    const QString item = QDir::cleanPath(QDir::fromNativeSeparators(path));
    return item.startsWith(tmp, WINDOWS ? Qt::CaseInsensitive : Qt::CaseSensitive);
}

bool LocalClientMixin::is_case_sensitive() const
{
    const int known = m_case_sensitive.load();
    if (known >= 0)
        return known == 1;
    return probe_case_sensitivity();
}

bool LocalClientMixin::probe_case_sensitivity() const
{
    // On the base folder itself: another volume (the system's temporary
    // folder) may well answer otherwise.
    const QString folder = abspath(QString());
    const QString name
        = QStringLiteral(".caseTest_") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString probe = join_os(folder, name);
    int locker = 0;
    try {
        locker = unlock_path(folder, false);
        const bool answer = with_cleanup(
            [&] {
                std::error_code error;
                if (!fs::create_directory(fs_path(probe), error))
                    raise(error ? error : std::make_error_code(std::errc::file_exists), probe);
                const bool sensitive = !QFileInfo(join_os(folder, name.toUpper())).isDir();
                if (!fs::remove(fs_path(probe), error))
                    log->warn("Cannot remove {}: {}", u8(probe), error.message());
                return sensitive;
            },
            [&] { lock_path(folder, locker); });
        m_case_sensitive.store(answer ? 1 : 0);
        return answer;
    } catch (const std::exception& error) {
        // Not kept: a later call may find the folder in a better state.
        log->error(with_trace("Cannot check for case sensitivity", error));
        return false;
    }
}

bool LocalClientMixin::is_equal_digests(const std::optional<QString>& local_digest,
    const std::optional<QString>& remote_digest, const QString& local_path,
    const std::optional<QString>& remote_digest_algorithm) const
{
    if (local_digest == remote_digest)
        return true;
    QString algorithm;
    if (remote_digest_algorithm && !remote_digest_algorithm->isEmpty()) {
        algorithm = *remote_digest_algorithm;
    } else {
        if (!remote_digest || remote_digest->isEmpty())
            return false;
        const auto guessed = quarmo::get_digest_algorithm(*remote_digest);
        if (!guessed)
            throw UnknownDigest(*remote_digest);
        algorithm = *guessed;
    }
    const auto info = try_get_info(local_path);
    if (!info)
        return false;
    return remote_digest && info->get_digest(algorithm) == *remote_digest;
}

// ----------------------------------------------------------------- changes

std::pair<QString, QString> LocalClientMixin::abspath_deduped(
    const QString& parent, const QString& name, const QString& old_name) const
{
    const QString safe = safe_filename(name).normalized(QString::NormalizationForm_C);
    const QString os_path = abspath(ref_join(parent, safe));
    check_no_link(os_path);
    if (safe == old_name || !lexists(os_path))
        return { os_path, safe };
    throw DuplicationDisabledError(QStringLiteral("De-duplication is disabled"));
}

QString LocalClientMixin::make_folder(const QString& parent, const QString& name) const
{
    const auto [os_path, safe] = abspath_deduped(parent, name);
    check_no_link(os_path);
    const int locker = unlock_ref(parent, false);
    with_cleanup(
        [&, path = os_path] {
            std::error_code error;
            fs::create_directories(fs_path(path), error);
            if (error)
                raise(error, path);
        },
        [&] { lock_ref(parent, locker); });
    return ref_join(parent, safe);
}

NewFile LocalClientMixin::get_new_file(const QString& parent, const QString& name) const
{
    const auto [os_path, safe] = abspath_deduped(parent, name);
    check_no_link(os_path);
    return { ref_join(parent, safe), os_path, safe };
}

FileInfo LocalClientMixin::rename(const QString& ref, const QString& to_name) const
{
    const QString cleaned = clean_ref(ref);
    if (cleaned.isEmpty())
        throw ValueError(QStringLiteral("Cannot rename the toplevel folder."));
    QString new_name = safe_filename(to_name).normalized(QString::NormalizationForm_C);
    const QString folder = ref_parent(cleaned);
    const QString old_name = ref_name(cleaned);
    const QString os_path = abspath(cleaned);

    // The volume sees both spellings as one name: the only clash would be
    // the item itself, so no clash test.
    const bool case_only = old_name != new_name
        && old_name.compare(new_name, Qt::CaseInsensitive) == 0 && !is_case_sensitive();
    QString target;
    if (case_only)
        target = abspath(ref_join(folder, new_name));
    else // before anything is unlocked: a clash leaves both items as they were
        std::tie(target, new_name) = abspath_deduped(folder, new_name, old_name);
    check_no_link(os_path);
    check_no_link(target);

    const int locker = unlock_ref(cleaned);
    bool renamed = false;
    return with_cleanup(
        [&] {
            if (case_only) {
                // Through a temporary name, coming back when the second step fails.
                const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
                const QString staging = download_dir();
                const QString temporary = staging.isEmpty()
                    ? join_os(abspath(folder), QLatin1Char('.') + uuid)
                    : join_os(staging, uuid);
                rename_or_refuse(os_path, temporary);
                try {
                    rename_or_refuse(temporary, target);
                } catch (...) {
                    try {
                        rename_or_refuse(temporary, os_path);
                    } catch (const std::exception& error) {
                        log->error(with_trace(
                            "Cannot move " + u8(temporary) + " back to " + u8(os_path), error));
                    }
                    throw;
                }
            } else if (old_name != new_name) {
                rename_or_refuse(os_path, target);
            }
            renamed = true;
            set_file_attribute(target);
            return get_info(ref_join(folder, new_name));
        },
        [&] {
            lock_path(os_path, locker & LOCKER_PARENT);
            // A renamed item stays writable: the caller sets it from the
            // server's rights. One that was not is as it was.
            if (!renamed)
                lock_path(os_path, locker & LOCKER_ITEM);
        });
}

FileInfo LocalClientMixin::move(
    const QString& ref, const QString& new_parent_ref, const std::optional<QString>& name) const
{
    const QString cleaned = clean_ref(ref);
    if (cleaned.isEmpty())
        throw ValueError(QStringLiteral("Cannot move the toplevel folder."));
    const auto [target, new_name]
        = abspath_deduped(new_parent_ref, name ? *name : ref_name(cleaned));
    const QString os_path = abspath(cleaned);
    check_no_link(os_path);
    check_no_link(target);

    const int locker = unlock_ref(cleaned);
    int new_parent_locker = 0;
    bool moved = false;
    return with_cleanup(
        [&, target = target, new_name = new_name] {
            new_parent_locker = unlock_ref(new_parent_ref, false);
            rename_or_refuse(os_path, target);
            moved = true;
            return get_info(ref_join(new_parent_ref, new_name));
        },
        [&, target = target] {
            lock_path(os_path, locker & LOCKER_PARENT);
            lock_ref(new_parent_ref, new_parent_locker);
            lock_path(moved ? target : os_path, locker & LOCKER_ITEM);
        });
}

void LocalClientMixin::delete_(const QString& ref) const
{
    const QString os_path = abspath(ref);
    if (!lexists(os_path))
        return;
    // The item may be a link (it goes, never what it points to), not a folder above it.
    check_no_link(os_path, false);
    log->debug("Trashing {}", u8(os_path));
    const int locker = unlock_for_removal(os_path);
    with_cleanup(
        [&] {
            try {
                trash(os_path);
            } catch (const OSError& error) {
                log->warn(
                    with_trace("Trash not possible, deleting permanently " + u8(os_path), error));
                try {
                    delete_final(ref);
                } catch (const OSError& final_error) {
                    log->warn("Cannot delete {}", u8(os_path));
                    throw TrashIssueError(
                        final_error.errnum(), final_error.text(), final_error.filename());
                }
            }
        },
        // The item itself stays as it is: gone, or writable after a failure.
        [&] { lock_path(os_path, locker & LOCKER_PARENT); });
}

void LocalClientMixin::delete_final(const QString& ref) const
{
    log->debug("Permanently deleting {}", u8(ref));
    const QString cleaned = clean_ref(ref);
    const QString os_path = abspath(cleaned);
    const QString folder = ref_parent(cleaned);
    check_no_link(os_path, false);
    const int locker = cleaned.isEmpty() ? 0 : unlock_ref(folder, false);
    with_cleanup(
        [&] {
            std::error_code error;
            const auto status = fs::symlink_status(fs_path(os_path), error);
            if (!fs::exists(status))
                return; // already gone
            if (fs::is_symlink(status)) {
                // The link goes, never what it points to.
                fs::remove(fs_path(os_path), error);
                if (error && error != std::errc::no_such_file_or_directory)
                    raise(error, os_path);
                return;
            }
            unset_path_readonly(os_path);
            if (fs::is_directory(status)) {
                std::optional<OSError> first;
                remove_tree(os_path, first);
                if (first)
                    throw *first;
                return;
            }
            fs::remove(fs_path(os_path), error);
            if (error && error != std::errc::no_such_file_or_directory)
                raise(error, os_path);
        },
        [&] {
            if (!cleaned.isEmpty())
                lock_ref(folder, locker);
        });
}

void LocalClientMixin::change_file_date(const QString& path, const std::optional<QString>& mtime,
    const std::optional<QString>& ctime) const
{
    log->debug("Setting file dates for {} (ctime={}, mtime={})", u8(path),
        u8(ctime.value_or(QStringLiteral("None"))), u8(mtime.value_or(QStringLiteral("None"))));
    const QString os_path = safe_long_path(path);
    check_no_link(os_path);
    if (ctime)
        change_created_time(os_path, parse_local_time(*ctime));
    if (mtime)
        set_access_and_modification_times(os_path, parse_local_time(*mtime));
}

void LocalClientMixin::set_readonly(const QString& ref) const
{
    const QString os_path = abspath(ref);
    check_no_link(os_path);
    set_path_readonly(os_path);
}

void LocalClientMixin::unset_readonly(const QString& ref) const
{
    const QString os_path = abspath(ref);
    check_no_link(os_path);
    if (QFileInfo::exists(os_path))
        unset_path_readonly(os_path);
}

int LocalClientMixin::unlock_ref(const QString& ref, bool unlock_parent, bool is_abs) const
{
    const QString os_path = is_abs ? ref : abspath(ref);
    check_no_link(os_path);
    return unlock_path(os_path, unlock_parent);
}

void LocalClientMixin::lock_ref(const QString& ref, int locker, bool is_abs) const
{
    const QString os_path = is_abs ? ref : abspath(ref);
    if (locker != 0)
        check_no_link(os_path);
    lock_path(os_path, locker);
}

// ----------------------------------------------------------------- attributes

void LocalClientMixin::set_remote_id(
    const QString& ref, const QString& value, const QString& name) const
{
    set_remote_id(ref, encode_attribute_value(value), name);
}

void LocalClientMixin::set_remote_id(
    const QString& ref, const QByteArray& value, const QString& name) const
{
    const QString path = abspath(ref);
    check_no_link(path);
    log->debug("Setting xattr {} with value {} on {}", u8(name), value.toStdString(), u8(path));
    set_path_remote_id(path, value, name);
}

QString LocalClientMixin::get_remote_id(const QString& ref, const QString& name) const
{
    const QString path = abspath(ref);
    const QString value = get_path_remote_id(path, name);
    log->debug("Getting xattr {} from {}: {}", u8(name), u8(path), u8(value));
    return value;
}

void LocalClientMixin::remove_remote_id(const QString& ref, const QString& name, bool cleanup) const
{
    const QString path = abspath(ref);
    check_no_link(path);
    log->debug("Removing xattr {} from {}", u8(name), u8(path));
    const int locker = unlock_path(path, false);
    with_cleanup(
        [&] {
            try {
                remove_remote_id_impl(path, name);
            } catch (const OSError& error) {
                // 93: a missing attribute on macOS.
                if (error.errnum() != ENOENT && error.errnum() != 93)
                    throw;
            }
        },
        [&] {
            if (!cleanup)
                lock_path(path, locker);
        });
}

void LocalClientMixin::set_root_id(const QString& value) const
{
    set_remote_id(QString(), value, ROOT_ID);
}

void LocalClientMixin::set_root_id(const QByteArray& value) const
{
    set_remote_id(QString(), value, ROOT_ID);
}

QString LocalClientMixin::get_root_id() const
{
    return get_remote_id(QString(), ROOT_ID);
}

void LocalClientMixin::remove_root_id(bool cleanup) const
{
    remove_remote_id(QString(), ROOT_ID, cleanup);
}

void LocalClientMixin::clean_xattr_folder_recursive(const QString& ref, bool cleanup) const
{
    for (const FileInfo& child : get_children_info(ref)) {
        // A link's attributes are those of what it points to, which may be
        // outside the tree or up it: the walk never goes through one.
        if (is_symlink(child.filepath))
            continue;
        try {
            remove_remote_id(child.path, REMOTE_ID, cleanup);
        } catch (const std::exception& error) {
            log->warn(with_trace("Cannot clean " + u8(child.filepath), error));
        }
        if (child.folderish)
            clean_xattr_folder_recursive(child.path, cleanup);
    }
}

void LocalClientMixin::clean_xattr_root() const
{
    try {
        remove_root_id(true);
    } catch (const std::exception&) {
        // The marker may be missing or the volume may refuse: nothing to undo.
    }
    clean_xattr_folder_recursive(QString(), true);
}

} // namespace qferrow
