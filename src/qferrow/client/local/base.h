// The local client: the one gateway through which the program reads and
// changes a local folder tree (an account's synchronised folder, the Direct
// Edit folder, the folder of the clean-folder command).
//
// Paths given to it ("refs") are relative to its base folder, "/"-separated,
// ROOT ("") being the base folder itself; operations that say "absolute" take
// an OS path. A ref never leaves the base folder: "..", and names that cannot
// name an item, are refused with a ValueError. Read-only items and folders are
// made writable for the time of a change and read-only again afterwards.
//
// This class holds everything that does not depend on the OS; each OS has its
// subclass LocalClient (client/local/<os>/local_client.h) for the attribute
// storage, the folder icon, the trash and creation times. Include
// client/local/local_client.h to get the one of the running OS.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QDateTime>
#include <QSet>
#include <QString>

#include "qferrow/client/local/file_info.h"
#include "qferrow/exceptions.h"
#include "qferrow/file_digest.h"

namespace qferrow {

// Neither the trash nor a permanent deletion could remove an item. Keeps the
// OS error number of the permanent deletion (and, on Windows, its system error
// code); the processor reports the file as open in another application.
class TrashIssueError : public OSError
{
public:
    TrashIssueError(int errnum, const QString& text, const QString& filename, long winerror = 0)
        : OSError(errnum, text, filename)
        , m_winerror(winerror)
    { }
    long winerror() const noexcept { return m_winerror; }

private:
    long m_winerror;
};

// A write below a local folder would go through a symbolic link (or the
// local folder itself is one): refused, nothing is written.
class LinkInPathError : public OSError
{
public:
    explicit LinkInPathError(const QString& link);
};

// What an entry is, from its own status: a symbolic link is never followed.
// Only files and folders are synchronised; links, fifos, sockets and devices
// are ignored items.
enum class EntryKind { Missing, File, Folder, Link, Special };
// From the mode of an lstat() or fstatat(AT_SYMLINK_NOFOLLOW).
EntryKind entry_kind_of_mode(unsigned mode);
// lstat() of the path; Missing when there is nothing (or it cannot be told).
EntryKind entry_kind(const QString& os_path);
inline bool is_synchronisable(EntryKind kind)
{
    return kind == EntryKind::File || kind == EntryKind::Folder;
}

// What get_new_file() hands back: nothing is created.
struct NewFile
{
    QString ref; // of the file to create
    QString os_path; // its absolute path
    QString name; // the safe name
};

// Attribute values are stored as UTF-8; reading drops the bytes that are not.
QString decode_attribute_value(const QByteArray& raw);
// A text value is put in NFC before it is encoded.
QByteArray encode_attribute_value(const QString& value);

// Reads an extended attribute through `get(buffer, size)`, one of the OS's
// getxattr calls bound to its file and name (a null buffer asks the size).
// Most values are short: one call reads them; a longer one is sized first,
// and asked again should it grow between the two calls. Empty when missing.
template <typename Get>
QString read_attribute(Get&& get)
{
    char small[256];
    const auto got = get(small, sizeof small);
    if (got >= 0)
        return decode_attribute_value(QByteArray(small, static_cast<int>(got)));
    if (errno != ERANGE)
        return {};
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto size = get(nullptr, 0);
        if (size <= 0)
            return {};
        QByteArray value(static_cast<int>(size), '\0');
        const auto read = get(value.data(), static_cast<size_t>(size));
        if (read >= 0) {
            value.resize(static_cast<int>(read));
            return decode_attribute_value(value);
        }
        if (errno != ERANGE)
            return {};
    }
    return {};
}

class LocalClientMixin
{
public:
    static inline const QString REMOTE_ID = QStringLiteral("qferrow");
    static inline const QString ROOT_ID = QStringLiteral("qferrowroot");

    // `base_folder` is resolved (absolute, symbolic links resolved).
    // `digest_callback` is handed to every FileInfo the client builds.
    explicit LocalClientMixin(const QString& base_folder, DigestCallback digest_callback = {},
        const QString& download_dir = {});
    virtual ~LocalClientMixin() = default;
    LocalClientMixin(const LocalClientMixin&) = delete;
    LocalClientMixin& operator=(const LocalClientMixin&) = delete;

    const QString& base_folder() const { return m_base_folder; }
    // Where an item waits during a case-only rename; "" until the engine sets it
    // (the item's own folder is used meanwhile).
    QString download_dir() const;
    void set_download_dir(const QString& folder);
    const DigestCallback& digest_callback() const { return m_digest_callback; }
    static inline const QString DIGEST_FUNC = QStringLiteral("md5");

    // ---- paths and information

    // The absolute OS path of a ref (long-path form on Windows). ValueError for a
    // ref that would leave the base folder.
    QString abspath(const QString& ref) const;
    // The ref of an absolute path, symbolic links resolved; ROOT when it lies outside.
    QString get_path(const QString& target) const;
    // False on any error, and for an ignored kind of entry (a link, a fifo...).
    bool exists(const QString& ref) const;
    // NotFound when the item is missing, is a link, a fifo, a socket or a
    // device, or lies below a link. With `check` false, `ref` is taken as the
    // item's absolute OS path.
    FileInfo get_info(const QString& ref, bool check = true) const;
    std::optional<FileInfo> try_get_info(const QString& ref) const;
    // In name order, leaving out ignored and temporary items; empty when the
    // folder is missing. With FoldersOnly, files come without their server id
    // (remote_ref empty): a scan reads it only for the files it looks at.
    enum class ServerIds { All, FoldersOnly };
    std::vector<FileInfo> get_children_info(
        const QString& ref, ServerIds ids = ServerIds::All) const;
    // Whether an item of that name in that folder is never synchronised.
    virtual bool is_ignored(const QString& parent_ref, const QString& name) const;
    // Whether the entry at the absolute path is one to synchronise: a file or
    // a folder. Any other kind is logged once, at INFO, with its path. The
    // scans and the watchers decide with this alone.
    bool is_synchronisable_entry(const QString& os_path, EntryKind kind) const;
    // LinkInPathError when the base folder, or a component of the absolute
    // path below it (the last one too with `include_last`), is a symbolic
    // link. Paths outside the base folder are not checked. Every write below
    // the folder calls it first.
    void check_no_link(const QString& os_path, bool include_last = true) const;
    // Whether the absolute path lies in the "tmp" folder of the application home.
    static bool is_temp_file(const QString& path);
    // Whether names that differ only by letter case name different items, on
    // the volume of the base folder. Asked once, then kept.
    virtual bool is_case_sensitive() const;
    bool can_use_trash() const { return !m_is_unc; }
    // Whether a local file's content equals the server's. No local digest forces
    // the computation; no algorithm means the one the server digest was made with
    // (UnknownDigest when it cannot be told).
    bool is_equal_digests(const std::optional<QString>& local_digest,
        const std::optional<QString>& remote_digest, const QString& local_path,
        const std::optional<QString>& remote_digest_algorithm = std::nullopt) const;

    // ---- changes. A name clash raises DuplicationDisabledError: names are
    // never altered to avoid one.

    // The new folder's ref; missing ancestors are created too.
    QString make_folder(const QString& parent, const QString& name) const;
    NewFile get_new_file(const QString& parent, const QString& name) const;
    // The item stays writable after a rename or a move; its folders do not.
    FileInfo rename(const QString& ref, const QString& to_name) const;
    FileInfo move(const QString& ref, const QString& new_parent_ref,
        const std::optional<QString>& name = std::nullopt) const;
    // To the OS trash, else for good; TrashIssueError when neither works.
    void delete_(const QString& ref) const;
    // For good, a folder with all its content. Symbolic links are removed, never
    // followed. A removal goes past errors and raises the first one at the end.
    void delete_final(const QString& ref) const;
    // Absolute path; times as "%Y-%m-%d %H:%M:%S" in local time. The creation
    // time goes first: on macOS setting it moves the modification time.
    void change_file_date(const QString& path, const std::optional<QString>& mtime = std::nullopt,
        const std::optional<QString>& ctime = std::nullopt) const;
    void set_readonly(const QString& ref) const;
    void unset_readonly(const QString& ref) const;
    // The locker of unlock_path / lock_path.
    int unlock_ref(const QString& ref, bool unlock_parent = true, bool is_abs = false) const;
    void lock_ref(const QString& ref, int locker, bool is_abs = false) const;

    // ---- attributes ("qferrow": the item's server id)

    void set_remote_id(
        const QString& ref, const QString& value, const QString& name = REMOTE_ID) const;
    void set_remote_id(
        const QString& ref, const QByteArray& value, const QString& name = REMOTE_ID) const;
    // "" when missing or unreadable.
    QString get_remote_id(const QString& ref, const QString& name = REMOTE_ID) const;
    // A missing attribute is no error. With `cleanup` a read-only item stays writable.
    void remove_remote_id(
        const QString& ref, const QString& name = REMOTE_ID, bool cleanup = false) const;
    void set_root_id(const QString& value) const;
    void set_root_id(const QByteArray& value) const;
    QString get_root_id() const;
    void remove_root_id(bool cleanup = false) const;
    // Removes "qferrow" from every item below the folder (as get_children_info
    // lists them); the folder's own attribute stays.
    void clean_xattr_folder_recursive(const QString& ref, bool cleanup = false) const;
    // The root marker and every server id below the root; the root keeps its own.
    void clean_xattr_root() const;

    // ---- what each OS supplies

    // Class-level, on absolute paths and without a client: each OS variant
    // defines them. Writing keeps the item's access and modification times, makes
    // a read-only item writable for the time of the write and does nothing on a
    // missing item; reading gives "" for a missing or unreadable attribute.
    static void set_path_remote_id(
        const QString& path, const QByteArray& value, const QString& name = REMOTE_ID);
    static void set_path_remote_id(
        const QString& path, const QString& value, const QString& name = REMOTE_ID)
    {
        set_path_remote_id(path, encode_attribute_value(value), name);
    }
    static QString get_path_remote_id(const QString& path, const QString& name = REMOTE_ID);
#if !defined(_WIN32)
    // The same from a descriptor open on the item.
    static QString get_fd_remote_id(int fd, const QString& name = REMOTE_ID);
#endif

    // Absolute path; a missing attribute raises OSError(ENOENT) or is ignored.
    virtual void remove_remote_id_impl(
        const QString& path, const QString& name = REMOTE_ID) const = 0;
    virtual bool has_folder_icon(const QString& ref) const = 0;
    virtual void set_folder_icon(const QString& ref, const QString& icon) const = 0;
    // Absolute path; resets attributes that a rename must not carry over (Windows).
    virtual void set_file_attribute(const QString& path) const { Q_UNUSED(path) }
    // Absolute path, local time.
    virtual void change_created_time(const QString& path, const QDateTime& when) const
    {
        Q_UNUSED(path)
        Q_UNUSED(when)
    }
    // Absolute path; OSError when the trash cannot take the item.
    virtual void trash(const QString& path) const = 0;

protected:
    // The common name rule: the lower-cased safe name against the options
    // `ignored_prefixes` and `ignored_suffixes`.
    static bool has_ignored_name(const QString& name);
    // (absolute path, safe name) of `name` in `parent`, or DuplicationDisabledError
    // when another item than `old_name` already bears it.
    std::pair<QString, QString> abspath_deduped(
        const QString& parent, const QString& name, const QString& old_name = {}) const;

private:
    bool probe_case_sensitivity() const;
    // The cleaned "tmp" folder of the application home and a "/"; "" without a home.
    static QString temp_folder_prefix();

    QString m_base_folder;
    DigestCallback m_digest_callback;
    bool m_is_unc = false;
    // get_info(); `below_checked` when the caller already knows that no
    // component above the item is a link.
    FileInfo info_of(const QString& ref, bool check, bool below_checked) const;
    // The first component at or above `os_path`, from the base folder down,
    // that is a link (the base folder counts); "" when none.
    QString link_in_path(const QString& os_path, bool include_last) const;

    mutable std::mutex m_mutex; // guards m_download_dir and m_ignored_entries
    QString m_download_dir;
    mutable QSet<QString> m_ignored_entries; // logged once each
    // -1 unknown, 0 no, 1 yes; two threads asking at once compute the same answer.
    mutable std::atomic<int> m_case_sensitive { -1 };
};

// A listed file opened once for what a scan reads of it, its server id then
// its digest, from one descriptor. Like every read of content it opens no
// link, fifo or device: such a file reads as having neither.
class ListedFile
{
public:
    explicit ListedFile(const FileInfo& info);
    ~ListedFile();
    ListedFile(const ListedFile&) = delete;
    ListedFile& operator=(const ListedFile&) = delete;

    // "" when the file has none or cannot be read.
    QString remote_id(const QString& name = LocalClientMixin::REMOTE_ID) const;
    // As FileInfo::get_digest(): "TO_COMPUTE" when the file cannot be read.
    // Reads the file to its end: once per ListedFile.
    QString digest();

private:
    const FileInfo& m_info;
    int m_fd = -1;
};

// Ref helpers: "a/b" + "c" -> "a/b/c"; the folder and the name of "a/b/c".
QString ref_join(const QString& parent, const QString& name);
QString ref_parent(const QString& ref);
QString ref_name(const QString& ref);

} // namespace qferrow
