/*
 * Keeps ids in named streams of files and folders, and handles attributes, creation times, the
 * recycle bin and folder icons through the Win32 API. Win32 calls take paths through wide(), while
 * Qt calls take them through qt_path(); failures are mostly turned into OSError by
 * raise_windows(). Writing or removing a stream may need the read-only attribute lifted for a
 * moment, and a write is followed by putting the item's times back. set_folder_icon() itself
 * leaves a folder read-only, which is one case where that second attempt matters.
 */
#include "qferrow/client/local/windows/local_client.h"

#include <cerrno>
#include <string>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <windows.h>

#include "qferrow/logger.h"
#include "qferrow/path_utils.h"

namespace qferrow {

namespace {

const auto log = get_logger("qferrow.client.local.windows");

std::wstring wide(const QString& path)
{
    return path.toStdWString();
}

// "C:\a.txt" with the name "id" gives "C:\a.txt:id", which addresses the stream and leaves the
// file's main content alone.
std::wstring stream_of(const QString& path, const QString& name)
{
    return wide(path + QLatin1Char(':') + name);
}

// Qt takes plain paths and adds the long-path prefix itself.
QString qt_path(const QString& path)
{
    // The longer prefix is tested first because the shorter one matches it too:
    // "\\?\UNC\srv\share" must become "\\srv\share", not "UNC\srv\share". "\\?\C:\a" becomes
    // "C:\a".
    if (path.startsWith(QLatin1String("\\\\?\\UNC\\")))
        return QStringLiteral("\\\\") + path.mid(8);
    if (path.startsWith(QLatin1String("\\\\?\\")))
        return path.mid(4);
    return path;
}

int errno_of(DWORD code)
{
    // A file held open by another program is reported like a refused access; codes not listed
    // become EIO, and raise_windows() keeps the original number in the message.
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    default:
        return EIO;
    }
}

[[noreturn]] void raise_windows(DWORD code, const QString& path)
{
    throw OSError(errno_of(code), QStringLiteral("[WinError %1]").arg(code), path);
}

// 0 or the system error code.
DWORD write_stream(const QString& path, const QString& name, const QByteArray& value)
{
    // CREATE_ALWAYS empties an existing stream, so a shorter value leaves no tail of the former
    // one. The share flags let other programs keep the item open.
    const HANDLE handle = ::CreateFileW(stream_of(path, name).c_str(), GENERIC_WRITE,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return ::GetLastError();
    DWORD written = 0;
    // Filled in before CloseHandle(), which may change the last error.
    DWORD code = 0;
    if (!::WriteFile(handle, value.constData(), static_cast<DWORD>(value.size()), &written, nullptr)
        || written != static_cast<DWORD>(value.size()))
        code = ::GetLastError();
    else if (!::FlushFileBuffers(handle)) // on disk before the call returns
        code = ::GetLastError();
    ::CloseHandle(handle);
    return code;
}

void restore_times(const QString& path, const FILETIME& access, const FILETIME& write)
{
    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder, and the right to write
    // attributes is enough to set times.
    const HANDLE handle = ::CreateFileW(wide(path).c_str(), FILE_WRITE_ATTRIBUTES,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        raise_windows(::GetLastError(), path);
    // The null creation time leaves that one unchanged.
    const BOOL done = ::SetFileTime(handle, nullptr, &access, &write);
    const DWORD code = done ? 0 : ::GetLastError();
    ::CloseHandle(handle);
    if (!done)
        raise_windows(code, path);
}

// The Unix epoch, 0 ms, gives 116444736000000000 ticks, split into the high half 0x019DB1DE and
// the low half 0xD53E8000.
FILETIME filetime_of(const QDateTime& when)
{
    // 100-nanosecond steps since 1601-01-01 UTC.
    const ULONGLONG ticks
        = static_cast<ULONGLONG>(when.toMSecsSinceEpoch() + Q_INT64_C(11644473600000)) * 10000u;
    FILETIME out;
    out.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
    out.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return out;
}

} // namespace

// ----------------------------------------------------------------- attributes

void LocalClientMixin::set_path_remote_id(
    const QString& path, const QByteArray& value, const QString& name)
{
    const int locker = unlock_path(path, false);
    try {
        // The times are read before the stream is written, because that write can change the
        // item's last write time.
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (!::GetFileAttributesExW(wide(path).c_str(), GetFileExInfoStandard, &data)) {
            // A missing item is passed over without an error, as nothing is left to mark.
            const DWORD code = ::GetLastError();
            if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND)
                raise_windows(code, path);
        } else {
            DWORD code = write_stream(path, name, value);
            if (code == ERROR_ACCESS_DENIED) {
                // A folder with the read-only attribute refuses its streams.
                unset_path_readonly(path);
                // The result is kept in `code` while the read-only attribute is put back, so a
                // second failure is raised only after that.
                code = write_stream(path, name, value);
                set_path_readonly(path);
            }
            if (code != 0)
                raise_windows(code, path);
            restore_times(path, data.ftLastAccessTime, data.ftLastWriteTime);
        }
    } catch (...) {
        // A failure to relock is only logged; the `throw;` below then passes on the error that
        // interrupted the write.
        try {
            lock_path(path, locker);
        } catch (const std::exception& error) {
            log->warn("Cannot restore the read-only state of {}: {}", u8(path), error.what());
        }
        throw;
    }
    lock_path(path, locker);
}

QString LocalClientMixin::get_path_remote_id(const QString& path, const QString& name)
{
    const HANDLE handle = ::CreateFileW(stream_of(path, name).c_str(), GENERIC_READ,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_ATTRIBUTE_NORMAL, nullptr);
    // A missing stream, a missing item and a refused access all give a null string; nothing is
    // raised.
    if (handle == INVALID_HANDLE_VALUE)
        return {};
    QByteArray value;
    char buffer[4096];
    DWORD read = 0;
    bool failed = false;
    // Reads until a successful call returns 0 bytes: a value of 5000 bytes arrives as 4096, then
    // 904, then 0.
    while (true) {
        if (!::ReadFile(handle, buffer, sizeof buffer, &read, nullptr)) {
            failed = true;
            break;
        }
        if (read == 0)
            break;
        value.append(buffer, static_cast<int>(read));
    }
    ::CloseHandle(handle);
    // A value cut short by a read error is dropped whole, so that part of an id is never taken for
    // an id.
    return failed ? QString() : decode_attribute_value(value);
}

void LocalClient::remove_remote_id_impl(const QString& path, const QString& name) const
{
    const std::wstring stream = stream_of(path, name);
    if (::DeleteFileW(stream.c_str()))
        return;
    DWORD code = ::GetLastError();
    // The same remedy as in set_path_remote_id(): lift the read-only attribute, try once more, and
    // put it back before any error is raised.
    if (code == ERROR_ACCESS_DENIED) {
        unset_path_readonly(path);
        code = ::DeleteFileW(stream.c_str()) ? 0 : ::GetLastError();
        set_path_readonly(path);
    }
    if (code != 0)
        raise_windows(code, path);
}

// ----------------------------------------------------------------- names and attributes

bool LocalClient::is_ignored(const QString& parent_ref, const QString& name) const
{
    // Climbs from the item to the root. For "/a/b" and "c.txt" it examines "c.txt", then "b", then
    // "a", and stops at the first one to be ignored.
    QString folder = parent_ref;
    QString current = name;
    while (true) {
        // The name is tested before the disk is asked, so an ignored name counts even when the
        // item is gone.
        if (has_ignored_name(current))
            return true;
        const DWORD attributes
            = ::GetFileAttributesW(wide(abspath(ref_join(folder, current))).c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES)
            return false; // gone: neither it nor its folders are examined
        if (attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM))
            return true;
        // `folder` is the root here: its own name and attributes are not examined.
        if (ref_name(folder).isEmpty())
            return false;
        // Must come before the next line, which replaces the folder whose name is taken here.
        current = ref_name(folder);
        folder = ref_parent(folder);
    }
}

void LocalClient::set_file_attribute(const QString& path) const
{
    // A failure is only logged, so the caller's operation goes on.
    if (!::SetFileAttributesW(wide(path).c_str(), FILE_ATTRIBUTE_NORMAL))
        log->warn("Cannot reset the attributes of {} [WinError {}]", u8(path), ::GetLastError());
}

void LocalClient::change_created_time(const QString& path, const QDateTime& when) const
{
    const HANDLE handle = ::CreateFileW(wide(path).c_str(), GENERIC_WRITE,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        raise_windows(::GetLastError(), path);
    const FILETIME created = filetime_of(when);
    // The two null times keep last access and last write as they are.
    const BOOL done = ::SetFileTime(handle, &created, nullptr, nullptr);
    const DWORD code = done ? 0 : ::GetLastError();
    ::CloseHandle(handle);
    if (!done)
        raise_windows(code, path);
}

void LocalClient::trash(const QString& path) const
{
    // Qt moves the item to the recycle bin through the shell.
    QFile item(qt_path(path));
    // The path is looked at again after a failure, to tell an item that is gone (ENOENT) from one
    // that could not be moved (EIO).
    if (!item.moveToTrash())
        throw OSError(QFileInfo::exists(qt_path(path)) ? EIO : ENOENT,
            QStringLiteral("Cannot move to the recycle bin: ") + item.errorString(), path);
}

// ----------------------------------------------------------------- folder icon

bool LocalClient::has_folder_icon(const QString& ref) const
{
    // Only the presence of the file counts; its content is not read.
    return QFileInfo::exists(QDir(qt_path(abspath(ref))).filePath(QStringLiteral("desktop.ini")));
}

void LocalClient::set_folder_icon(const QString& ref, const QString& icon) const
{
    log->debug("Setting the folder icon of {} using {}", u8(ref), u8(icon));
    const QString folder = abspath(ref);
    const QString ini = folder + QStringLiteral("\\desktop.ini");
    const std::wstring ini_w = wide(ini);
    // An earlier call leaves this file hidden and system. Its attributes are reset first because
    // DeleteFileW refuses a read-only file.
    if (::GetFileAttributesW(ini_w.c_str()) != INVALID_FILE_ATTRIBUTES) {
        ::SetFileAttributesW(ini_w.c_str(), FILE_ATTRIBUTE_NORMAL);
        if (!::DeleteFileW(ini_w.c_str()))
            raise_windows(::GetLastError(), ini);
    }
    // The empty first element makes the file start with a blank line; the lines are joined with
    // CRLF and the last one is ended too.
    const QStringList lines { QString(), QStringLiteral("[.ShellClassInfo]"),
        QStringLiteral("IconResource=") + icon, QStringLiteral("[ViewState]"),
        QStringLiteral("Mode="), QStringLiteral("Vid="), QStringLiteral("FolderType=Generic") };
    const QByteArray content
        = (lines.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n")).toUtf8();
    QFile out(qt_path(ini));
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || out.write(content) != content.size())
        throw OSError(EACCES, out.errorString(), ini);
    // Closing writes out what is buffered and frees the file before its attributes change.
    out.close();
    if (!::SetFileAttributesW(ini_w.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM))
        raise_windows(::GetLastError(), ini);
    // Explorer reads "desktop.ini" only in a folder marked read-only or system. On a folder this
    // attribute does not prevent adding files.
    if (!::SetFileAttributesW(wide(folder).c_str(), FILE_ATTRIBUTE_READONLY))
        raise_windows(::GetLastError(), folder);
}

} // namespace qferrow
