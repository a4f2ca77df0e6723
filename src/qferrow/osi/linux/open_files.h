// The files that the user's own processes hold open, read from /proc: the
// auto-locker's view of which Direct Edit copies an application has open.
#pragma once

#include <functional>

#include <QString>

namespace qferrow::proc {

// (process id, absolute path), one open regular file at a time, in the
// order of /proc. The paths are the kernel's: symbolic links resolved.
using OpenFileCallback = std::function<void(qint64 pid, const QString& path)>;

// Every regular file open in a process of the calling user, the program's own
// process included; the same file open twice in one process comes twice.
// Other users' processes, processes that end meanwhile, unreadable entries,
// deleted files and names that are not UTF-8 are left out. OSError when /proc
// itself cannot be listed.
void list_open_files(const OpenFileCallback& visit);

} // namespace qferrow::proc
