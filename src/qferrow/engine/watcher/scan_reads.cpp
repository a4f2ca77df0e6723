/*
 * Reads a list of files ahead of the thread that asks for them, which takes part in the work
 * instead of only waiting. Pool helpers walk the list from the front while get() goes straight to
 * the index it wants. A per-file step, moved from WAITING by one atomic exchange, decides which of
 * them reads it. Results and errors stay in the shared state, where get() picks them up once the
 * step is DONE.
 */
#include "qferrow/engine/watcher/scan_reads.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include <QThreadPool>

#include "qferrow/client/local/base.h"

namespace qferrow {

const QString& ScanRead::digest_or_throw() const
{
    // Ask only when remote_id is empty: with a server id neither digest nor error is set, and the
    // dereference below would be undefined.
    if (digest_error)
        std::rethrow_exception(digest_error);
    return *digest;
}

struct ScanReads::State
{
    enum Step : int { WAITING, TAKEN, DONE };

    explicit State(std::vector<const FileInfo*> files_)
        : files(std::move(files_))
        , reads(files.size())
        , errors(files.size())
        , steps(new std::atomic<int>[files.size()])
    {
        for (std::size_t i = 0; i < files.size(); ++i)
            steps[i].store(WAITING);
    }

    bool take(std::size_t index)
    {
        int expected = WAITING;
        return steps[index].compare_exchange_strong(expected, TAKEN);
    }

    void read(std::size_t index)
    {
        ScanRead& out = reads[index];
        try {
            ListedFile file(*files[index]);
            out.remote_id = file.remote_id();
            if (out.remote_id.isEmpty()) {
                // Caught apart from the outer try, so get() still returns the entry and the error
                // surfaces only in digest_or_throw().
                try {
                    out.digest = file.digest();
                } catch (...) {
                    out.digest_error = std::current_exception();
                }
            }
        } catch (...) {
            errors[index] = std::current_exception();
        }
        {
            // Under the mutex, or a waiter in get() could test the step, miss this change and
            // sleep through the notification.
            std::lock_guard<std::mutex> guard(mutex);
            steps[index].store(DONE);
        }
        changed.notify_all();
    }

    // A helper: reads the files nobody took, until none is left or the scan
    // moved on.
    void help()
    {
        {
            // Checking closed and counting in one locked step means the destructor either waits
            // for this helper or keeps it from touching the files.
            std::lock_guard<std::mutex> guard(mutex);
            if (closed)
                return;
            ++helping;
        }
        while (!closing.load()) {
            const std::size_t index = next.fetch_add(1);
            if (index >= files.size())
                break;
            if (take(index))
                read(index);
        }
        {
            std::lock_guard<std::mutex> guard(mutex);
            --helping;
        }
        changed.notify_all();
    }

    const std::vector<const FileInfo*> files;
    std::vector<ScanRead> reads;
    std::vector<std::exception_ptr> errors; // the server id's, raised by get()
    std::unique_ptr<std::atomic<int>[]> steps;
    std::atomic<std::size_t> next { 0 };
    std::atomic<bool> closing { false };
    std::mutex mutex;
    std::condition_variable changed;
    bool closed = false; // under the mutex: no helper starts any more
    int helping = 0;
};

ScanReads::ScanReads(QThreadPool* pool, std::vector<const FileInfo*> files)
    : m_state(std::make_shared<State>(std::move(files)))
{
    if (!pool)
        return;
    // A helper for every few files: one alone is not worth a hand-over.
    constexpr std::size_t FILES_PER_HELPER = 4;
    // Ten files and eight threads give min(8, 10 / 4) = 2 helpers; three files give none, and
    // get() reads them all.
    const std::size_t wanted = std::min<std::size_t>(
        std::max(pool->maxThreadCount(), 0), m_state->files.size() / FILES_PER_HELPER);
    for (std::size_t i = 0; i < wanted; ++i) {
        // The state outlives this object for a helper that starts late.
        pool->start([state = m_state] { state->help(); });
    }
}

ScanReads::~ScanReads()
{
    State& state = *m_state;
    state.closing.store(true);
    std::unique_lock<std::mutex> guard(state.mutex);
    state.closed = true;
    state.changed.wait(guard, [&] { return state.helping == 0; });
}

const ScanRead& ScanReads::get(std::size_t index)
{
    State& state = *m_state;
    if (state.take(index)) {
        state.read(index);
    } else {
        std::unique_lock<std::mutex> guard(state.mutex);
        state.changed.wait(guard, [&] { return state.steps[index].load() == State::DONE; });
    }
    // The error is kept, so asking again for the same index throws again.
    if (state.errors[index])
        std::rethrow_exception(state.errors[index]);
    return state.reads[index];
}

} // namespace qferrow
