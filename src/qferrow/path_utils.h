// Paths and names as the whole program handles them: absolute and real forms,
// the Windows long-path form, names made safe and NFC, renames that never
// clobber another item, the read-only locker, default and staging folders,
// free space, the Direct Transfer tree listing and office lock files.
//
// Helpers that depend on options take the option's value as a parameter; the
// overloads without it read the options table at the moment of the call.
#pragma once

#include <functional>
#include <optional>
#include <utility>

#include <QString>
#include <QStringList>

#include "qferrow/constants.h"

namespace qferrow {

enum class OsKind { Linux, Mac, Windows };
constexpr OsKind CURRENT_OS_KIND = WINDOWS ? OsKind::Windows : MAC ? OsKind::Mac : OsKind::Linux;

// ----------------------------------------------------------------- path forms

// Absolute path, "~" expanded, symbolic links resolved; components that do not
// exist are kept as they are. An empty text gives the working folder.
QString normalized_path(const QString& path);
QString normalized_path(const QByteArray& path); // bytes in the file-system encoding
// "$NAME" and "${NAME}" (and "%NAME%" when `windows`) replaced by the
// environment's values; unknown names are left as written.
QString expand_vars(const QString& text, bool windows = WINDOWS);
QString normalize_and_expand_path(const QString& text);
// The long-path rule on an already normalised Windows path: kept when it starts
// with two backslashes (UNC or already long), else "\\?\" in front.
QString long_path_form(const QString& normalized);
// On Windows long_path_form(normalized_path(path)); elsewhere the path unchanged.
QString safe_long_path(const QString& path);
bool path_is_unc_name(const QString& path, bool windows = WINDOWS);
// The folder (and file) under the resources folder; the first answer for each
// argument set is kept for the process's life.
QString find_resource_in(const QString& res_dir, const QString& folder, const QString& file = {});
QString find_icon_in(const QString& res_dir, const QString& icon);
QString find_resource(const QString& folder, const QString& file = {}); // option res_dir
QString find_icon(const QString& icon);

// ----------------------------------------------------------------- names

// Replaces each character that `os` forbids in a name, and NUL and the control
// characters everywhere, by `replacement`; on Windows trailing blanks and dots
// go first. A result that cannot name an item inside its folder ("", "." or
// "..") raises ValueError, so a name from a server or a URL never leaves it.
QString safe_filename(const QString& name, const QString& replacement = QStringLiteral("-"),
    OsKind os = CURRENT_OS_KIND);

// The trimmed, NFC and safe form of an event's path. With `action` the item is
// renamed on disk to that form, unless another item already has the new name:
// then it is left alone (warning) and its current path is returned.
QString normalize_event_filename(const QString& path, bool action = true);

// Renames; an existing destination file is replaced (Windows refuses the plain
// rename: the file is deleted first), a destination folder raises OSError.
void safe_rename(const QString& src, const QString& dst);
// Renames unless another item holds `dst` (atomic where the system allows it);
// true when renamed, false (warning logged) when refused. A destination that is
// the item itself under another spelling (case-insensitive or
// normalisation-insensitive file systems) does not count as another item.
bool rename_without_replacing(const QString& src, const QString& dst);

// `base`/`name`, or the first of "name 2", "name 3", ... that is not an existing folder.
QString increment_local_folder(const QString& base, const QString& name);

// (is temporary, recheck later): suffixes compared as given; eight hexadecimal
// digits are temporary but rechecked; "#...#"; the lower-cased name matching any
// of `ignored_files` from its first character.
std::pair<bool, std::optional<bool>> is_generated_tmp_file(
    const QString& name, const QStringList& ignored_suffixes, const QStringList& ignored_files);
// With the options ignored_suffixes and ignored_files.
std::pair<bool, std::optional<bool>> is_generated_tmp_file(const QString& name);

// (document path, document name) of an office lock file "~$...", or two empty
// texts when no single document is identified.
std::pair<QString, QString> find_real_office_file(const QString& lock_path);
// (folder/name, name) of a LibreOffice lock file ".~lock.<name>#"; the document
// need not exist. Two empty texts for a name that holds no document name.
std::pair<QString, QString> find_real_libreoffice_file(const QString& lock_path);

// ----------------------------------------------------------------- folders, space, trees

QString get_default_local_folder(const QString& home);
QString get_default_local_folder(); // option home

// The folders that making `folder` adds to the disk, from the first one that
// does not exist yet: a binding that failed takes them back, while they are
// empty (what someone put there meanwhile stays, and so does its folder).
class FoldersToMake
{
public:
    explicit FoldersToMake(const QString& folder);
    // From `folder` up to the first one made; a folder that cannot go is
    // logged, and so are its parents left.
    void remove_made() const;

private:
    QString m_folder;
    QString m_first_made; // empty when `folder` existed
};
// A folder on another device than its parent, or the root of the tree (not
// on Windows, where a drive stands for it).
bool is_mount_point(const QString& folder);
// Where downloads are staged: `home_folder` when it shares the sync folder's
// volume, else a sibling of the sync folder named like the home folder.
// ValueError when the sync folder is a mount point (a drive on Windows).
QString find_suitable_tmp_dir(const QString& sync_folder, const QString& home_folder);
QString find_suitable_direct_edit_dir(const QString& predefined);

struct DiskSpace
{
    qint64 used = 0;
    qint64 free = 0;
};
// Of the volume holding the folder, asking the folder then each ancestor; {0, 0} when none answers.
DiskSpace disk_space(const QString& folder);

bool is_large_file(qint64 size, qint64 big_file_mib);
bool is_large_file(qint64 size); // option big_file

struct TreeFilter
{
    QStringList ignored_prefixes; // compared with lower-cased names
    QStringList ignored_suffixes;

    // The options ignored_prefixes and ignored_suffixes as they are now.
    static TreeFilter from_options();
};
// Called with (path, size); returning false stops the listing.
using TreeVisitor = std::function<bool(const QString& path, qint64 size)>;
// Depth first, each folder (size 0) before its content, entries in directory
// order; ignored names, symbolic links and unreadable entries are skipped.
// Returns false when the visitor stopped the listing.
bool get_tree_list(const QString& path, const TreeFilter& filter, const TreeVisitor& visit);
bool get_tree_list(const QString& path, const TreeVisitor& visit); // TreeFilter::from_options()

// ----------------------------------------------------------------- read-only locker

constexpr int LOCKER_ITEM = 1; // the item itself was made writable
constexpr int LOCKER_PARENT = 2; // its parent folder was

// Whether the process may write the item (a folder always may on Windows).
bool path_is_writable(const QString& path);
// The write bits removed, the others kept; OSError on a missing path.
void set_path_readonly(const QString& path);
// When the owner may not write: the owner's write bit, and the group's and
// others' where they may read and the user's umask lets them write. Only
// write bits change: a user's file keeps the mode the umask gave it.
// OSError on a missing path.
void unset_path_readonly(const QString& path);
// The permission bits of an item (07777), none when it cannot be read; and
// setting them back exactly. OSError when the change is refused.
std::optional<unsigned> path_mode(const QString& path);
void set_path_mode(const QString& path, unsigned mode);
// The file-creation mask of the process, read once.
unsigned user_umask();
// Parent first, item second; returns the locker to give back to lock_path.
int unlock_path(const QString& path, bool unlock_parent = true);
// Item first, parent second; 0 does nothing.
void lock_path(const QString& path, int locker);

// ----------------------------------------------------------------- the home folder's own files

// Owner-only access for a file or folder the program keeps in its home: the
// group's and others' bits removed (a new file becomes 0600, a folder 0700).
// A symbolic link is left alone. False when the mode could not be changed.
bool make_owner_only(const QString& path);
bool make_owner_only_fd(int fd);
// Creates a folder of the home and its missing parents as the owner's only
// (0700 from their creation, whatever the umask); folders that exist are
// left as they are. False, with errno set, when one cannot be made.
bool make_owner_only_folder(const QString& path);
// The home folder and everything below it made owner-only, when looser, at
// each start; `skipped` folders (the staging of downloads, the Direct Edit
// folder: users' documents take the user's umask) are left as they are.
// Links are never followed.
void tighten_home_folder(const QString& home, const QStringList& skipped = {});

} // namespace qferrow
