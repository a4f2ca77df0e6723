/*
 * Holds failed paths until their wait is over, with the items in a hash and the order of first
 * queueing in a vector; one mutex covers both, and they must list the same paths. get() removes
 * what it returns, so a caller that fails again passes the item to repush() to keep its count,
 * while push() starts afresh.
 */
#include "qferrow/engine/blocklist_queue.h"

#include "qferrow/logger.h"

namespace qferrow {

namespace {
const auto log = get_logger("qferrow.engine.blocklist_queue");
} // namespace

qint64 monotonic_seconds(const Clock& clock)
{
    // Integer division drops the fraction: 1,999,999,999 ns gives 1.
    return clock.monotonic_ns() / 1'000'000'000;
}

// ----------------------------------------------------------------- BlocklistItem

BlocklistItem::BlocklistItem(const QString& path, int next_try, const Clock& clock)
    : m_path(path)
    , m_interval(next_try)
    , m_next_try(next_try + monotonic_seconds(clock))
    , m_clock(&clock)
{ }

void BlocklistItem::increase(std::optional<int> next_try)
{
    ++m_count;
    // The count starts at 1 and has just grown, so an interval of 30 gives waits of 60, then 90
    // seconds. A given wait replaces the product, but the count still grows.
    const qint64 wait = next_try ? *next_try : static_cast<qint64>(m_count) * m_interval;
    m_next_try = monotonic_seconds(*m_clock) + wait;
}

// ----------------------------------------------------------------- BlocklistQueue

BlocklistQueue::BlocklistQueue(int delay, const Clock& clock)
    : m_delay(delay)
    , m_clock(&clock)
{ }

bool BlocklistQueue::empty() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_items.isEmpty();
}

int BlocklistQueue::size() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_items.size();
}

void BlocklistQueue::store(BlocklistItem item)
{
    const QString path = item.path();
    // A path already waiting keeps its place. Listed twice, it would be looked up again in get()
    // after its item was erased.
    if (!m_items.contains(path))
        m_order.push_back(path);
    m_items.insert(path, std::move(item));
}

void BlocklistQueue::push(const QString& path)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    BlocklistItem item(path, m_delay, *m_clock);
    log->debug("Blocklisting {} until {} (monotonic seconds)", path.toStdString(), item.next_try());
    store(std::move(item));
}

void BlocklistQueue::repush(BlocklistItem item, bool increase_wait)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    item.increase(increase_wait ? std::nullopt : std::optional<int>(m_delay));
    log->debug("Blocklisting {} again (count {}) until {} (monotonic seconds)",
        item.path().toStdString(), item.count(), item.next_try());
    store(std::move(item));
}

std::vector<BlocklistItem> BlocklistQueue::get()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    const qint64 now = monotonic_seconds(*m_clock);
    std::vector<BlocklistItem> due;
    std::vector<QString> waiting;
    waiting.reserve(m_order.size());
    for (const QString& path : m_order) {
        const auto it = m_items.find(path);
        // The check is strict: an item pushed at second 100 with a delay of 30 is returned from
        // second 131.
        if (it->check(now)) {
            due.push_back(*it);
            m_items.erase(it);
        } else {
            waiting.push_back(path);
        }
    }
    m_order.swap(waiting);
    return due;
}

} // namespace qferrow
