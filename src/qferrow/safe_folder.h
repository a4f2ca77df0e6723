// Folders held open and entered one component at a time without following a
// symbolic link, and the items in them made, opened, moved out and removed
// through the held folder's descriptor. A link put in the way (by another
// program, or by another user where a disk is shared) is refused or removed
// as itself, never followed, and swapping a folder on the way after it was
// opened changes nothing of what the holder reaches.
//
// On Windows, where links need rights that users do not have, the same calls
// work on paths.
#pragma once

#include <optional>

#include <QString>

#include <sys/stat.h>
#include <sys/types.h>

namespace qferrow {

class SafeFolder
{
public:
    SafeFolder() = default;
    ~SafeFolder();
    SafeFolder(SafeFolder&& other) noexcept;
    SafeFolder& operator=(SafeFolder&& other) noexcept;
    SafeFolder(const SafeFolder&) = delete;
    SafeFolder& operator=(const SafeFolder&) = delete;

    // `path` opened as a folder. A link as its last component is refused
    // (OSError ELOOP or ENOTDIR) unless `follow_last`; links above it are
    // followed: the caller trusts the path that leads to it.
    static SafeFolder open(const QString& path, bool follow_last = false);

    bool is_open() const;
    const QString& path() const { return m_path; }
    // path() joined with an entry's name, for messages and path-based reads.
    QString file_path(const QString& name) const;

    // The held folder's status.
    struct stat status() const;
    // An entry's own status (a link is not followed); none when missing.
    std::optional<struct stat> entry_status(const QString& name) const;

    // The folder `name` inside, never through a link. When it is missing and
    // `create` is given it is made owner-only (0700). OSError otherwise:
    // ELOOP or ENOTDIR for a link or a file in its place.
    SafeFolder folder(const QString& name, bool create = false) const;

    // Gives the held folder exactly these permission bits.
    void set_mode(unsigned mode) const;

    // Opens the regular file `name` inside with open(2)'s `flags` (O_NOFOLLOW
    // and O_CLOEXEC are added); a file it creates is owner-only (0600). A
    // file the owner may not write is given the owner's write right first.
    // OSError for anything but a regular file. The caller closes the result.
    int open_file(const QString& name, int flags) const;

    // Removes the entry and, for a folder, everything below it; links are
    // removed as themselves. A missing entry is no error; OSError otherwise.
    void remove(const QString& name) const;

    // Moves the regular file `name` to `target`, a path whose folders the
    // caller checked, giving it `mode` first. Without `replace` an item
    // already at `target` is kept and false returned (warning logged). On
    // another volume the content, the user attributes and the times are
    // copied next to the target under a hidden ".qmpart" name, then renamed
    // into place. OSError for any other failure.
    bool move_out(const QString& name, const QString& target, bool replace, unsigned mode) const;

private:
    SafeFolder(int fd, QString path);

    int m_fd = -1;
    QString m_path;
};

// What an entry's own status shows (a link is neither a folder nor a file).
bool status_is_folder(const struct stat& st);
bool status_is_file(const struct stat& st);
bool status_is_link(const struct stat& st);
// Whether a folder's status shows it is the process user's own and that
// nobody else may write in it.
bool is_private_folder(const struct stat& st);

// The item at `path` and, for a folder, everything below it removed without
// following any link: a link at `path` or below is removed as itself.
// Folders are given the owner's rights to empty them (synchronised folders
// may be read-only). A missing item is no error; OSError otherwise.
void remove_tree(const QString& path);

} // namespace qferrow
