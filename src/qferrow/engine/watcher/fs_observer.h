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
    // "created", "deleted", "modified", "moved", or "overflow": events were
    // lost (kernel queue overflow, watch limit reached) and a rescan is due;
    // its source is the watched folder. The watched folder itself deleted or
    // moved away comes as "deleted" or "moved" with the folder as source.
    QString event_type;
    QString src_path; // absolute, may be empty
    QString dest_path; // absolute, moves only
    bool is_directory = false;

    QString repr() const;
};

// Whether `name` matches the shell-style `pattern` ("*", "?", "[seq]",
// "[!seq]"), over the whole name.
bool match_name_pattern(const QString& name, const QString& pattern, bool case_sensitive);

// Base of every handler: events whose source matches one of the ignore
// patterns (fnmatch-style, on the last component) are dropped before
// on_any_event() sees them. A move with only one ignored side is not dropped:
// it becomes the creation of its destination (a temporary file renamed over
// a document) or the deletion of its source (a file renamed to an ignored
// name), so that the handler never loses a change to a watched name.
class PatternMatchingEventHandler
{
public:
    explicit PatternMatchingEventHandler(
        QStringList ignore_patterns = {}, bool case_sensitive = false);
    virtual ~PatternMatchingEventHandler();

    const QStringList& ignore_patterns() const { return ignore_patterns_; }
    // Every name is wanted and folders are not left out; only the ignore
    // patterns filter.
    QStringList patterns() const { return {}; }
    bool ignore_directories() const { return false; }
    bool case_sensitive() const { return case_sensitive_; }

    // Called by the observer for every event; filters, then on_any_event().
    // Never throws: an error of on_any_event() is logged and swallowed.
    void dispatch(const FileSystemEvent& event);

protected:
    virtual void on_any_event(const FileSystemEvent& event) = 0;

private:
    bool ignored(const QString& path) const;

    QStringList ignore_patterns_;
    bool case_sensitive_;
};

// Events come in the order the changes were made. A file written comes as
// one "modified" when it is closed. A move out of the tree is known only
// after ~0.5 s without its arrival elsewhere (then a "deleted"); later events
// wait behind it. A folder that moves carries its content: each item below
// it comes as "moved" too. A folder that appears (made or moved in) comes
// with a "created" for everything found in it, which may repeat a name that
// the kernel reports as well. Symbolic links are items, never followed.
class Observer
{
public:
    Observer();
    ~Observer(); // stops and joins

    Observer(const Observer&) = delete;
    Observer& operator=(const Observer&) = delete;

    // One watched folder per observer; handler is not owned and must
    // outlive the observer's thread. Only before start().
    void schedule(PatternMatchingEventHandler* handler, const QString& path, bool recursive = true);
    // Watches the folder (its whole tree when recursive) before returning, so
    // that every later change is reported; then the thread delivers events.
    // Raises OSError when the folder cannot be watched.
    void start();
    // Idempotent; the thread ends after the event being delivered.
    void stop();
    void join();
    bool is_alive() const;
    // Nothing read or waiting to be read is still to be handed over (a
    // stopped observer is idle). Any thread.
    bool idle() const;
    // The folders that the watch limit left unwatched, each with the tree
    // below it (absolute paths); empty while every folder is watched. Their
    // changes come as no event: they are found by scanning them. Any thread.
    QStringList unwatched_folders() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace qferrow
