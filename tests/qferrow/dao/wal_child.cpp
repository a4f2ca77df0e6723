// The writer that test_dao's log tests end with SIGKILL:
//   wal_child DATABASE
// commits transactions of ROWS rows each, all rows of transaction N holding N,
// through a store connection in WAL mode, and prints N once N is committed.
#include <cstdio>

#include <QCoreApplication>

#include "qferrow/dao/connection.h"

using namespace qferrow::dao;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (app.arguments().size() != 2)
        return 2;
    constexpr int ROWS = 20;
    auto connection = AutoRetryConnection::open(app.arguments().at(1));
    connection->execute(QStringLiteral("PRAGMA journal_mode = WAL"));
    connection->execute(QStringLiteral("PRAGMA synchronous = NORMAL"));
    connection->execute(QStringLiteral("CREATE TABLE IF NOT EXISTS t (tx INTEGER, b BLOB)"));
    const QByteArray blob(700, 'w');
    for (qint64 tx = 1;; ++tx) {
        connection->execute(QStringLiteral("BEGIN IMMEDIATE"));
        for (int row = 0; row < ROWS; ++row)
            connection->execute(QStringLiteral("INSERT INTO t VALUES (?, ?)"), { tx, blob });
        connection->execute(QStringLiteral("COMMIT"));
        std::printf("%lld\n", static_cast<long long>(tx));
        std::fflush(stdout);
    }
}
