// A seam for tests of the Linux notifier: the kernel's watch limit cannot be
// lowered without privileges, so tests pretend it is reached; the same for
// the event queue.
#pragma once

namespace qferrow::inotify_testing {

// Observers started afterwards refuse more than `limit` watches as the kernel
// does when its limit is reached; -1 restores the kernel's own limit.
void set_watch_limit(int limit);

// The next read of a running observer loses its events as an overflowing kernel
// queue does (a privileged process may have no queue limit to reach).
void lose_next_read();

} // namespace qferrow::inotify_testing
