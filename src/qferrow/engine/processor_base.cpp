/*
 * Builds the log text of queued items and guards the pair a processor works on with one mutex, so
 * that lookups from other threads get a whole copy of it while the processor replaces it.
 */
#include "qferrow/engine/processor_base.h"

#include "qferrow/repr.h"

namespace qferrow {

QString QueueItem::to_string() const
{
    return QStringLiteral("QueueItem[%1](folderish=%2, state=%3)")
        .arg(id)
        .arg(folderish ? QStringLiteral("true") : QStringLiteral("false"), repr(pair_state));
}

ProcessorBase::ProcessorBase(EngineWorkerHost& engine, ItemGetter getter, const QString& name)
    : EngineWorker(engine, name)
    , m_getter(std::move(getter))
{ }

std::optional<DocPair> ProcessorBase::current_pair() const
{
    std::lock_guard<std::mutex> guard(m_pair_mutex);
    return m_current_pair;
}

void ProcessorBase::set_current_pair(const std::optional<DocPair>& pair)
{
    std::lock_guard<std::mutex> guard(m_pair_mutex);
    m_current_pair = pair;
}

} // namespace qferrow
