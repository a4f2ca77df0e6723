// The file-system notifier: a recursive observer of one folder that delivers
// created, deleted, modified and moved events to a pattern-matching handler
// on the observer's own thread. The Linux variant sits on inotify.
#pragma once

#include <QString>
#include <QStringList>

#include <memory>

namespace qferrow {

struct FileSystemEvent
{
    // "created", "deleted", "modified", "moved"; the observer may deliver
    // other kinds ("overflow" when the kernel queue overflowed and a rescan
    // is due, "root_deleted" and "root_moved" for the watched folder itself).
    QString event_type;
    QString src_path;  // absolute, may be empty
    QString dest_path; // absolute, moves only
    bool is_directory = false;

    QString repr() const;
};

// Base of every handler: events whose source (or destination, for moves)
// matches one of the ignore patterns (fnmatch-style, on the last component)
// are dropped before on_any_event() sees them.
class PatternMatchingEventHandler
{
public:
    explicit PatternMatchingEventHandler(QStringList ignore_patterns = {});
    virtual ~PatternMatchingEventHandler();

    const QStringList& ignore_patterns() const { return ignore_patterns_; }

    // Called by the observer for every event; filters, then on_any_event().
    // Never throws: an error of on_any_event() is logged and swallowed.
    void dispatch(const FileSystemEvent& event);

protected:
    virtual void on_any_event(const FileSystemEvent& event) = 0;

private:
    bool ignored(const QString& path) const;

    QStringList ignore_patterns_;
};

class Observer
{
public:
    Observer();
    ~Observer(); // stops and joins

    Observer(const Observer&) = delete;
    Observer& operator=(const Observer&) = delete;

    // One watched folder per observer; handler is not owned and must
    // outlive the observer's thread.
    void schedule(PatternMatchingEventHandler* handler, const QString& path, bool recursive = true);
    void start();
    void stop();
    void join();
    bool is_alive() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace qferrow
