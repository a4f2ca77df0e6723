/*
 * Sorts pushed items into four queues by the prefix of their state and by whether they are
 * folders, and launches processors that drain them through getter closures. A push emits newItem,
 * whose slot launches processors once init_processors() has switched launching on; the end of a
 * processor's thread frees its place and emits newItem again. Failed pairs sit in m_on_error until
 * a timer pushes them back, and items fetched meanwhile for such a pair are folded into its entry.
 * Queues, error entries and processors each have their own lock, and m_moves ties them together
 * for readers that must see a stable picture.
 */
#include "qferrow/engine/queue_manager.h"

#include <cmath>

#include <QJsonDocument>
#include <QJsonObject>

#include "qferrow/constants.h"
#include "qferrow/exceptions.h"
#include "qferrow/logger.h"
#include "qferrow/options.h"
#include "qferrow/repr.h"

// Together with the qRegisterMetaType call in the constructor, this lets newItem cross threads: a
// queued connection copies its arguments by their registered type.
Q_DECLARE_METATYPE(std::optional<qint64>)

namespace qferrow {

namespace {

const auto log = get_logger("qferrow.engine.queue_manager");

// Local paths compared without their leading and trailing "/": "" is the root.
QString bare(const QString& path)
{
    QString result = path;
    while (result.startsWith(QLatin1Char('/')))
        result.remove(0, 1);
    while (result.endsWith(QLatin1Char('/')))
        result.chop(1);
    return result;
}

} // namespace

// ----------------------------------------------------------------- ItemQueue

void ItemQueue::put(const QueueItem& item)
{
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_items.push_back(item);
    }
    // The lock is released first, so that the woken reader does not at once block on it.
    m_added.notify_one();
}

std::optional<QueueItem> ItemQueue::get(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> guard(m_mutex);
    // The predicate is checked before waiting, so a filled queue answers at once; it also covers
    // spurious wake-ups and an item that another reader took first.
    if (!m_added.wait_for(guard, timeout, [this] { return !m_items.empty(); }))
        return std::nullopt;
    QueueItem item = m_items.front();
    m_items.pop_front();
    return item;
}

int ItemQueue::size() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return static_cast<int>(m_items.size());
}

// ----------------------------------------------------------------- QueueManager

QueueManager::QueueManager(
    QueueManagerHost& engine, int max_file_processors, Clock& clock, QObject* parent)
    : QObject(parent)
    , m_engine(engine)
    , m_clock(clock)
    , m_max_processors(std::max(max_file_processors, 2) - 2)
    , m_error_threshold(static_cast<int>(options().get_int(QStringLiteral("max_errors"))))
{
    qRegisterMetaType<std::optional<qint64>>("std::optional<qint64>");
    for (auto& enabled : m_enabled)
        enabled.store(true);
    m_error_timer.setInterval(1000);
    connect(&m_error_timer, &QTimer::timeout, this, &QueueManager::check_errors);
    // A QTimer must be started from the thread it lives in, while push_error() may run in another:
    // with this object as context, the lambda runs on its thread. release_errors_if() stops the
    // timer once no error is left.
    connect(this, &QueueManager::newError, this, [this] { m_error_timer.start(1000); });
    // This signal launches without a look at m_launching; newItem goes through on_new_item(),
    // which does look.
    connect(this, &QueueManager::queueProcessing, this, &QueueManager::launch_processors);
    connect(this, &QueueManager::newItem, this, &QueueManager::on_new_item);
}

QueueManager::~QueueManager() = default;

void QueueManager::push_ref(qint64 row_id, bool folderish, const QString& pair_state)
{
    push(QueueItem { row_id, folderish, pair_state });
}

void QueueManager::push(const DocPair& pair)
{
    push(QueueItem::of(pair));
}

void QueueManager::push(const QueueItem& item)
{
    if (enqueue(item))
        Q_EMIT newItem(item.id);
}

void QueueManager::push_many(const DocPairs& pairs)
{
    // Stays empty when no pair was accepted, and then no signal is sent. Otherwise the signal
    // carries the last pair accepted, which need not be the last one given.
    std::optional<qint64> last;
    for (const DocPair& pair : pairs) {
        if (enqueue(QueueItem::of(pair)))
            last = pair.id;
    }
    if (last)
        Q_EMIT newItem(*last);
}

bool QueueManager::enqueue(const QueueItem& item)
{
    // Only a null state stops here; an empty one that is not null matches no prefix below and is
    // refused as not processable.
    if (item.pair_state.isNull()) {
        log->debug("Don't push an empty pair_state: {}", u8(item.to_string()));
        return false;
    }
    log->debug("Pushing {}", u8(item.to_string()));
    const QString& state = item.pair_state;
    bool local;
    // The prefix alone picks the side: "locally_created" goes to a local queue and
    // "remotely_deleted" to a remote one, while "synchronized" matches nothing and is refused.
    if (state.startsWith(QLatin1String("locally"))
        || state.startsWith(QLatin1String("direct_transfer"))) {
        local = true;
    } else if (state.startsWith(QLatin1String("remotely"))
        || state.startsWith(QLatin1String("parent_remotely"))) {
        local = false;
    } else {
        log->info("Not processable state: {}", u8(item.to_string()));
        return false;
    }
    Queue queue;
    if (item.folderish) {
        queue = local ? LocalFolder : RemoteFolder;
    } else {
        // A processor still busy with the file is asked to quit before the deletion is queued.
        // Folders do not get this.
        if (state.contains(QLatin1String("deleted")))
            m_engine.cancel_action_on(item.id);
        queue = local ? LocalFile : RemoteFile;
    }
    m_queues[queue].put(item);
    ++m_moves;
    log->debug("Pushed to {}, now of size: {}", u8(queue_name(queue)), m_queues[queue].size());
    return true;
}

void QueueManager::push_error(
    const DocPair& pair, std::exception_ptr exception, std::optional<int> interval)
{
    // A working copy: the Windows case below changes the count for this retry only, not the pair's
    // own error_count.
    int count = pair.error_count;
    if (WINDOWS && exception) {
        try {
            // Rethrowing is the way to learn the type behind an exception_ptr. Anything but an
            // OSError ends in the catch-all and leaves the count as it is.
            std::rethrow_exception(exception);
        } catch (const OSError& error) {
            if (error.errnum() == 32) {
                log->info("The file is locked by the OS, won't increase next try interval "
                          "(error n°{}: {})",
                    32, error.what());
                // The default delay is then 60 s however often the file failed before, and any
                // threshold of 1 or more keeps it from being given up.
                count = 1;
            }
        } catch (...) { }
    }
    // A count equal to the threshold still gets a retry: with a threshold of 3, counts 1, 2 and 3
    // wait 60, 120 and 180 s by default, and 4 is given up. An explicit interval does not change
    // this limit.
    if (count > m_error_threshold) {
        Q_EMIT newErrorGiveUp(pair.id);
        log->info("Giving up on pair {}", u8(repr(pair)));
        return;
    }
    const int delay = interval.value_or(ERROR_INTERVAL * count);
    DocPair failed = pair;
    // Whole seconds: at 1000.7 with a delay of 60 the retry time is 1060. check_errors() compares
    // with a strict less-than, so the pair goes back once the floored clock reads 1061.
    failed.error_next_try = static_cast<qint64>(std::floor(m_clock.now())) + delay;
    log->info("Temporary ignore pair for {}s: {}", delay, u8(repr(failed)));
    {
        std::lock_guard<std::mutex> guard(m_error_lock);
        // A pair already blocked keeps its first snapshot and retry time: a second failure neither
        // prolongs the wait nor emits newError.
        if (m_on_error.contains(pair.id))
            return;
        m_on_error.insert(pair.id, failed);
        ++m_moves;
    }
    // Emitted after the lock is released, since m_error_lock is not recursive and a directly
    // connected slot that reads the error count would deadlock.
    Q_EMIT newError(pair.id);
}

int QueueManager::get_errors_count() const
{
    std::lock_guard<std::mutex> guard(m_error_lock);
    return m_on_error.size();
}

QVector<qint64> QueueManager::error_pair_ids() const
{
    std::lock_guard<std::mutex> guard(m_error_lock);
    return m_on_error.keys().toVector();
}

void QueueManager::forget_error(qint64 pair_id)
{
    std::lock_guard<std::mutex> guard(m_error_lock);
    if (m_on_error.remove(pair_id) > 0) {
        log->debug("Pair {} needs no retry any more", pair_id);
        ++m_moves;
    }
}

int QueueManager::waiting_retries() const
{
    std::lock_guard<std::mutex> guard(m_error_lock);
    // release_errors_if() moves pairs from one term to the other under this same lock, so the sum
    // neither misses a pair nor counts it twice.
    return m_on_error.size() + m_releasing;
}

std::optional<qint64> QueueManager::error_next_try(qint64 pair_id) const
{
    std::lock_guard<std::mutex> guard(m_error_lock);
    const auto found = m_on_error.constFind(pair_id);
    if (found == m_on_error.constEnd())
        return std::nullopt;
    return found->error_next_try;
}

bool QueueManager::held_back(const QueueItem& item)
{
    std::lock_guard<std::mutex> guard(m_error_lock);
    const auto found = m_on_error.find(item.id);
    if (found == m_on_error.end())
        return false;
    // The pair waits out its block period; what was queued for it since is
    // newer than the snapshot taken when it was blocked (which may even read
    // "synchronized" when another processor held it) and is what the end of
    // the period pushes, else a change made meanwhile would never be handled.
    found->pair_state = item.pair_state;
    // The retry time is left alone, so newer changes do not prolong the wait.
    found->folderish = item.folderish;
    return true;
}

int QueueManager::get_overall_size() const
{
    int total = 0;
    for (const auto& queue : m_queues)
        total += queue.size();
    return total;
}

void QueueManager::check_errors()
{
    const qint64 now = static_cast<qint64>(std::floor(m_clock.now()));
    release_errors_if([now](const DocPair& pair) { return pair.error_next_try < now; });
}

void QueueManager::release_errors(const QString& last_error)
{
    release_errors_if([&last_error](const DocPair& pair) { return pair.last_error == last_error; });
}

void QueueManager::release_errors_if(const std::function<bool(const DocPair&)>& due_now)
{
    QVector<QueueItem> due;
    bool empty;
    {
        std::lock_guard<std::mutex> guard(m_error_lock);
        for (auto it = m_on_error.begin(); it != m_on_error.end();) {
            if (due_now(*it)) {
                log->info("End of block period, pushing doc_pair: {}", u8(repr(*it)));
                due.push_back(QueueItem::of(*it));
                it = m_on_error.erase(it);
            } else {
                ++it;
            }
        }
        // Counted as waiting until pushed, so that they never look done meanwhile.
        m_releasing += due.size();
        empty = m_on_error.isEmpty();
    }
    // Pushed outside the lock: a push may make the engine look at processors.
    for (const auto& item : due) {
        push(item);
        std::lock_guard<std::mutex> guard(m_error_lock);
        // The decrement follows the push: the other way round, waiting_retries() could read 0
        // while the item was in no queue yet.
        --m_releasing;
    }
    if (empty)
        m_error_timer.stop();
}

void QueueManager::init_processors()
{
    log->debug("Init processors");
    // Set before the signal, so that items pushed from now on launch processors too; the signal
    // takes care of those queued earlier.
    m_launching.store(true);
    Q_EMIT queueProcessing();
}

void QueueManager::shutdown_processors()
{
    log->debug("Shutdown processors");
    // Only keeps newItem from launching more; processors already running are not stopped here.
    m_launching.store(false);
}

void QueueManager::on_new_item()
{
    if (m_launching.load())
        launch_processors();
}

void QueueManager::set_max_processors(int count)
{
    // The two file queues have a dedicated processor each, and the pool gets the rest: 5 gives a
    // pool of 3, while 2 or less gives none. Lowering the limit stops no running processor; it
    // only holds back later launches.
    m_max_processors.store(std::max(count, 2) - 2);
}

void QueueManager::suspend()
{
    log->info("Suspending queue");
    // These flags close the queues to launches only. The getters do not read them and still hand
    // items to processors already running.
    for (auto& enabled : m_enabled)
        enabled.store(false);
}

void QueueManager::resume()
{
    log->info("Resuming queue");
    for (auto& enabled : m_enabled)
        enabled.store(true);
    Q_EMIT queueProcessing();
}

bool QueueManager::is_paused() const
{
    // One disabled queue is enough, so turning off a single queue with enable_queue() holds back
    // the launches for all four.
    for (const auto& enabled : m_enabled) {
        if (!enabled.load())
            return true;
    }
    return false;
}

bool QueueManager::is_active() const
{
    std::lock_guard<std::recursive_mutex> guard(m_thread_inspection);
    for (const auto& processor : m_dedicated) {
        if (processor)
            return true;
    }
    return !m_pool.isEmpty();
}

bool QueueManager::active()
{
    // Drops processors whose thread has ended but whose finished signal is not handled yet, so
    // that they do not count as active.
    thread_finished();
    return is_active();
}

std::optional<QueueItem> QueueManager::get_item(Queue queue)
{
    while (true) {
        if (m_queues[queue].empty())
            return std::nullopt;
        // The queue was filled a moment ago, so this waits only when another reader took the last
        // item in between.
        auto item = m_queues[queue].get(GET_TIMEOUT);
        if (!item)
            return std::nullopt;
        ++m_moves;
        // The item of a blocked pair is used up here: its state went into the error entry, and the
        // loop goes on to the next item.
        if (held_back(*item))
            continue;
        return item;
    }
}

std::optional<QueueItem> QueueManager::get_pool_item()
{
    while (true) {
        std::optional<QueueItem> item;
        {
            // Makes comparing the queues and taking from one a single step among pool processors.
            // The dedicated file processors call get_item() without this lock, so the chosen queue
            // can still be emptied meanwhile.
            std::lock_guard<std::mutex> guard(m_get_file_lock);
            const int remote = m_queues[RemoteFile].size();
            const int local = m_queues[LocalFile].size();
            if (remote == 0 && local == 0)
                return std::nullopt;
            // The longer queue goes first and a tie goes to the local one: 3 remote and 2 local
            // read RemoteFile, 2 and 2 read LocalFile.
            item = get_item(remote > local ? RemoteFile : LocalFile);
        }
        if (item && held_back(*item))
            continue;
        return item;
    }
}

void QueueManager::launch_processors()
{
    if (is_paused() || get_overall_size() == 0)
        return;
    for (const Queue queue : { LocalFolder, LocalFile, RemoteFolder, RemoteFile }) {
        bool free;
        {
            std::lock_guard<std::recursive_mutex> guard(m_thread_inspection);
            free = m_dedicated[queue] == nullptr;
        }
        if (free && !m_queues[queue].empty() && m_enabled[queue].load())
            create_processor(queue);
    }
    if (m_queues[LocalFile].empty() && m_queues[RemoteFile].empty())
        return;
    // The pool is filled to its limit whatever the number of waiting files: a single file with a
    // limit of 3 starts three generic processors, and those that find nothing get no item from
    // get_pool_item().
    while (true) {
        {
            std::lock_guard<std::recursive_mutex> guard(m_thread_inspection);
            if (m_pool.size() >= m_max_processors.load())
                break;
        }
        const int before = m_pool.size();
        create_processor(std::nullopt);
        if (m_pool.size() == before)
            break; // the engine could make none
    }
}

void QueueManager::create_processor(std::optional<Queue> queue)
{
    // The queue is captured by value because the getter outlives this call. It also holds this
    // object, which must therefore live until the processors have stopped asking for items.
    ItemGetter getter = queue ? ItemGetter([this, q = *queue] { return get_item(q); })
                              : ItemGetter([this] { return get_pool_item(); });
    std::shared_ptr<ProcessorBase> processor = m_engine.create_processor(std::move(getter));
    if (!processor)
        return;
    // Connected and stored before start(): a thread that ended at once would otherwise finish
    // unseen and keep its place taken.
    connect(processor->thread(), &QThread::finished, this, [this] { thread_finished(true); });
    {
        std::lock_guard<std::recursive_mutex> guard(m_thread_inspection);
        if (queue)
            m_dedicated[*queue] = processor;
        else
            m_pool.push_back(processor);
    }
    ++m_moves;
    processor->start();
}

void QueueManager::thread_finished(bool ended)
{
    bool removed = false;
    {
        std::lock_guard<std::recursive_mutex> guard(m_thread_inspection);
        const auto before = m_pool.size();
        // Looks at all the threads, not just the one that signalled, so one call may clear several
        // ends and the later calls find nothing left to remove.
        m_pool.erase(std::remove_if(m_pool.begin(), m_pool.end(),
                         [](const std::shared_ptr<ProcessorBase>& processor) {
                             return processor->thread()->isFinished();
                         }),
            m_pool.end());
        removed = m_pool.size() != before;
        for (auto& processor : m_dedicated) {
            if (processor && processor->thread()->isFinished()) {
                processor.reset();
                removed = true;
            }
        }
    }
    if (removed)
        ++m_moves;
    // Only for a processor that did end: active() comes here too, and the
    // end-of-sync check that calls it is itself a slot of this signal, which
    // then ran again and again on the main thread for as long as any
    // processor worked.
    if ((ended || removed) && !m_engine.is_paused() && !m_engine.is_stopped())
        Q_EMIT newItem(std::nullopt);
}

bool QueueManager::is_processing_file(
    const ProcessorBase* processor, const QString& path, bool exact_match)
{
    if (!processor)
        return false;
    const auto pair = processor->current_pair();
    if (!pair || pair->local_path.isNull())
        return false;
    const QString current = bare(pair->local_path);
    const QString wanted = bare(path);
    // Without exact_match only what lies below the path counts: for "/docs", "docs/a.txt" matches,
    // while "docs" itself and "docs2/a.txt" do not. Everything but the root itself lies below the
    // root.
    bool processing;
    if (exact_match)
        processing = current == wanted;
    else if (wanted.isEmpty())
        processing = !current.isEmpty();
    else
        processing = current.startsWith(wanted + QLatin1Char('/'));
    if (processing) {
        log->debug("Worker({}) is processing: {}",
            u8(QString::fromUtf8(
                QJsonDocument(QJsonObject::fromVariantMap(processor->get_metrics()))
                    .toJson(QJsonDocument::Compact))),
            u8(path));
    }
    return processing;
}

QVector<std::shared_ptr<ProcessorBase>> QueueManager::get_processors_on(
    const QString& path, bool exact_match) const
{
    QVector<std::shared_ptr<ProcessorBase>> found;
    std::lock_guard<std::recursive_mutex> guard(m_thread_inspection);
    QVector<std::shared_ptr<ProcessorBase>> processors { m_dedicated[LocalFolder],
        m_dedicated[RemoteFolder], m_dedicated[LocalFile], m_dedicated[RemoteFile] };
    processors += m_pool;
    for (const auto& processor : processors) {
        if (is_processing_file(processor.get(), path, exact_match))
            found.push_back(processor);
    }
    return found;
}

void QueueManager::interrupt_processors_on(const QString& path, bool exact_match)
{
    // The returned list owns its processors and the inspection lock is already released, so stop()
    // is called on live objects without holding up other lookups.
    for (const auto& processor : get_processors_on(path, exact_match))
        processor->stop();
}

bool QueueManager::has_file_processors_on(const QString& path) const
{
    std::lock_guard<std::recursive_mutex> guard(m_thread_inspection);
    // The two folder processors are left out, and a processor working on the path itself does not
    // count, only one working below it.
    QVector<std::shared_ptr<ProcessorBase>> processors { m_dedicated[LocalFile],
        m_dedicated[RemoteFile] };
    processors += m_pool;
    for (const auto& processor : processors) {
        if (is_processing_file(processor.get(), path, false))
            return true;
    }
    return false;
}

QString QueueManager::queue_name(Queue queue)
{
    switch (queue) {
    case LocalFolder:
        return QStringLiteral("_local_folder_queue");
    case LocalFile:
        return QStringLiteral("_local_file_queue");
    case RemoteFolder:
        return QStringLiteral("_remote_folder_queue");
    case RemoteFile:
        break;
    }
    return QStringLiteral("_remote_file_queue");
}

} // namespace qferrow
