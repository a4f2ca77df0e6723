// The notifier on Linux: one inotify instance with a watch per folder of the
// tree, read by one thread that pairs moves by cookie, follows folders that
// move or appear, and hands the events to the handler in kernel order.
#include "qferrow/engine/watcher/fs_observer.h"

#include "qferrow/engine/watcher/linux/inotify_limits.h"
#include "qferrow/exceptions.h"
#include "qferrow/logger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qferrow {

namespace {

const auto log = get_logger("qferrow.engine.watcher.fs_observer_linux");

using Clock = std::chrono::steady_clock;

// How long a move out of a folder waits for its arrival elsewhere in the tree
// before it counts as a deletion.
constexpr auto MOVE_PAIRING_WAIT = std::chrono::milliseconds(500);

// Write-close rather than every write: one "modified" per saved file.
// Attribute changes are left out: the program's own extended attributes would
// come back as a modification of every file it touches.
constexpr uint32_t WATCH_MASK = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE
    | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

std::atomic<int> watch_limit_for_tests { -1 };
std::atomic<bool> refuse_instances_for_tests { false };
std::atomic<bool> lose_next_read_for_tests { false };

struct Entry
{
    std::string path;
    bool is_directory;
};

// The entries of one folder, without following symbolic links.
std::vector<Entry> list_folder(const std::string& path)
{
    std::vector<Entry> entries;
    DIR* dir = ::opendir(path.c_str());
    if (!dir)
        return entries;
    while (dirent* item = ::readdir(dir)) {
        if (std::strcmp(item->d_name, ".") == 0 || std::strcmp(item->d_name, "..") == 0)
            continue;
        Entry entry { path + '/' + item->d_name, item->d_type == DT_DIR };
        if (item->d_type == DT_UNKNOWN) {
            struct stat st;
            entry.is_directory = ::lstat(entry.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        entries.push_back(std::move(entry));
    }
    ::closedir(dir);
    return entries;
}

bool under(const std::string& path, const std::string& folder)
{
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0
        && path[folder.size()] == '/';
}

} // namespace

namespace inotify_testing {

void set_watch_limit(int limit)
{
    watch_limit_for_tests = limit;
}

void lose_next_read()
{
    lose_next_read_for_tests = true;
}

void refuse_instances(bool refuse)
{
    refuse_instances_for_tests = refuse;
}

} // namespace inotify_testing

struct Observer::Impl
{
    // Set by schedule(), read-only while the thread runs.
    PatternMatchingEventHandler* handler = nullptr;
    QString root_text;
    std::string root;
    bool recursive = true;

    // Lifecycle, guarded by `mutex`; the flags are read by the thread.
    std::mutex join_mutex; // taken first; never by the thread
    mutable std::mutex mutex;
    std::thread thread;
    std::atomic<bool> stopping { false };
    std::atomic<bool> alive { false };
    // Down only while the thread waits with nothing in hand and no move
    // waiting for its arrival.
    std::atomic<bool> busy { true };
    int inotify_fd = -1;
    int wake_fd = -1;
    int root_fd = -1; // follows the root wherever it is moved

    // Everything below belongs to the thread (and to start() before it).
    std::unordered_map<int, std::string> watches;
    int root_wd = -1;
    // The root's parent, for the root's deletion: the root's own deletion
    // event waits until every descriptor on it is closed, ours included.
    int parent_wd = -1;
    std::string root_name;
    bool root_gone = false;
    bool limit_logged = false;
    bool limit_overflow_due = false;
    // The top folders of the trees left unwatched at the watch limit; read
    // by other threads through unwatched_folders().
    mutable std::mutex unwatched_mutex;
    std::set<std::string> unwatched;

    struct Pending
    {
        FileSystemEvent event; // paths still as bytes below
        std::string src;
        std::string dest;
        int wd = -1; // the watch that saw it
        uint32_t cookie = 0; // non-zero: a move out waiting for its arrival
        Clock::time_point deadline;
        std::vector<int> subtree; // a folder's move: the watches it carries
    };
    int current_wd = -1; // tags what push() queues
    std::deque<Pending> out;

    ~Impl() { close_fds(); }

    // Nothing can be watched: no thread runs, and the whole tree counts as
    // unwatched, to be scanned by its owner.
    void degrade()
    {
        std::lock_guard<std::mutex> guard(unwatched_mutex);
        unwatched.clear();
        unwatched.insert(root);
    }

    void close_fds()
    {
        for (int* fd : { &inotify_fd, &wake_fd, &root_fd }) {
            if (*fd >= 0)
                ::close(*fd);
            *fd = -1;
        }
    }

    // --- watches -----------------------------------------------------------

    int add_watch(const std::string& path, bool is_root = false)
    {
        const int limit = watch_limit_for_tests;
        int wd = -1;
        int error = 0;
        if (limit >= 0 && static_cast<int>(watches.size()) >= limit) {
            error = ENOSPC;
        } else {
            // The root may be a link to the folder; nothing below it is followed.
            wd = ::inotify_add_watch(
                inotify_fd, path.c_str(), WATCH_MASK | (is_root ? 0 : IN_DONT_FOLLOW));
            error = wd < 0 ? errno : 0;
        }
        if (wd >= 0) {
            watches[wd] = path;
            if (limit_logged) {
                std::lock_guard<std::mutex> guard(unwatched_mutex);
                unwatched.erase(path);
            }
            return wd;
        }
        if (error == ENOSPC) {
            {
                std::lock_guard<std::mutex> guard(unwatched_mutex);
                unwatched.insert(path);
            }
            if (!limit_logged) {
                log->error("The inotify watch limit is reached at {}: changes in the folders "
                           "left unwatched are found by scans only",
                    path);
                limit_logged = true;
            }
            limit_overflow_due = true;
        } else if (error != ENOENT && error != ENOTDIR && error != ELOOP) {
            log->warn("Cannot watch {}: {}", path, std::strerror(error));
        }
        errno = error;
        return -1;
    }

    // Watches `path` and the folders below it, depth first, with no events.
    void watch_tree(const std::string& path)
    {
        std::vector<std::string> todo { path };
        while (!todo.empty() && !stopping) {
            const std::string folder = std::move(todo.back());
            todo.pop_back();
            if (add_watch(folder) < 0)
                continue;
            for (Entry& entry : list_folder(folder)) {
                if (entry.is_directory)
                    todo.push_back(std::move(entry.path));
            }
        }
    }

    void drop_all_watches()
    {
        for (const auto& [wd, path] : watches)
            ::inotify_rm_watch(inotify_fd, wd);
        watches.clear();
        if (parent_wd >= 0)
            ::inotify_rm_watch(inotify_fd, parent_wd);
        parent_wd = -1;
    }

    // After lost events the map may miss new folders and hold old paths of
    // moved ones: watch the tree again (the kernel hands back the descriptor
    // of a folder already watched) and forget what is no longer there.
    void rebuild_watches()
    {
        auto old = std::move(watches);
        watches.clear();
        watches[root_wd] = root;
        if (recursive) {
            for (Entry& entry : list_folder(root)) {
                if (entry.is_directory)
                    watch_tree(entry.path);
            }
        }
        for (const auto& [wd, path] : old) {
            if (!watches.count(wd))
                ::inotify_rm_watch(inotify_fd, wd);
        }
    }

    // --- events ------------------------------------------------------------

    void push(
        const char* kind, const std::string& src, bool is_directory, const std::string& dest = {})
    {
        Pending p;
        p.event.event_type = QString::fromLatin1(kind);
        p.event.is_directory = is_directory;
        p.src = src;
        p.dest = dest;
        p.wd = current_wd;
        out.push_back(std::move(p));
    }

    void push_overflow() { push("overflow", root, true); }

    // A folder gone from its place (deleted, moved) is no longer unwatched
    // there; its new place, if any, is decided when it arrives.
    void forget_unwatched(const std::string& path)
    {
        std::lock_guard<std::mutex> guard(unwatched_mutex);
        for (auto it = unwatched.lower_bound(path); it != unwatched.end();) {
            if (*it != path && !under(*it, path))
                break;
            it = unwatched.erase(it);
        }
    }

    // A folder that appeared (created or moved in): watch it first, then list
    // it, so that what was put in it before the watch existed is reported.
    void push_new_tree(const std::string& folder)
    {
        if (!recursive)
            return;
        std::vector<std::string> todo { folder };
        while (!todo.empty() && !stopping) {
            const std::string path = std::move(todo.back());
            todo.pop_back();
            current_wd = add_watch(path);
            if (current_wd < 0)
                continue;
            std::vector<std::string> sub;
            for (Entry& entry : list_folder(path)) {
                push("created", entry.path, entry.is_directory);
                if (entry.is_directory)
                    sub.push_back(std::move(entry.path));
            }
            // Keep the listing order for the walk below.
            todo.insert(todo.end(), sub.rbegin(), sub.rend());
        }
    }

    // A folder moved inside the tree: its watches keep their descriptors but
    // take the new paths, and everything below it is reported moved as well.
    std::deque<Pending> moved_tree(
        const std::string& from, const std::string& to, const std::vector<int>& subtree)
    {
        for (int wd : subtree) {
            auto found = watches.find(wd);
            if (found != watches.end() && (found->second == from || under(found->second, from)))
                found->second = to + found->second.substr(from.size());
        }
        std::deque<Pending> events;
        if (!recursive)
            return events;
        std::vector<std::string> todo { to };
        while (!todo.empty() && !stopping) {
            const std::string path = std::move(todo.back());
            todo.pop_back();
            // Watched already, unless it appeared while the move was on its way.
            const int wd = add_watch(path);
            if (wd < 0)
                continue;
            std::vector<std::string> sub;
            for (Entry& entry : list_folder(path)) {
                Pending p;
                p.event.event_type = QStringLiteral("moved");
                p.event.is_directory = entry.is_directory;
                p.src = from + entry.path.substr(to.size());
                p.dest = entry.path;
                p.wd = wd;
                events.push_back(std::move(p));
                if (entry.is_directory)
                    sub.push_back(std::move(entry.path));
            }
            todo.insert(todo.end(), sub.rbegin(), sub.rend());
        }
        return events;
    }

    void root_lost(bool deleted)
    {
        if (root_gone)
            return;
        root_gone = true;
        std::string dest;
        if (!deleted && root_fd >= 0) {
            char buffer[PATH_MAX];
            const std::string link = "/proc/self/fd/" + std::to_string(root_fd);
            const ssize_t n = ::readlink(link.c_str(), buffer, sizeof(buffer));
            if (n > 0) {
                dest.assign(buffer, static_cast<size_t>(n));
                static const std::string suffix = " (deleted)";
                if (dest.size() > suffix.size()
                    && dest.compare(dest.size() - suffix.size(), suffix.size(), suffix) == 0)
                    dest.clear();
            }
        }
        // The watches would go on reporting under paths that are not there.
        drop_all_watches();
        if (dest.empty())
            push("deleted", root, true);
        else
            push("moved", root, true, dest);
    }

    void resolve_expired(Clock::time_point now)
    {
        for (size_t i = 0; i < out.size(); ++i) {
            Pending& p = out[i];
            if (!p.cookie || p.deadline > now)
                continue;
            // Moved out of the tree: gone for us, and what happened in it
            // since then happened outside.
            p.cookie = 0;
            p.event.event_type = QStringLiteral("deleted");
            if (!p.subtree.empty()) {
                // By descriptor: a folder moved in under the same name since
                // then has the same paths.
                const std::vector<int> gone = std::move(p.subtree);
                for (int wd : gone) {
                    ::inotify_rm_watch(inotify_fd, wd);
                    watches.erase(wd);
                }
                const auto later
                    = std::remove_if(out.begin() + i + 1, out.end(), [&](const Pending& q) {
                          return std::find(gone.begin(), gone.end(), q.wd) != gone.end();
                      });
                out.erase(later, out.end());
            }
        }
    }

    // Events queued while a folder's move was on its way name its old place.
    void follow_move(std::deque<Pending>::iterator after, const std::string& from,
        const std::string& to, const std::vector<int>& subtree)
    {
        for (auto it = after; it != out.end(); ++it) {
            if (std::find(subtree.begin(), subtree.end(), it->wd) == subtree.end())
                continue;
            for (std::string* path : { &it->src, &it->dest }) {
                if (under(*path, from))
                    *path = to + path->substr(from.size());
            }
        }
    }

    void handle(const inotify_event& ev)
    {
        if (ev.mask & IN_Q_OVERFLOW) {
            log->warn("The inotify queue overflowed on {}: events were lost", root);
            push_overflow();
            if (!root_gone)
                rebuild_watches();
            return;
        }
        if (ev.mask & IN_IGNORED) {
            watches.erase(ev.wd);
            if (ev.wd == root_wd)
                root_lost(true);
            return;
        }
        if (ev.wd == parent_wd && ev.wd != root_wd) {
            if ((ev.mask & IN_DELETE) && ev.len && root_name == ev.name)
                root_lost(true);
            return;
        }
        const auto found = watches.find(ev.wd);
        if (found == watches.end())
            return; // a watch already dropped
        if (ev.wd == root_wd && (ev.mask & (IN_DELETE_SELF | IN_UNMOUNT))) {
            root_lost(true);
            return;
        }
        if (ev.wd == root_wd && (ev.mask & IN_MOVE_SELF)) {
            root_lost(false);
            return;
        }
        if (ev.len == 0 || ev.name[0] == '\0')
            return; // the self events of sub-folders: their parent reports them
        const std::string path = found->second + '/' + ev.name;
        const bool is_dir = ev.mask & IN_ISDIR;
        current_wd = ev.wd;

        if (ev.mask & IN_CREATE) {
            push("created", path, is_dir);
            if (is_dir)
                push_new_tree(path);
        } else if (ev.mask & IN_DELETE) {
            if (is_dir)
                forget_unwatched(path);
            push("deleted", path, is_dir);
        } else if (ev.mask & IN_CLOSE_WRITE) {
            if (!is_dir)
                push("modified", path, false);
        } else if (ev.mask & IN_MOVED_FROM) {
            if (is_dir)
                forget_unwatched(path);
            Pending p;
            p.event.event_type = QStringLiteral("moved");
            p.event.is_directory = is_dir;
            p.src = path;
            p.wd = ev.wd;
            p.cookie = ev.cookie;
            p.deadline = Clock::now() + MOVE_PAIRING_WAIT;
            if (is_dir) {
                for (const auto& [wd, watched] : watches) {
                    if (watched == path || under(watched, path))
                        p.subtree.push_back(wd);
                }
            }
            out.push_back(std::move(p));
        } else if (ev.mask & IN_MOVED_TO) {
            auto from = out.end();
            for (auto it = out.begin(); it != out.end(); ++it) {
                if (it->cookie && it->cookie == ev.cookie)
                    from = it;
            }
            if (from == out.end()) {
                // Moved in from outside the tree.
                push("created", path, is_dir);
                if (is_dir)
                    push_new_tree(path);
                return;
            }
            from->cookie = 0;
            from->dest = path;
            if (is_dir) {
                follow_move(from + 1, from->src, path, from->subtree);
                std::deque<Pending> children = moved_tree(from->src, path, from->subtree);
                from->subtree.clear();
                out.insert(from + 1, std::make_move_iterator(children.begin()),
                    std::make_move_iterator(children.end()));
            }
        }
    }

    // Hands over, in order, every event up to the first move still waiting.
    void deliver()
    {
        while (!out.empty() && !out.front().cookie && !stopping) {
            Pending p = std::move(out.front());
            out.pop_front();
            const QString src = QFile::decodeName(QByteArray::fromStdString(p.src));
            const QString dest = QFile::decodeName(QByteArray::fromStdString(p.dest));
            if (QFile::encodeName(src).toStdString() != p.src
                || QFile::encodeName(dest).toStdString() != p.dest) {
                log->warn("Skipping event on a name that is not valid UTF-8: {}",
                    p.dest.empty() ? p.src : p.dest);
                continue;
            }
            p.event.src_path = src;
            p.event.dest_path = dest;
            handler->dispatch(p.event);
        }
    }

    int poll_timeout() const
    {
        Clock::time_point first = Clock::time_point::max();
        for (const Pending& p : out) {
            if (p.cookie && p.deadline < first)
                first = p.deadline;
        }
        if (first == Clock::time_point::max())
            return -1;
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(first - Clock::now()).count();
        return left < 0 ? 0 : static_cast<int>(left) + 1;
    }

    void run()
    {
        alignas(inotify_event) char buffer[64 * 1024];
        while (!stopping) {
            if (limit_overflow_due) {
                limit_overflow_due = false;
                push_overflow();
            }
            deliver();
            if (stopping)
                break;
            pollfd fds[2] = { { inotify_fd, POLLIN, 0 }, { wake_fd, POLLIN, 0 } };
            busy = !out.empty();
            const int ready = ::poll(fds, 2, poll_timeout());
            busy = true;
            if (ready < 0 && errno != EINTR) {
                log->error("Cannot wait for file-system events: {}", std::strerror(errno));
                break;
            }
            if (stopping)
                break;
            if (ready > 0 && (fds[0].revents & POLLIN)) {
                for (;;) {
                    const ssize_t n = ::read(inotify_fd, buffer, sizeof(buffer));
                    if (n <= 0)
                        break;
                    if (lose_next_read_for_tests.exchange(false)) {
                        inotify_event lost {};
                        lost.wd = -1;
                        lost.mask = IN_Q_OVERFLOW;
                        handle(lost);
                        deliver();
                        continue;
                    }
                    for (ssize_t at = 0; at < n && !stopping;) {
                        const auto* ev = reinterpret_cast<const inotify_event*>(buffer + at);
                        handle(*ev);
                        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                    }
                    if (limit_overflow_due) {
                        limit_overflow_due = false;
                        push_overflow();
                    }
                    deliver();
                    if (stopping)
                        break;
                }
            }
            resolve_expired(Clock::now());
        }
        alive = false;
    }
};

Observer::Observer()
    : impl_(std::make_unique<Impl>())
{ }

Observer::~Observer()
{
    stop();
    join();
}

void Observer::schedule(PatternMatchingEventHandler* handler, const QString& path, bool recursive)
{
    std::lock_guard<std::mutex> guard(impl_->mutex);
    if (impl_->alive)
        throw RuntimeError(QStringLiteral("The observer is already running"));
    if (!handler)
        throw ValueError(QStringLiteral("No event handler"));
    impl_->handler = handler;
    impl_->root_text = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    impl_->root = QFile::encodeName(impl_->root_text).toStdString();
    impl_->recursive = recursive;
}

void Observer::start()
{
    Impl& d = *impl_;
    std::lock_guard<std::mutex> join_guard(d.join_mutex);
    std::lock_guard<std::mutex> guard(d.mutex);
    if (d.alive)
        return;
    if (!d.handler)
        throw RuntimeError(QStringLiteral("Nothing is scheduled on the observer"));
    if (d.thread.joinable())
        d.thread.join();
    d.close_fds();
    d.watches.clear();
    d.out.clear();
    d.root_gone = false;
    d.limit_logged = false;
    d.limit_overflow_due = false;
    {
        std::lock_guard<std::mutex> unwatched_guard(d.unwatched_mutex);
        d.unwatched.clear();
    }
    d.stopping = false;
    d.busy = true;

    d.inotify_fd = refuse_instances_for_tests ? -1 : ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (d.inotify_fd < 0) {
        const int error = refuse_instances_for_tests ? EMFILE : errno;
        // Other programs took every instance: nothing is watched, the whole
        // folder is found by scans.
        if (error == EMFILE || error == ENFILE || error == ENOMEM) {
            log->error("No inotify instance is left for {} ({}): its changes are found by scans "
                       "only",
                d.root, std::strerror(error));
            d.degrade();
            return;
        }
        throw OSError(error, QStringLiteral("Cannot create an inotify instance"));
    }
    d.wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (d.wake_fd < 0) {
        const int error = errno;
        d.close_fds();
        throw OSError(error, QStringLiteral("Cannot create an event descriptor"));
    }
    d.root_wd = d.add_watch(d.root, true);
    if (d.root_wd < 0) {
        const int error = errno ? errno : ENOENT;
        // Not even the folder itself within the watch limit: as without an instance.
        if (error == ENOSPC && QFileInfo(d.root_text).isDir()) {
            d.close_fds();
            d.degrade();
            return;
        }
        d.close_fds();
        throw OSError(error, QStringLiteral("Cannot watch the folder"), d.root_text);
    }
    d.root_fd = ::open(d.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const size_t slash = d.root.rfind('/');
    d.parent_wd = -1;
    if (slash != std::string::npos && slash + 1 < d.root.size()) {
        d.root_name = d.root.substr(slash + 1);
        const std::string parent = slash ? d.root.substr(0, slash) : std::string("/");
        d.parent_wd = ::inotify_add_watch(
            d.inotify_fd, parent.c_str(), IN_DELETE | IN_ONLYDIR | IN_EXCL_UNLINK);
    }
    if (d.recursive) {
        for (Entry& entry : list_folder(d.root)) {
            if (entry.is_directory)
                d.watch_tree(entry.path);
        }
    }
    log->debug("Watching {} with {} inotify watches", d.root, d.watches.size());
    d.alive = true;
    d.thread = std::thread([&d] {
        try {
            d.run();
        } catch (const std::exception& error) {
            log->error("The file-system observer stopped on an error: {}", error.what());
        } catch (...) {
            log->error("The file-system observer stopped on an unknown error");
        }
        d.alive = false;
    });
}

void Observer::stop()
{
    Impl& d = *impl_;
    std::lock_guard<std::mutex> guard(d.mutex);
    d.stopping = true;
    if (d.wake_fd >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(d.wake_fd, &one, sizeof(one));
    }
}

void Observer::join()
{
    Impl& d = *impl_;
    // Not under `mutex`: a handler may call stop() while we wait here.
    std::lock_guard<std::mutex> join_guard(d.join_mutex);
    // A handler that stops its own observer cannot wait for itself.
    if (!d.thread.joinable() || d.thread.get_id() == std::this_thread::get_id())
        return;
    d.thread.join();
    std::lock_guard<std::mutex> guard(d.mutex);
    d.close_fds();
}

bool Observer::is_alive() const
{
    return impl_->alive;
}

QStringList Observer::unwatched_folders() const
{
    Impl& d = *impl_;
    std::lock_guard<std::mutex> guard(d.unwatched_mutex);
    QStringList folders;
    for (const std::string& path : d.unwatched)
        folders << QFile::decodeName(QByteArray::fromStdString(path));
    return folders;
}

bool Observer::idle() const
{
    Impl& d = *impl_;
    std::lock_guard<std::mutex> guard(d.mutex);
    if (!d.alive)
        return true;
    if (d.busy)
        return false;
    // The kernel queues an event before the call that made it returns: what
    // is written is either here or already read.
    int waiting = 0;
    return ::ioctl(d.inotify_fd, FIONREAD, &waiting) != 0 || waiting == 0;
}

} // namespace qferrow
