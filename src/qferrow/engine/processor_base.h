// What the queue manager hands to processors and knows of them: the queued
// reference to a pair, the getter a processor takes its items from, and the
// base class of processors (an engine worker bound to one getter for its
// whole life, with the pair it works on now).
#pragma once

#include <functional>
#include <mutex>
#include <optional>

#include <QString>
#include <QVariantMap>

#include "qferrow/engine/workers.h"
#include "qferrow/objects.h"

namespace qferrow {

// A queued reference to a pair; the processor reads the current row.
struct QueueItem
{
    qint64 id = 0;
    bool folderish = false;
    QString pair_state;

    static QueueItem of(const DocPair& pair)
    {
        return { pair.id, pair.folderish, pair.pair_state };
    }
    // "QueueItem[42](folderish=false, state='locally_created')".
    QString to_string() const;
};

// The next item of the processor's queue; none once the queue stays empty.
using ItemGetter = std::function<std::optional<QueueItem>()>;

class ProcessorBase : public EngineWorker
{
    Q_OBJECT

public:
    ProcessorBase(EngineWorkerHost& engine, ItemGetter getter,
        const QString& name = QStringLiteral("Processor"));

    // The pair being processed now; any thread.
    std::optional<DocPair> current_pair() const;

Q_SIGNALS:
    // Processor metrics; the ended one holds "handler" and "start_ns".
    void pairSyncStarted(const QVariantMap& metrics);
    void pairSyncEnded(const QVariantMap& metrics);

protected:
    std::optional<QueueItem> get_item() const { return m_getter(); }
    void set_current_pair(const std::optional<DocPair>& pair);

private:
    ItemGetter m_getter;
    mutable std::mutex m_pair_mutex;
    std::optional<DocPair> m_current_pair;
};

} // namespace qferrow
