// The database-fault campaign: a two-way synchronisation in which one chosen
// statement of the account database fails as SQLite would fail it (I/O
// error, full disk, busy file). The engine is then stopped, built again on
// the same files without the fault, and must end where a fault-free run
// ends: the same trees on both sides, every document once, no pair left
// behind and sound databases. The cases run side by side, one account of
// one manager each, every account with a fake server of its own.
// Replay: QFERROW_FAULT_CASES=201,211 QFERROW_FAULT_ROUND=1
// QFERROW_FAULT_LOG=/tmp/case (a debug log per round).
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include "qferrow/dao/connection.h"
#include "qferrow/dao/engine.h"
#include "qferrow/dao/utils.h"
#include "qferrow/engine/engine.h"
#include "qferrow/engine/queue_manager.h"
#include "qferrow/manager.h"
#include "qferrow/poll_workers.h"
#include "qferrow/engine/watcher/local_watcher.h"
#include "qferrow/options.h"
#include "qferrow/value.h"
#include "quarmo/log.h"
#include "support/engine_fixture.h"
#include "support/trees.h"

// Readable texts in failure messages.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace qferrow::testing {
namespace {

const QString WS = QStringLiteral("/default-domain/workspaces/ws");

// How the chosen statement fails.
enum class Span {
    Once, // that attempt alone: a retried execute gets over it
    Call, // that attempt and the retries of the same execute: the call fails
};

// Counts the statements of one database and fails the chosen one. Shared
// with the hook, which the connection layer copies.
class FaultPlan
{
public:
    FaultPlan(QString database, int target, int code, Span span)
        : m_database(std::move(database))
        , m_target(target)
        , m_code(code)
        , m_span(span)
    { }

    int check(const QString& database, const QString& sql)
    {
        if (database != m_database)
            return SQLITE_OK;
        std::lock_guard<std::mutex> guard(m_mutex);
        const int number = ++m_count;
        if (number == m_target) {
            m_failed_sql = sql;
            m_thread = std::this_thread::get_id();
            m_failures = 1;
            m_retrying = m_span == Span::Call;
            return m_code;
        }
        // The retries of the failed execute: the same text again on the same
        // thread, before that thread runs anything else.
        if (m_retrying && m_thread == std::this_thread::get_id()) {
            m_retrying = sql == m_failed_sql && m_failures < dao::AutoRetryCursor::MAX_ATTEMPTS;
            if (m_retrying) {
                ++m_failures;
                return m_code;
            }
        }
        return SQLITE_OK;
    }

    int count() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_count;
    }
    bool injected() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_failures > 0;
    }
    int failures() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_failures;
    }
    QString failed_sql() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_failed_sql;
    }

private:
    const QString m_database;
    const int m_target; // 1-based; 0: count only
    const int m_code;
    const Span m_span;
    mutable std::mutex m_mutex;
    int m_count = 0;
    int m_failures = 0;
    bool m_retrying = false;
    QString m_failed_sql;
    std::thread::id m_thread;
};

// One hook for several accounts: each plan keeps to its own database.
dao::FaultHook hook_of(std::vector<std::shared_ptr<FaultPlan>> plans)
{
    return [plans = std::move(plans)](const QString& database, const QString& sql) {
        for (const auto& plan : plans)
            if (const int code = plan->check(database, sql))
                return code;
        return SQLITE_OK;
    };
}

void write(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        ADD_FAILURE() << "cannot write " << path.toStdString();
    file.write(content);
}

QString md5(const QByteArray& content)
{
    return QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex());
}

// The base tree on the server, synchronised down before the fault run.
const std::pair<const char*, const char*> BASE_FILES[] = {
    { "keep.txt", "kept as it is" },
    { "server-mod.txt", "server, first version" },
    { "server-ren.txt", "renamed on the server" },
    { "local-mod.txt", "local, first version" },
    { "local-ren.txt", "renamed locally" },
    { "docs/inner.txt", "in a folder" },
};

// Both sides change while the account is stopped.
void change_both_sides(qmfake::FakeServer& server, const QString& folder)
{
    server.create_file(WS + "/server-new.txt", "new on the server");
    server.create_file(WS + "/server-dir/a.txt", "server folder, a");
    server.create_file(WS + "/server-dir/deeper/b.txt", "server folder, b");
    server.update_file(WS + "/server-mod.txt", "server, second version");
    server.rename(*server.uid_of(WS + "/server-ren.txt"), "server-renamed.txt");
    const QDir root(QDir(folder).filePath(QStringLiteral("ws")));
    write(root.filePath("local-new.txt"), "new in the local folder");
    write(root.filePath("local-dir/c.txt"), "local folder, c");
    write(root.filePath("local-dir/deeper/d.txt"), "local folder, d");
    write(root.filePath("local-mod.txt"), "local, second version");
    if (!QFile::rename(root.filePath("local-ren.txt"), root.filePath("local-renamed.txt")))
        ADD_FAILURE() << "cannot rename local-ren.txt";
}

// What every run ends as, on both sides.
Tree expected_tree()
{
    Tree tree;
    const auto file = [&](const char* rel, const QByteArray& content) {
        tree.insert(QStringLiteral("ws/") + QString::fromUtf8(rel), md5(content));
    };
    const auto folder = [&](const char* rel) {
        tree.insert(QStringLiteral("ws/") + QString::fromUtf8(rel), QStringLiteral("folder"));
    };
    tree.insert(QStringLiteral("ws"), QStringLiteral("folder"));
    file("keep.txt", "kept as it is");
    file("server-mod.txt", "server, second version");
    file("server-renamed.txt", "renamed on the server");
    file("local-mod.txt", "local, second version");
    file("local-renamed.txt", "renamed locally");
    folder("docs");
    file("docs/inner.txt", "in a folder");
    file("server-new.txt", "new on the server");
    folder("server-dir");
    file("server-dir/a.txt", "server folder, a");
    folder("server-dir/deeper");
    file("server-dir/deeper/b.txt", "server folder, b");
    file("local-new.txt", "new in the local folder");
    folder("local-dir");
    file("local-dir/c.txt", "local folder, c");
    folder("local-dir/deeper");
    file("local-dir/deeper/d.txt", "local folder, d");
    return tree;
}

// What differs between two trees, for failure messages.
std::string tree_difference(const Tree& actual, const Tree& expected)
{
    QStringList out;
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        if (!actual.contains(it.key()))
            out << "missing " + it.key();
        else if (actual.value(it.key()) != it.value())
            out << "other content " + it.key();
    }
    for (auto it = actual.cbegin(); it != actual.cend(); ++it)
        if (!expected.contains(it.key()))
            out << "extra " + it.key();
    return out.join(QStringLiteral(", ")).toStdString();
}

// The pairs left unsynchronised or claimed, and the integrity check of a database.
QStringList pairs_left(const QString& engine_db)
{
    QStringList out;
    SQLite::Database db(engine_db.toStdString(), SQLite::OPEN_READONLY);
    SQLite::Statement query(db,
        "SELECT local_path, pair_state, processor, last_error FROM States "
        "WHERE pair_state != 'synchronized' OR processor != 0 OR error_count != 0");
    while (query.executeStep())
        out << QStringLiteral("%1 (%2, processor %3, %4)")
                   .arg(QString::fromStdString(query.getColumn(0).getString()),
                       QString::fromStdString(query.getColumn(1).getString()),
                       QString::number(query.getColumn(2).getInt64()),
                       QString::fromStdString(query.getColumn(3).getString()));
    return out;
}

QString integrity_of(const QString& path)
{
    SQLite::Database db(path.toStdString(), SQLite::OPEN_READONLY);
    return QString::fromStdString(db.execAndGet("PRAGMA integrity_check").getString());
}

struct Case
{
    int statement; // 1-based, among the account database's statements of the run; 0: none
    int code;
    Span span;
};

std::string describe(const Case& c)
{
    return QStringLiteral("statement %1, %2, %3")
        .arg(c.statement)
        .arg(QString::fromUtf8(sqlite3_errstr(c.code)))
        .arg(c.span == Span::Once ? QStringLiteral("once") : QStringLiteral("call"))
        .toStdString();
}

// Several accounts of one manager, each bound to a fake server of its own
// and running one case, side by side: the hook tells their databases apart.
class Campaign
{
public:
    static constexpr char USER[] = "Administrator";

    struct Account
    {
        Case plan_case;
        QString uid;
        QString folder;
        std::unique_ptr<qmfake::FakeServer> server;
        std::shared_ptr<FaultPlan> plan;
        QString start_error;
        qint64 injected_at = -1; // ms on the campaign's timer
        bool settled = false;
    };

    explicit Campaign(const std::vector<Case>& cases)
        : m_options(environment(m_home))
    {
        options().assign(QStringLiteral("feature_synchronization"), Value(true));
        // The local name of a root is then its own title.
        options().assign(QStringLiteral("sync_root_max_level"), Value(qint64(0)));
        // The server is asked for its changes every second.
        options().assign(QStringLiteral("delay"), Value(qint64(1)));
        m_manager = std::make_unique<Manager>();
        int index = 0;
        for (const Case& c : cases) {
            auto account = std::make_unique<Account>();
            account->plan_case = c;
            account->uid = QStringLiteral("%1").arg(++index, 32, 10, QLatin1Char('0'));
            account->folder = m_home.file(QStringLiteral("Account %1").arg(index));
            account->server = std::make_unique<qmfake::FakeServer>();
            account->server->create_folder(WS);
            account->server->register_root(WS, QString::fromLatin1(USER));
            for (const auto& [rel, content] : BASE_FILES)
                account->server->create_file(WS + '/' + rel, content);
            m_accounts.push_back(std::move(account));
        }
        m_timer.start();
    }

    ~Campaign()
    {
        dao::set_fault_hook({});
        for (const auto& [uid, engine] : m_manager->engines()) {
            try {
                if (engine->is_started())
                    engine->stop();
            } catch (const std::exception&) { }
        }
        m_manager.reset();
        quarmo::close_idle_connections();
        for (auto& account : m_accounts)
            account->server->stop();
    }

    std::vector<std::unique_ptr<Account>>& accounts() { return m_accounts; }
    Engine& engine(const Account& account) const { return *m_manager->get_engine(account.uid); }
    QString database(const Account& account) const { return m_manager->get_engine_db(account.uid); }
    QString app_home() const { return m_manager->home(); }

    // Binds every account and brings the base tree down; false on time-out.
    bool prepare()
    {
        for (auto& account : m_accounts) {
            Binder binder(QString::fromLatin1(USER), QString::fromLatin1(USER), std::nullopt,
                account->server->url());
            EngineDef definition { account->folder, QStringLiteral("QMFERROW"), account->uid,
                QStringLiteral("fake") };
            m_manager->add_engine(std::make_unique<Engine>(*m_manager, definition, binder));
            engine(*account).start();
        }
        if (!settle(30000))
            return false;
        for (auto& account : m_accounts)
            engine(*account).stop();
        return true;
    }

    // The run with the faults: every account starts with its change made
    // and runs until it is idle, or for a while after its fault.
    void run_with_faults()
    {
        std::vector<std::shared_ptr<FaultPlan>> plans;
        for (auto& account : m_accounts) {
            change_both_sides(*account->server, account->folder);
            account->plan = std::make_shared<FaultPlan>(database(*account),
                account->plan_case.statement, account->plan_case.code, account->plan_case.span);
            plans.push_back(account->plan);
        }
        dao::ScopedFaultHook hook(hook_of(plans));
        for (auto& account : m_accounts) {
            try {
                engine(*account).start();
            } catch (const std::exception& error) {
                // What a fault in the start itself does.
                account->start_error = QString::fromUtf8(error.what());
            }
        }
        settle(FAULT_RUN_MS, [this](Account& account) {
            if (!account.plan->injected())
                return false;
            if (account.injected_at < 0)
                account.injected_at = m_timer.elapsed();
            return m_timer.elapsed() - account.injected_at > AFTER_FAULT_MS;
        });
        // Stopped as the user would stop it, the fault still in place.
        for (auto& account : m_accounts) {
            try {
                engine(*account).stop();
            } catch (const std::exception& error) {
                ADD_FAILURE() << describe(account->plan_case)
                              << ": the engine cannot stop: " << error.what();
            }
        }
    }

    // The next run of every account: built again on the same files, without
    // the fault, and run until idle.
    bool restart()
    {
        for (auto& account : m_accounts) {
            m_manager->take_engine(account->uid).reset();
            EngineDef definition { account->folder, QStringLiteral("QMFERROW"), account->uid,
                QStringLiteral("fake") };
            m_manager->add_engine(std::make_unique<Engine>(*m_manager, definition));
            engine(*account).start();
        }
        return settle(30000);
    }

    void stop_all()
    {
        for (auto& account : m_accounts)
            engine(*account).stop();
    }

    static constexpr int FAULT_RUN_MS = 15000;
    static constexpr int AFTER_FAULT_MS = 1500;

private:
    static Options::Environment environment(const TempHome& home)
    {
        Options::Environment env;
        env.home = home.path();
        QDir().mkpath(home.file(QStringLiteral(".quarmo-ferrow")));
        return env;
    }

    // Runs the loop until every account has made its first pass and has
    // nothing queued or running, several checks in a row, or is let go by
    // `enough`; false on time-out.
    bool settle(int timeout_ms, const std::function<bool(Account&)>& enough = {})
    {
        QDeadlineTimer deadline(timeout_ms);
        std::vector<int> quiet(m_accounts.size(), 0);
        for (auto& account : m_accounts)
            account->settled = false;
        while (!deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QThread::msleep(20);
            bool all = true;
            for (size_t i = 0; i < m_accounts.size(); ++i) {
                Account& account = *m_accounts[i];
                if (account.settled)
                    continue;
                Engine& e = engine(account);
                // A pair sent back for a few seconds ("Pair in use") is still to
                // do.
                const bool idle = e.is_first_pass_done() && e.is_idle()
                    && e.queue_manager().get_errors_count() == 0;
                quiet[i] = idle ? quiet[i] + 1 : 0;
                account.settled = quiet[i] >= 10 || (enough && enough(account));
                all = all && account.settled;
            }
            if (all)
                return true;
        }
        return false;
    }

    TempHome m_home;
    Options::Scoped m_options;
    std::unique_ptr<Manager> m_manager;
    std::vector<std::unique_ptr<Account>> m_accounts;
    QElapsedTimer m_timer;
};

// Statements of the account database in the fault-free run (measured: 330
// to 420, as the threads interleave); the cases spread over all but the
// last few, which a run may not reach.
constexpr int SYNC_STATEMENTS = 410;
constexpr int LAST_CASE = 381;

// The table of cases: every tenth statement, the three errors in turn, one
// case in five failing a single attempt. QFERROW_FAULT_CASES="201,211"
// replays those statements alone (with an I/O error).
std::vector<Case> campaign_cases()
{
    const int codes[] = { SQLITE_IOERR, SQLITE_FULL, SQLITE_BUSY };
    std::vector<Case> cases;
    const QStringList only
        = qEnvironmentVariable("QFERROW_FAULT_CASES").split(',', Qt::SkipEmptyParts);
    for (const QString& n : only)
        cases.push_back({ n.toInt(), SQLITE_IOERR, Span::Call });
    if (!cases.empty())
        return cases;
    int i = 0;
    for (int n = 1; n <= LAST_CASE; n += 10, ++i)
        cases.push_back({ n, codes[i % 3], i % 5 == 4 ? Span::Once : Span::Call });
    return cases;
}

// QFERROW_FAULT_LOG=prefix: the debug log of each round in prefix-<first case>.log.
class RoundLog
{
public:
    explicit RoundLog(int first_case)
    {
        if (!qEnvironmentVariableIsSet("QFERROW_FAULT_LOG"))
            return;
        const QString path = QStringLiteral("%1-%2.log")
                                 .arg(qEnvironmentVariable("QFERROW_FAULT_LOG"))
                                 .arg(first_case);
        m_sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path.toStdString(), true);
        m_sink->set_level(spdlog::level::debug);
        m_sink->set_pattern("[%H:%M:%S.%e] [%t] [%n] [%l] %v");
        quarmo::log::shared_sink()->add_sink(m_sink);
        spdlog::set_level(spdlog::level::debug);
    }
    ~RoundLog()
    {
        if (m_sink)
            quarmo::log::shared_sink()->remove_sink(m_sink);
    }

private:
    std::shared_ptr<spdlog::sinks::sink> m_sink;
};

TEST(DatabaseFaultCampaign, EveryFaultedSyncRecoversToTheFaultFreeState)
{
    std::vector<Case> all = campaign_cases();
    const size_t cases = all.size();
    all.insert(all.begin(), Case { 0, SQLITE_OK, Span::Call }); // the reference run
    // Accounts side by side in one round (QFERROW_FAULT_ROUND to change it).
    const int asked_round = qEnvironmentVariableIntValue("QFERROW_FAULT_ROUND");
    const size_t round_size = asked_round > 0 ? size_t(asked_round) : 14;
    int injected = 0;
    int reference_count = -1;
    for (size_t first = 0; first < all.size(); first += round_size) {
        const std::vector<Case> round(
            all.begin() + first, all.begin() + std::min(all.size(), first + round_size));
        RoundLog round_log(round.front().statement);
        Campaign campaign(round);
        ASSERT_TRUE(campaign.prepare()) << "the base tree did not come down";
        campaign.run_with_faults();
        EXPECT_TRUE(campaign.restart()) << "a restarted account did not settle";
        for (auto& account : campaign.accounts()) {
            const Case& c = account->plan_case;
            SCOPED_TRACE(describe(c));
            if (c.statement == 0) {
                reference_count = account->plan->count();
            } else if (account->plan->injected()) {
                ++injected;
                qInfo().noquote() << QString::fromStdString(describe(c)) << "failed"
                                  << account->plan->failures() << "time(s):"
                                  << account->plan->failed_sql().simplified().left(100)
                                  << (account->start_error.isEmpty()
                                             ? QString()
                                             : "(start: " + account->start_error + ")");
            } else {
                qInfo() << describe(c).c_str() << "not reached: the run had"
                        << account->plan->count() << "statements";
            }
            QStringList duplicates;
            const Tree local = local_tree_of(account->folder);
            const Tree remote = remote_tree_of(*account->server, WS, &duplicates);
            EXPECT_TRUE(local == expected_tree())
                << "local: " << tree_difference(local, expected_tree());
            EXPECT_TRUE(remote == expected_tree())
                << "server: " << tree_difference(remote, expected_tree());
            EXPECT_TRUE(duplicates.isEmpty()) << duplicates.join(", ").toStdString();
        }
        campaign.stop_all();
        for (auto& account : campaign.accounts()) {
            SCOPED_TRACE(describe(account->plan_case));
            const QStringList left = pairs_left(campaign.database(*account));
            EXPECT_TRUE(left.isEmpty()) << left.join(", ").toStdString();
            EXPECT_EQ(integrity_of(campaign.database(*account)), "ok");
        }
        EXPECT_EQ(integrity_of(QDir(campaign.app_home()).filePath("manager.db")), "ok");
    }
    qInfo() << "reference run:" << reference_count << "statements;" << cases << "cases," << injected
            << "faults injected";
    // The table still spans the synchronisation, and the faults did happen.
    EXPECT_GE(reference_count, SYNC_STATEMENTS * 3 / 4);
    EXPECT_LE(reference_count, SYNC_STATEMENTS * 2) << "the table no longer spans the run";
    EXPECT_GE(injected, int(cases) * 9 / 10);
}


// The integrity check waits until the engine is idle after its first pass. A
// database whose index no longer matches its rows is then found: the copy is
// not made over the good backups, the engine is suspended and a restart asked
// for, whose opening rebuilds the file; the account then synchronises on, and
// nothing the database held is lost.
TEST(DeferredIntegrityCheck, ACorruptDatabaseFoundOnceIdleIsRebuiltByTheRestart)
{
    EngineFixture f;
    options().assign(QStringLiteral("feature_synchronization"), Value(true));
    options().assign(QStringLiteral("sync_root_max_level"), Value(qint64(0)));
    options().assign(QStringLiteral("delay"), Value(qint64(1)));
    qmfake::FakeServer& server = f.remote_server();
    server.create_folder(WS);
    server.register_root(WS, QString::fromLatin1(EngineFixture::USER));
    for (const auto& [rel, content] : BASE_FILES)
        server.create_file(WS + '/' + rel, content);
    const QString ws = QDir(f.local_folder()).filePath(QStringLiteral("ws"));
    const auto same_trees
        = [&] { return local_tree_of(f.local_folder()) == remote_tree_of(server, WS); };
    const auto settle = [&](const std::function<bool()>& done) {
        QDeadlineTimer deadline(60000);
        while (!deadline.hasExpired() && !done()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QThread::msleep(20);
        }
        return done();
    };
    f.bind().start();
    ASSERT_TRUE(settle([&] { return f.engine().is_first_pass_done() && f.engine().is_idle(); }));
    ASSERT_TRUE(settle(same_trees));
    const QString db = f.engine().dao().db();
    const qint64 pairs = f.engine().dao().get_state_count();
    {
        std::shared_ptr<Engine> old = f.manager().take_engine(QString::fromLatin1(EngineFixture::UID));
        old->stop();
        old->dao().dispose();
    }
    // An index that no longer matches its table, rows intact.
    {
        SQLite::Database file(db.toStdString(), SQLite::OPEN_READWRITE);
        file.exec("CREATE TABLE t (a, b); CREATE INDEX i ON t (a); "
                  "INSERT INTO t VALUES (1, 'x'), (2, 'y');");
        file.exec("PRAGMA writable_schema = ON; "
                  "UPDATE sqlite_master SET sql = 'CREATE INDEX i ON t (b)' WHERE name = 'i';");
    }
    ASSERT_FALSE(dao::is_healthy(db));
    const QString backups = dao::backup_folder(db);
    const QStringList own { QFileInfo(db).fileName() + QStringLiteral("_*") };
    const int copies = QDir(backups).entryList(own, QDir::Files).size();

    Engine& second = f.reload();
    int restarts = 0;
    QObject::connect(&f.manager(), &Manager::restartNeeded, [&] { ++restarts; });
    EXPECT_TRUE(second.dao().integrity_check_due());
    second.start();
    DatabaseBackupWorker worker(&f.manager());
    ASSERT_TRUE(settle([&] {
        worker.poll();
        return !second.dao().integrity_check_due();
    }));
    ASSERT_TRUE(settle([&] { return restarts > 0 && second.is_paused(); }));
    ASSERT_TRUE(second.lasting_failure());
    EXPECT_EQ(QDir(backups).entryList(own, QDir::Files).size(), copies)
        << "an unhealthy copy was made";
    EXPECT_TRUE(QFileInfo::exists(dao::BaseDAO::repair_marker(db)));

    // The restart.
    Engine& third = f.reload();
    EXPECT_TRUE(dao::is_healthy(db));
    EXPECT_FALSE(QFileInfo::exists(dao::BaseDAO::repair_marker(db)));
    EXPECT_FALSE(third.lasting_failure());
    EXPECT_EQ(third.dao().get_state_count(), pairs);
    third.start();
    ASSERT_TRUE(settle([&] { return third.is_first_pass_done() && third.is_idle(); }));
    server.create_file(WS + QStringLiteral("/after-repair.txt"), "made on the server");
    QFile local(QDir(ws).filePath(QStringLiteral("local-after-repair.txt")));
    ASSERT_TRUE(local.open(QIODevice::WriteOnly));
    local.write("made locally");
    local.close();
    EXPECT_TRUE(settle([&] {
        // Equal trees: the local file is on the server too.
        return QFileInfo::exists(QDir(ws).filePath("after-repair.txt")) && same_trees();
    })) << tree_difference(local_tree_of(f.local_folder()), remote_tree_of(server, WS));
}

} // namespace
} // namespace qferrow::testing
