// The retry queue: paths whose processing failed, each handed back once its
// wait has passed. Direct Edit pushes the copy of a failed upload and, at
// each pass of its loop, takes the due ones back onto its upload queue. Time
// is the clock's monotonic time in whole seconds, so changes of the wall
// clock never make an item due early or late.
//
//     BlocklistQueue retries(30, clock);
//     retries.push("doc_file:content/a.txt");
//     for (const BlocklistItem& item : retries.get()) upload(item.path());
#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include <QHash>
#include <QString>

#include "qferrow/clock.h"

namespace qferrow {

// The clock's monotonic time, truncated to whole seconds.
qint64 monotonic_seconds(const Clock& clock);

class BlocklistItem
{
public:
    // Due `next_try` seconds after now (whole seconds of `clock`'s monotonic time).
    explicit BlocklistItem(
        const QString& path, int next_try = 30, const Clock& clock = real_clock());

    const QString& path() const { return m_path; }
    int interval() const { return m_interval; }
    qint64 next_try() const { return m_next_try; }
    int count() const { return m_count; }

    // True once `cur_time` (whole monotonic seconds) is past the next try.
    bool check(qint64 cur_time) const { return cur_time > m_next_try; }
    // One more queueing: due `next_try` seconds from now when given, else
    // after the count times the interval (a wait that grows each time).
    void increase(std::optional<int> next_try = std::nullopt);

private:
    QString m_path;
    int m_interval;
    qint64 m_next_try;
    int m_count = 1;
    const Clock* m_clock;
};

class BlocklistQueue
{
public:
    explicit BlocklistQueue(int delay = 30, const Clock& clock = real_clock());

    int delay() const { return m_delay; }
    bool empty() const;
    int size() const;

    // A new item for the path, replacing one that waits already (its count
    // and its wait start again).
    void push(const QString& path);
    // The item queued once more: a growing wait with `increase_wait`, else the
    // queue's delay.
    void repush(BlocklistItem item, bool increase_wait = true);
    // The items due now, in the order their paths were first queued, taken
    // out of the queue; waiting ones stay. The lock is released before the
    // caller walks the result, so it may push meanwhile.
    std::vector<BlocklistItem> get();

private:
    void store(BlocklistItem item); // with the mutex held

    const int m_delay;
    const Clock* m_clock;
    mutable std::mutex m_mutex;
    // Insertion order of the paths, and the item of each.
    std::vector<QString> m_order;
    QHash<QString, BlocklistItem> m_items;
};

} // namespace qferrow
