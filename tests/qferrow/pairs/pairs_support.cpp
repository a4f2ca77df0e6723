/*
 * Supports tests of document pairs with a sink that writes down what it is told and a store that
 * fills a real EngineDAO database. Rows go in by plain SQL, so a test can set up states without
 * running a synchronisation. Once attach() has registered the sink with the DAO, the calls it
 * receives are kept as short texts to compare. A mutex guards these records, so calls may come
 * from several threads.
 */
#include "pairs_support.h"

#include "qferrow/dao/pair_states.h"
#include "qferrow/repr.h"

namespace qferrow::testing {

void RecordingSink::push_ref(qint64 row_id, bool folderish, const QString& pair_state)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_calls << QStringLiteral("ref %1 %2 %3").arg(row_id).arg(int(folderish)).arg(repr(pair_state));
}

void RecordingSink::push(const DocPair& pair)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_calls << QStringLiteral("pair %1 %2").arg(pair.id).arg(repr(pair.pair_state));
    m_pairs << pair;
}

void RecordingSink::interrupt_processors_on(const QString& path, bool exact_match)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_calls << QStringLiteral("interrupt %1 %2").arg(repr(path)).arg(int(exact_match));
}

QStringList RecordingSink::calls() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_calls;
}

// Hands over the calls and empties the record in one locked step, so no call can slip in between
// and be lost. The stored pairs are dropped too; read pairs() first if they are needed.
QStringList RecordingSink::take()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    QStringList calls;
    calls.swap(m_calls);
    m_pairs.clear();
    return calls;
}

DocPairs RecordingSink::pairs() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_pairs;
}

PairStore::PairStore()
    : m_dao(std::make_unique<dao::EngineDAO>(m_home.file("qferrow_acc.db")))
{
    QObject::connect(m_dao.get(), &dao::EngineDAO::newConflict,
        [this](qint64 id) { m_conflicts << QString::number(id); });
}

PairStore::~PairStore()
{
    // The DAO holds a plain pointer to the sink, so it has to let go before the sink is destroyed.
    m_dao->unregister_queue_manager(&m_sink);
}

void PairStore::attach()
{
    m_dao->register_queue_manager(&m_sink);
    // Drops whatever was recorded up to the end of the registration, so a test starts from an
    // empty list.
    m_sink.take();
}

// Fills the gaps of a row: for /a/b.txt the local name becomes b.txt, the remote name follows the
// local one, and the pair state is derived from the two single states. Returns the new row's id.
qint64 PairStore::add(const PairRow& row)
{
    const QString name = row.local_name.value_or(row.local_path.section('/', -1));
    const QString pair_state
        = row.pair_state.value_or(dao::get_pair_state(row.local_state, row.remote_state));
    auto c = m_dao->write_cursor();
    c.execute("INSERT INTO States (local_path, local_parent_path, local_name, remote_name, "
              "local_state, remote_state, pair_state, folderish, remote_ref, remote_parent_ref, "
              "remote_parent_path, session, error_count, last_error, local_digest, "
              "remote_digest, size) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        { row.local_path, row.local_parent_path, name, row.remote_name.value_or(name),
            row.local_state, row.remote_state, pair_state, row.folderish, row.remote_ref,
            row.remote_parent_ref, row.remote_parent_path, row.session, row.error_count,
            row.last_error, row.local_digest, row.remote_digest, row.size });
    return c.lastrowid();
}

namespace {

std::optional<QString> parent_of(const QString& path)
{
    // /a/b gives /a; /a has its slash at position 0 and gives the root; the root itself has no
    // parent.
    const int slash = path.lastIndexOf('/');
    if (path == "/")
        return std::nullopt;
    return slash <= 0 ? QStringLiteral("/") : path.left(slash);
}

} // namespace

qint64 PairStore::folder(const QString& path, const QString& ref)
{
    PairRow row(path, parent_of(path));
    row.folderish = true;
    if (!ref.isEmpty())
        row.remote_ref = ref;
    return add(row);
}

qint64 PairStore::file(const QString& path, const QString& ref)
{
    PairRow row(path, parent_of(path));
    if (!ref.isEmpty())
        row.remote_ref = ref;
    return add(row);
}

DocPair PairStore::pair(qint64 id)
{
    const auto found = m_dao->get_state_from_id(id);
    // A missing row fails the test without stopping it, so a default pair is returned.
    EXPECT_TRUE(found.has_value()) << "no row " << id;
    return found.value_or(DocPair());
}

QStringList PairStore::local_paths()
{
    auto c = m_dao->read_cursor();
    c.execute("SELECT local_path FROM States ORDER BY local_path");
    QStringList paths;
    for (const auto& row : c.fetchall())
        paths << row.text("local_path");
    return paths;
}

qint64 PairStore::session(int status)
{
    auto c = m_dao->write_cursor();
    c.execute("INSERT INTO Sessions (status, uploaded, total) VALUES (?, 0, 0)", { status });
    return c.lastrowid();
}

} // namespace qferrow::testing
