// A seam for tests of the Linux notifier: the kernel's limits cannot be
// lowered in this process, so tests pretend they are reached; the same for
// the event queue.
#pragma once

namespace qferrow::inotify_testing {

// Observers started afterwards refuse more than `limit` watches as the kernel
// does when its limit is reached (0: not even the watched folder itself);
// -1 restores the kernel's own limit.
void set_watch_limit(int limit);

// Observers started afterwards get no inotify instance, as when the user's
// instance limit is reached; false restores the kernel's behaviour.
void refuse_instances(bool refuse);

// The next read of a running observer loses its events as an overflowing kernel
// queue does (a privileged process may have no queue limit to reach).
void lose_next_read();

} // namespace qferrow::inotify_testing
