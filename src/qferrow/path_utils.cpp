#include "qferrow/path_utils.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStorageInfo>
#include <QUuid>

#include <sys/stat.h>
#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

#include "qferrow/exceptions.h"
#include "qferrow/logger.h"
#include "qferrow/lru_cache.h"
#include "qferrow/options.h"
#include "qferrow/repr.h"

namespace qferrow {

namespace {

const auto log = get_logger("qferrow.utils");

QByteArray encoded(const QString& path)
{
    return QFile::encodeName(path);
}

[[noreturn]] void raise_os_error(int errnum, const QString& path)
{
    throw OSError(errnum, {}, path);
}

std::filesystem::path fs_path(const QString& path)
{
#if defined(_WIN32)
    return std::filesystem::path(path.toStdWString());
#else
    return std::filesystem::path(encoded(path).toStdString());
#endif
}

// The entry's name as text, or no value when it is not valid in the
// file-system encoding (such names are logged and skipped).
std::optional<QString> fs_text(const std::filesystem::path& path)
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

bool lexists(const QString& path)
{
#if defined(_WIN32)
    return QFileInfo::exists(path) || QFileInfo(path).isSymLink();
#else
    struct stat st;
    return ::lstat(encoded(path).constData(), &st) == 0;
#endif
}

// Both names lead to one item (hard links, or one item under two spellings).
bool same_item(const QString& a, const QString& b)
{
    std::error_code error;
    return std::filesystem::equivalent(fs_path(a), fs_path(b), error) && !error;
}

QString parent_of(const QString& path)
{
    return QFileInfo(path).path();
}

QString join(const QString& folder, const QString& name)
{
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

// Longest existing prefix made real, the rest appended as written.
QString resolve_lenient(const QString& absolute)
{
    QString head = absolute;
    QStringList tail;
    while (true) {
        const QString canonical = QFileInfo(head).canonicalFilePath();
        if (!canonical.isEmpty()) {
            if (tail.isEmpty())
                return canonical;
            return QDir::cleanPath(canonical + QLatin1Char('/') + tail.join(QLatin1Char('/')));
        }
        const QFileInfo info(head);
        const QString parent = info.path();
        if (parent == head || info.fileName().isEmpty())
            return QDir::cleanPath(absolute);
        tail.prepend(info.fileName());
        head = parent;
    }
}

bool name_is_ignored(const QString& name, const TreeFilter& filter)
{
    const QString lower = name.toLower();
    for (const QString& prefix : filter.ignored_prefixes) {
        if (lower.startsWith(prefix))
            return true;
    }
    for (const QString& suffix : filter.ignored_suffixes) {
        if (lower.endsWith(suffix))
            return true;
    }
    return false;
}

// false: the visitor asked to stop.
bool list_tree(const std::filesystem::path& folder, const QString& folder_text,
    const TreeFilter& filter, const TreeVisitor& visit)
{
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    if (error) {
        log->warn("Cannot browse {}", u8(repr(folder_text)));
        return true;
    }
    if (name_is_ignored(QFileInfo(folder_text).fileName(), filter)) {
        log->debug("Ignored path for Direct Transfer: {}", u8(folder_text));
        return true;
    }
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(folder, error))) {
        log->debug("Ignored symlink path for Direct Transfer: {}", u8(folder_text));
        return true;
    }
    if (!visit(folder_text, 0))
        return false;

    for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
        if (error)
            break;
        const auto& entry = *it;
        const auto text = fs_text(entry.path());
        if (!text) {
            log->warn("Skipping a name that is not valid text in {}", u8(folder_text));
            continue;
        }
        if (name_is_ignored(QFileInfo(*text).fileName(), filter)) {
            log->debug("Ignored path for Direct Transfer: {}", u8(*text));
            continue;
        }
        std::error_code kind_error;
        const auto status = entry.symlink_status(kind_error);
        if (kind_error) {
            log->warn("Error calling is_dir() on {}: {}", u8(*text), kind_error.message());
            continue;
        }
        if (std::filesystem::is_symlink(status)) {
            log->debug("Ignored symlink path for Direct Transfer: {}", u8(*text));
            continue;
        }
        if (std::filesystem::is_directory(status)) {
            if (!list_tree(entry.path(), *text, filter, visit))
                return false;
        } else if (std::filesystem::is_regular_file(status)) {
            std::error_code size_error;
            const auto size = entry.file_size(size_error);
            if (size_error) {
                log->warn("Error calling is_dir() on {}: {}", u8(*text), size_error.message());
                continue;
            }
            if (!visit(*text, static_cast<qint64>(size)))
                return false;
        }
    }
    if (error)
        log->warn("Cannot browse {}: {}", u8(repr(folder_text)), error.message());
    return true;
}

void chmod_exact(const QString& path, bool folder, bool writable)
{
#if defined(_WIN32)
    // Only the owner-write bit counts there: it maps to the read-only attribute.
    QFile::Permissions perms = QFile::ReadOwner | QFile::ReadGroup;
    if (writable)
        perms |= QFile::WriteOwner | QFile::WriteGroup;
    if (folder)
        perms |= QFile::ExeOwner | QFile::ExeGroup;
    if (!QFile::setPermissions(path, perms))
        raise_os_error(EACCES, path);
#else
    Q_UNUSED(folder)
    struct stat st;
    if (::stat(encoded(path).constData(), &st) != 0)
        raise_os_error(errno, path);
    const mode_t current = st.st_mode & 07777;
    mode_t mode = current & ~mode_t(0222);
    if (writable)
        mode = current | 0200 | (((current & 0044) >> 1) & ~mode_t(user_umask()) & 0022);
    if (mode != current && ::chmod(encoded(path).constData(), mode) != 0)
        raise_os_error(errno, path);
#endif
}

bool stat_kind(const QString& path, bool& folder, unsigned& mode)
{
    struct stat st;
    if (::stat(encoded(path).constData(), &st) != 0)
        return false;
    folder = S_ISDIR(st.st_mode);
    mode = static_cast<unsigned>(st.st_mode) & 07777u;
    return true;
}

} // namespace

// ----------------------------------------------------------------- path forms

QString normalized_path(const QString& path)
{
    QString text = path.isEmpty() ? QDir::currentPath() : QDir::fromNativeSeparators(path);
    if (text == QLatin1String("~") || text.startsWith(QLatin1String("~/")))
        text = QDir::homePath() + text.mid(1);
    if (QDir::isRelativePath(text))
        text = QDir::current().absoluteFilePath(text);
    const QString real = resolve_lenient(text);
    return WINDOWS ? QDir::toNativeSeparators(real) : real;
}

QString normalized_path(const QByteArray& path)
{
    return normalized_path(QFile::decodeName(path));
}

QString expand_vars(const QString& text, bool windows)
{
    if (!text.contains(QLatin1Char('$')) && !(windows && text.contains(QLatin1Char('%'))))
        return text;
    static const QRegularExpression posix(QStringLiteral("\\$(\\w+|\\{[^}]*\\})"));
    static const QRegularExpression percent(QStringLiteral("%([^%]+)%"));
    const auto env = QProcessEnvironment::systemEnvironment();
    const auto expand = [&](const QString& input, const QRegularExpression& pattern, bool braces) {
        QString out;
        int last = 0;
        auto it = pattern.globalMatch(input);
        while (it.hasNext()) {
            const auto match = it.next();
            QString name = match.captured(1);
            if (braces && name.startsWith(QLatin1Char('{')))
                name = name.mid(1, name.size() - 2);
            out += input.mid(last, match.capturedStart() - last);
            out += env.contains(name) ? env.value(name) : match.captured(0);
            last = match.capturedEnd();
        }
        return out + input.mid(last);
    };
    QString result = expand(text, posix, true);
    if (windows)
        result = expand(result, percent, false);
    return result;
}

QString normalize_and_expand_path(const QString& text)
{
    return normalized_path(expand_vars(text));
}

QString long_path_form(const QString& normalized)
{
    if (normalized.startsWith(QLatin1String("\\\\")))
        return normalized;
    return QStringLiteral("\\\\?\\") + normalized;
}

QString safe_long_path(const QString& path)
{
    if (!WINDOWS)
        return path;
    return long_path_form(normalized_path(path));
}

bool path_is_unc_name(const QString& path, bool windows)
{
    if (!windows || !path.startsWith(QLatin1String("\\\\")))
        return false;
    return path.startsWith(QLatin1String("\\\\?\\UNC\\"))
        || (path.size() > 2 && path.at(2) != QLatin1Char('?'));
}

QString find_resource_in(const QString& res_dir, const QString& folder, const QString& file)
{
    static LruCache<QStringList, QString> cache(16);
    return cache.get_or_compute({ res_dir, folder, file }, [&] {
        QString path = join(res_dir, folder);
        if (!file.isEmpty())
            path = join(path, file);
        return normalized_path(path);
    });
}

QString find_icon_in(const QString& res_dir, const QString& icon)
{
    static LruCache<QStringList, QString> cache(16);
    return cache.get_or_compute({ res_dir, icon },
        [&] { return find_resource_in(res_dir, QStringLiteral("icons"), icon); });
}

QString find_resource(const QString& folder, const QString& file)
{
    return find_resource_in(options().get_text(QStringLiteral("res_dir")), folder, file);
}

QString find_icon(const QString& icon)
{
    return find_icon_in(options().get_text(QStringLiteral("res_dir")), icon);
}

// ----------------------------------------------------------------- names

QString safe_filename(const QString& name, const QString& replacement, OsKind os)
{
    // Not cached: a scan asks once for each of many names, and a lookup
    // cost more than this one pass.
    static const QString mac = QStringLiteral("/\\:|");
    static const QString windows = QStringLiteral("?*/\\\"<>:|");
    static const QString linux_chars = QStringLiteral("/\\|");
    const QString& forbidden = os == OsKind::Mac ? mac
        : os == OsKind::Windows                  ? windows
                                                 : linux_chars;

    QString text = name;
    if (os == OsKind::Windows) {
        int end = text.size();
        while (end > 0
            && (text.at(end - 1) == QLatin1Char(' ') || text.at(end - 1) == QLatin1Char('.')))
            --end;
        text.truncate(end);
    }
    const auto replaced = [&](QChar c) {
        return c.unicode() < 0x20 || c.unicode() == 0x7f || forbidden.contains(c);
    };
    QString out;
    if (std::none_of(text.cbegin(), text.cend(), replaced)) {
        out = text; // the common case: shared, not copied
    } else {
        out.reserve(text.size());
        for (const QChar c : text) {
            if (replaced(c))
                out += replacement;
            else
                out += c;
        }
    }
    if (out.isEmpty() || out == QLatin1String(".") || out == QLatin1String(".."))
        throw ValueError(QStringLiteral("Invalid file name %1").arg(repr(name)));
    return out;
}

QString normalize_event_filename(const QString& path, bool action)
{
    QString current = path;
    const QString stripped = path.trimmed();

    if (!WINDOWS && action && current != stripped && QFileInfo::exists(current)
        && !QFileInfo(current).isDir()) {
        log->info("Forcing space normalization: {} -> {}", u8(current), u8(stripped));
        if (!rename_without_replacing(current, stripped))
            return current;
        current = stripped;
    }

    QString result = current.normalized(QString::NormalizationForm_C);
    const int slash = result.lastIndexOf(QLatin1Char('/'));
    const QString name = result.mid(slash + 1);
    if (!name.isEmpty()) {
        try {
            result = result.left(slash + 1) + safe_filename(name);
        } catch (const ValueError&) {
            // "." or ".." as an event's last component: nothing to make safe.
        }
    }

    if (WINDOWS && QFileInfo::exists(current)) {
        const QString real = normalized_path(current);
        result = join(parent_of(QDir::fromNativeSeparators(real)), QFileInfo(result).fileName());
    }

    if (!MAC && action && current != result && QFileInfo::exists(current)) {
        // The item is renamed inside its own folder. A folder part that is not
        // in normal form on disk (its own renaming was refused, or is yet to
        // come) is kept: renaming across would move the item into another folder.
        QString target = result;
        if (parent_of(current) != parent_of(result))
            target = join(parent_of(current), QFileInfo(result).fileName());
        if (target == current)
            return current;
        log->info("Forcing normalization: {} -> {}", u8(current), u8(target));
        if (!rename_without_replacing(current, target))
            return current;
        return target;
    }
    return result;
}

void safe_rename(const QString& src, const QString& dst)
{
    if (std::rename(encoded(src).constData(), encoded(dst).constData()) == 0)
        return;
    const int error = errno;
    // POSIX replaces a destination file by itself; Windows refuses.
    if (error == EEXIST && QFileInfo(dst).isFile()) {
        log->info("Deleting {} to rename {} in its place", u8(dst), u8(src));
        if (!QFile::remove(dst))
            raise_os_error(EACCES, dst);
        if (std::rename(encoded(src).constData(), encoded(dst).constData()) == 0)
            return;
        raise_os_error(errno, src);
    }
    raise_os_error(error, src);
}

bool rename_without_replacing(const QString& src, const QString& dst)
{
    const auto refuse = [&] {
        log->warn("Not renaming {} to {}: another item already has that name", u8(src), u8(dst));
        return false;
    };
#if defined(__linux__) && defined(RENAME_NOREPLACE)
    if (::renameat2(AT_FDCWD, encoded(src).constData(), AT_FDCWD, encoded(dst).constData(),
            RENAME_NOREPLACE)
        == 0)
        return true;
    const int error = errno;
    if (error != EEXIST && error != EINVAL && error != ENOSYS)
        raise_os_error(error, src);
        // EINVAL/ENOSYS: the file system cannot do it atomically; check, then rename.
#endif
    if (lexists(dst) && !same_item(src, dst))
        return refuse();
    if (std::rename(encoded(src).constData(), encoded(dst).constData()) != 0)
        raise_os_error(errno, src);
    return true;
}

QString increment_local_folder(const QString& base, const QString& name)
{
    QString folder = join(base, name);
    for (int i = 2; QFileInfo(folder).isDir(); ++i)
        folder = join(base, name + QLatin1Char(' ') + QString::number(i));
    return folder;
}

std::pair<bool, std::optional<bool>> is_generated_tmp_file(
    const QString& name, const QStringList& ignored_suffixes, const QStringList& ignored_files)
{
    for (const QString& suffix : ignored_suffixes) {
        if (name.endsWith(suffix))
            return { true, false };
    }
    static const QRegularExpression hex8(QStringLiteral("\\A[0-9a-fA-F]{8}\\z"));
    if (hex8.match(name).hasMatch())
        return { true, true };
    if (name.size() >= 2 && name.startsWith(QLatin1Char('#')) && name.endsWith(QLatin1Char('#')))
        return { true, false };
    if (!ignored_files.isEmpty()) {
        static LruCache<QStringList, QRegularExpression> compiled(4);
        const QRegularExpression pattern = compiled.get_or_compute(ignored_files, [&] {
            QRegularExpression re(
                QStringLiteral("\\A(?:") + ignored_files.join(QLatin1Char('|')) + QLatin1Char(')'));
            if (!re.isValid())
                log->warn("Invalid pattern in ignored_files: {}", u8(re.errorString()));
            return re;
        });
        if (pattern.isValid() && pattern.match(name.toLower()).hasMatch())
            return { true, false };
    }
    return { false, std::nullopt };
}

std::pair<bool, std::optional<bool>> is_generated_tmp_file(const QString& name)
{
    return is_generated_tmp_file(name, options().get_list(QStringLiteral("ignored_suffixes")),
        options().get_list(QStringLiteral("ignored_files")));
}

std::pair<QString, QString> find_real_office_file(const QString& lock_path)
{
    const QFileInfo lock(lock_path);
    const QString folder = lock.path();
    const QString candidate = lock.fileName().mid(2);
    if (candidate.isEmpty())
        return {};
    const QString direct = join(folder, candidate);
    if (lexists(direct))
        return { direct, candidate };

    // Word replaces the first one or two characters of a longer name with "~$".
    // Any file ending like the candidate with one or two characters more is a
    // possible owner; only a single possible owner identifies the document (the
    // "same extension" guess would lock whatever document the folder lists first).
    std::error_code error;
    std::filesystem::directory_iterator it(fs_path(folder), error);
    if (error)
        return {};
    std::optional<QString> found;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
        if (error)
            return {};
        const auto text = fs_text(it->path().filename());
        if (!text || text->startsWith(QLatin1String("~$")))
            continue;
        const int extra = text->size() - candidate.size();
        if ((extra == 1 || extra == 2) && text->endsWith(candidate)) {
            std::error_code kind;
            if (!it->is_regular_file(kind) || kind)
                continue;
            if (found)
                return {};
            found = *text;
        }
    }
    if (!found)
        return {};
    return { join(folder, *found), *found };
}

std::pair<QString, QString> find_real_libreoffice_file(const QString& lock_path)
{
    const QFileInfo lock(lock_path);
    const QString name = lock.fileName();
    if (name.size() <= 8)
        return {};
    const QString document = name.mid(7, name.size() - 8);
    return { join(lock.path(), document), document };
}

// ----------------------------------------------------------------- folders, space, trees

QString get_default_local_folder(const QString& home)
{
    QString base;
    if (WINDOWS) {
        const QString documents
            = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
        if (!documents.isEmpty()) {
            base = normalized_path(documents);
        } else {
            log->warn("Access denied to the API SHGetFolderPath, falling back on manual detection");
            base = join(home, QStringLiteral("Documents"));
        }
    } else {
        base = normalized_path(home);
    }
    return increment_local_folder(base, QString::fromUtf8(APP_NAME));
}

QString get_default_local_folder()
{
    return get_default_local_folder(options().get_text(QStringLiteral("home")));
}

FoldersToMake::FoldersToMake(const QString& folder)
    : m_folder(QDir::cleanPath(folder))
{
    for (QString path = m_folder; !QFileInfo::exists(path);) {
        m_first_made = path;
        const QString parent = QFileInfo(path).path();
        if (parent == path)
            break;
        path = parent;
    }
}

void FoldersToMake::remove_made() const
{
    if (m_first_made.isEmpty())
        return;
    // Only empty folders: anything inside was put there by someone else meanwhile.
    for (QString path = m_folder;; path = QFileInfo(path).path()) {
        if (QFileInfo::exists(path) && !QDir().rmdir(path)) {
            log->warn("Cannot remove the folder {} that the binding made", u8(repr(path)));
            return;
        }
        if (path == m_first_made)
            return;
    }
}

bool is_mount_point(const QString& folder)
{
    if (WINDOWS)
        return false;
    struct stat self, parent;
    return ::stat(encoded(folder).constData(), &self) == 0 && S_ISDIR(self.st_mode)
        && ::stat(encoded(join(folder, QStringLiteral(".."))).constData(), &parent) == 0
        && (parent.st_dev != self.st_dev || parent.st_ino == self.st_ino);
}

QString find_suitable_tmp_dir(const QString& sync_folder, const QString& home_folder)
{
    const QString sibling = join(parent_of(sync_folder), QFileInfo(home_folder).fileName());
    if (WINDOWS) {
        static const QRegularExpression drive(QStringLiteral("\\A[A-Za-z]:\\z"));
        if (drive.match(sync_folder).hasMatch())
            throw ValueError(QStringLiteral("The local sync folder cannot be the drive itself"));
        const QStorageInfo a(sync_folder), b(home_folder);
        if (a.rootPath().compare(b.rootPath(), Qt::CaseInsensitive) == 0)
            return home_folder;
        return sibling;
    }
    if (is_mount_point(sync_folder))
        throw ValueError(QStringLiteral("The local sync folder cannot be the mount point itself"));
    struct stat sync_st, home_st;
    const bool sync_ok = ::stat(encoded(sync_folder).constData(), &sync_st) == 0;
    if (!sync_ok || ::stat(encoded(home_folder).constData(), &home_st) != 0)
        return home_folder;
    if (sync_st.st_dev == home_st.st_dev)
        return home_folder;
    return sibling;
}

QString find_suitable_direct_edit_dir(const QString& predefined)
{
    if (!path_is_unc_name(predefined))
        return predefined;
    return join(QDir::tempPath(),
        QStringLiteral("direct-edit-") + QUuid::createUuid().toString(QUuid::WithoutBraces));
}

DiskSpace disk_space(const QString& folder)
{
    QString path = QFileInfo(folder.isEmpty() ? QDir::currentPath() : folder).absoluteFilePath();
    while (true) {
        const QStorageInfo storage(path);
        if (storage.isValid() && storage.isReady())
            return { storage.bytesTotal() - storage.bytesFree(), storage.bytesAvailable() };
        const QString parent = parent_of(path);
        if (parent == path)
            return {};
        path = parent;
    }
}

bool is_large_file(qint64 size, qint64 big_file_mib)
{
    return size >= big_file_mib * 1048576;
}

bool is_large_file(qint64 size)
{
    return is_large_file(size, options().get_int(QStringLiteral("big_file")));
}

TreeFilter TreeFilter::from_options()
{
    return { options().get_list(QStringLiteral("ignored_prefixes")),
        options().get_list(QStringLiteral("ignored_suffixes")) };
}

bool get_tree_list(const QString& path, const TreeFilter& filter, const TreeVisitor& visit)
{
    return list_tree(fs_path(path), path, filter, visit);
}

bool get_tree_list(const QString& path, const TreeVisitor& visit)
{
    return get_tree_list(path, TreeFilter::from_options(), visit);
}

// ----------------------------------------------------------------- read-only locker

bool path_is_writable(const QString& path)
{
#if defined(_WIN32)
    const QFileInfo info(path);
    return info.isDir() || info.isWritable();
#else
    if (::geteuid() == 0) {
        // Root passes every access check: the owner-write bit tells whether
        // the item was made read-only, so that it is restored afterwards.
        bool folder = false;
        unsigned mode = 0;
        return stat_kind(path, folder, mode) && (mode & 0200u);
    }
    return ::access(encoded(path).constData(), W_OK) == 0;
#endif
}

void set_path_readonly(const QString& path)
{
    bool folder = false;
    unsigned mode = 0;
    if (!stat_kind(path, folder, mode))
        raise_os_error(errno, path);
    chmod_exact(path, folder, false);
}

void unset_path_readonly(const QString& path)
{
    bool folder = false;
    unsigned mode = 0;
    if (!stat_kind(path, folder, mode))
        raise_os_error(errno, path);
    if (!(mode & 0200u))
        chmod_exact(path, folder, true);
}

std::optional<unsigned> path_mode(const QString& path)
{
    bool folder = false;
    unsigned mode = 0;
    if (!stat_kind(path, folder, mode))
        return std::nullopt;
    return mode;
}

void set_path_mode(const QString& path, unsigned mode)
{
#if defined(_WIN32)
    // Only the owner-write bit means something there: the read-only attribute.
    if (mode & 0200u)
        unset_path_readonly(path);
    else
        set_path_readonly(path);
#else
    if (::chmod(encoded(path).constData(), static_cast<mode_t>(mode & 07777u)) != 0)
        raise_os_error(errno, path);
#endif
}

int unlock_path(const QString& path, bool unlock_parent)
{
    int locker = 0;
    if (unlock_parent) {
        const QString parent = parent_of(path);
        if (QFileInfo::exists(parent) && !path_is_writable(parent)) {
            unset_path_readonly(parent);
            locker |= LOCKER_PARENT;
        }
    }
    if (QFileInfo::exists(path) && !path_is_writable(path)) {
        unset_path_readonly(path);
        locker |= LOCKER_ITEM;
    }
    return locker;
}

void lock_path(const QString& path, int locker)
{
    if (locker & LOCKER_ITEM)
        set_path_readonly(path);
    if (locker & LOCKER_PARENT)
        set_path_readonly(parent_of(path));
}

unsigned user_umask()
{
#if defined(_WIN32)
    return 0;
#else
    static const unsigned mask = [] {
        // Asking umask() sets it: the kernel's record of it is read instead,
        // which no other thread can see change.
        QFile status(QStringLiteral("/proc/self/status"));
        if (status.open(QIODevice::ReadOnly)) {
            for (const QByteArray& line : status.readAll().split('\n')) {
                if (line.startsWith("Umask:")) {
                    bool ok = false;
                    const unsigned value = line.mid(6).trimmed().toUInt(&ok, 8);
                    if (ok)
                        return value & 0777u;
                }
            }
        }
        return 022u;
    }();
    return mask;
#endif
}

// ----------------------------------------------------------------- the home folder's own files

bool make_owner_only_fd(int fd)
{
#if defined(_WIN32)
    Q_UNUSED(fd)
    return true;
#else
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return false;
    const mode_t mode = st.st_mode & 07777;
    if (!(mode & 077))
        return true;
    return ::fchmod(fd, S_ISDIR(st.st_mode) ? (mode & 0700) | 0700 : mode & 0700) == 0;
#endif
}

bool make_owner_only(const QString& path)
{
#if defined(_WIN32)
    Q_UNUSED(path)
    return true;
#else
    // By name, never through a descriptor opened here: closing one drops every
    // lock this process holds on the file, SQLite's on an open database among
    // them. Another process closing its connection would then take the
    // database's write-ahead log for unused and delete it under ours.
    const QByteArray name = encoded(path);
    struct stat st;
    if (::fstatat(AT_FDCWD, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    // A link is not ours to change.
    if (S_ISLNK(st.st_mode))
        return true;
    const mode_t mode = st.st_mode & 07777;
    if (!(mode & 077))
        return true;
    const mode_t wanted = S_ISDIR(st.st_mode) ? (mode & 0700) | 0700 : mode & 0700;
    // Not through a link put in its place meanwhile (the C library answers
    // EOPNOTSUPP for one, and also where it cannot tell without /proc).
    bool done = ::fchmodat(AT_FDCWD, name.constData(), wanted, AT_SYMLINK_NOFOLLOW) == 0;
    if (!done && errno == EOPNOTSUPP) {
        if (::fstatat(AT_FDCWD, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0
            && S_ISLNK(st.st_mode))
            return true;
        done = ::chmod(name.constData(), wanted) == 0;
    }
    if (!done && errno == ENOENT)
        return true;
    if (!done)
        log->warn("Cannot restrict the access to {} to its owner", u8(path));
    return done;
#endif
}

bool make_owner_only_folder(const QString& path)
{
#if defined(_WIN32)
    return QDir().mkpath(path);
#else
    QStringList missing;
    QString current = QDir::cleanPath(QDir(path).absolutePath());
    struct stat st;
    while (::stat(encoded(current).constData(), &st) != 0) {
        if (errno != ENOENT)
            return false;
        missing.prepend(current);
        const QString parent = QFileInfo(current).path();
        if (parent == current)
            break;
        current = parent;
    }
    if (missing.isEmpty()) {
        if (S_ISDIR(st.st_mode))
            return true;
        errno = ENOTDIR;
        return false;
    }
    for (const QString& folder : missing) {
        if (::mkdir(encoded(folder).constData(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    return true;
#endif
}

void tighten_home_folder(const QString& home, const QStringList& skipped)
{
#if defined(_WIN32)
    Q_UNUSED(home)
    Q_UNUSED(skipped)
#else
    std::vector<QString> folders { home };
    while (!folders.empty()) {
        const QString folder = folders.back();
        folders.pop_back();
        make_owner_only(folder);
        std::error_code error;
        for (std::filesystem::directory_iterator it(fs_path(folder), error), end;
             !error && it != end; it.increment(error)) {
            const auto name = fs_text(it->path().filename());
            if (!name)
                continue;
            const QString child = join(folder, *name);
            if (skipped.contains(child))
                continue;
            std::error_code kind_error;
            const auto status = it->symlink_status(kind_error);
            if (kind_error || std::filesystem::is_symlink(status))
                continue;
            if (std::filesystem::is_directory(status))
                folders.push_back(child);
            else if (std::filesystem::is_regular_file(status))
                make_owner_only(child);
        }
    }
#endif
}

} // namespace qferrow
