// Helpers of the pair tests: an account store in a temporary folder, rows
// written straight into States, and a queue sink that records every call.
#pragma once

#include <mutex>
#include <optional>
#include <ostream>

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>

#include "qferrow/dao/engine.h"
#include "qferrow/dao/queue_sink.h"
#include "support/temp_home.h"

inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace qferrow::testing {

// Records pushes as "ref <id> <folderish> '<state>'" and "pair <id> '<state>'",
// interruptions as "interrupt '<path>' <exact>".
class RecordingSink : public dao::QueueSink
{
public:
    void push_ref(qint64 row_id, bool folderish, const QString& pair_state) override;
    void push(const DocPair& pair) override;
    void interrupt_processors_on(const QString& path, bool exact_match) override;

    QStringList calls() const;
    // The calls so far, forgotten.
    QStringList take();
    // The pairs handed to push, in order.
    DocPairs pairs() const;

private:
    mutable std::mutex m_mutex;
    QStringList m_calls;
    DocPairs m_pairs;
};

// A States row to write; what is not given takes the column's default.
struct PairRow
{
    PairRow(const QString& path, const std::optional<QString>& parent = std::nullopt,
        const QString& local = QStringLiteral("synchronized"),
        const QString& remote = QStringLiteral("synchronized"),
        const std::optional<QString>& state = std::nullopt, bool is_folder = false)
        : local_path(path)
        , local_parent_path(parent)
        , local_state(local)
        , remote_state(remote)
        , pair_state(state)
        , folderish(is_folder)
    { }

    QString local_path; // stored form, e.g. "/A/x"
    std::optional<QString> local_parent_path; // stored form
    QString local_state = QStringLiteral("synchronized");
    QString remote_state = QStringLiteral("synchronized");
    std::optional<QString> pair_state; // default: from the table
    bool folderish = false;
    std::optional<QString> remote_ref;
    std::optional<QString> remote_parent_ref;
    std::optional<QString> remote_parent_path;
    std::optional<QString> local_name; // default: last component of local_path
    std::optional<QString> remote_name; // default: local_name
    qint64 session = 0;
    int error_count = 0;
    std::optional<QString> last_error;
    std::optional<QString> local_digest;
    std::optional<QString> remote_digest;
    qint64 size = 0;
};

class PairStore : public ::testing::Test
{
protected:
    PairStore();
    ~PairStore() override;

    dao::EngineDAO& dao() { return *m_dao; }
    RecordingSink& sink() { return m_sink; }
    // Registers the sink, drops what registration pushed.
    void attach();

    qint64 add(const PairRow& row);
    // A synchronised folder or file at a stored path ("/A/x"), its parent derived.
    qint64 folder(const QString& path, const QString& ref = {});
    qint64 file(const QString& path, const QString& ref = {});
    DocPair pair(qint64 id);
    // Local paths of every row, sorted.
    QStringList local_paths();
    qint64 session(int status);
    QStringList conflicts() const { return m_conflicts; }

    TempHome m_home;
    std::unique_ptr<dao::EngineDAO> m_dao;
    RecordingSink m_sink;
    QStringList m_conflicts;
};

} // namespace qferrow::testing
