/*
 * Supplies the CREATE TABLE texts of the account database and the migration that creates or drops
 * its tables at version 21. States is put together from text fragments because it exists in three
 * forms: version 21, version 22 and the current one. The other tables have one fixed body each,
 * looked up by name. The migration walks table_names() and asks create_table_sql() for each text,
 * while the rebuild of version 23 calls the States builders directly.
 */
#include "qferrow/dao/migrations/engine/0021_initial_migration.h"

#include <QHash>

#include "qferrow/dao/connection.h"
#include "qferrow/exceptions.h"
#include "qferrow/repr.h"

namespace qferrow::dao::migrations::engine {

namespace {

// Holds neither the opening parenthesis, which the builders add, nor an end: the trailing comma
// requires another fragment after it. The three forms share this text, so a column added here
// would also appear in the version 21 table.
constexpr char STATES_COLUMNS[] = R"(
    id INTEGER NOT NULL,
    last_local_updated TIMESTAMP,
    last_remote_updated TIMESTAMP,
    local_digest VARCHAR,
    remote_digest VARCHAR,
    local_path VARCHAR,
    remote_ref VARCHAR,
    local_parent_path VARCHAR,
    remote_parent_ref VARCHAR,
    remote_parent_path VARCHAR,
    local_name VARCHAR,
    remote_name VARCHAR,
    size INTEGER DEFAULT (0),
    folderish INTEGER,
    local_state VARCHAR DEFAULT('unknown'),
    remote_state VARCHAR DEFAULT('unknown'),
    pair_state VARCHAR DEFAULT('unknown'),
    remote_can_rename INTEGER,
    remote_can_delete INTEGER,
    remote_can_update INTEGER,
    remote_can_create_child INTEGER,
    last_remote_modifier VARCHAR,
    last_sync_date TIMESTAMP,
    error_count INTEGER DEFAULT (0),
    last_sync_error_date TIMESTAMP,
    last_error VARCHAR,
    last_error_details TEXT,
    version INTEGER DEFAULT (0),
    processor INTEGER DEFAULT (0),
    last_transfer VARCHAR,
    creation_date TIMESTAMP,
    duplicate_behavior VARCHAR DEFAULT ('create'),
    session INTEGER DEFAULT (0),)";

// Columns added to States by later migrations, in their order.
constexpr char STATES_LATER_COLUMNS[] = R"(
    doc_type VARCHAR,)";

// The same remote_ref may appear under two parents, but not twice under one parent or twice at one
// local path. The last parenthesis closes the one opened by the builder.
constexpr char STATES_CONSTRAINTS[] = R"(
    PRIMARY KEY (id),
    UNIQUE(remote_ref, remote_parent_ref),
    UNIQUE(remote_ref, local_path)
))";

// Since version 23 the two rules are partial unique indexes (below).
constexpr char STATES_KEY[] = R"(
    PRIMARY KEY (id)
))";

// Table bodies of everything but States.
const QHash<QString, QString>& bodies()
{
    // Each body starts at its parenthesis, to follow the text of create_prefix(). The hash has no
    // dependable order, so creation order comes from table_names(). The UNIQUE on doc_pair allows
    // one download and one upload per pair, but any number of rows where it is NULL.
    static const QHash<QString, QString> tables {
        { QStringLiteral("Configuration"), QStringLiteral(R"((
    name VARCHAR NOT NULL,
    value VARCHAR,
    PRIMARY KEY (name)
))") },
        { QStringLiteral("Filters"), QStringLiteral(R"((
    path STRING NOT NULL,
    PRIMARY KEY (path)
))") },
        { QStringLiteral("RemoteScan"), QStringLiteral(R"((
    path STRING NOT NULL,
    PRIMARY KEY (path)
))") },
        { QStringLiteral("ToRemoteScan"), QStringLiteral(R"((
    path STRING NOT NULL,
    PRIMARY KEY (path)
))") },
        { QStringLiteral("Downloads"), QStringLiteral(R"((
    uid INTEGER NOT NULL,
    path VARCHAR UNIQUE,
    status INTEGER,
    engine VARCHAR DEFAULT NULL,
    is_direct_edit INTEGER DEFAULT 0,
    progress REAL,
    filesize INTEGER DEFAULT 0,
    doc_pair INTEGER UNIQUE,
    tmpname VARCHAR,
    url VARCHAR,
    PRIMARY KEY (uid)
))") },
        { QStringLiteral("Uploads"), QStringLiteral(R"((
    uid INTEGER NOT NULL,
    path VARCHAR,
    status INTEGER,
    engine VARCHAR DEFAULT NULL,
    is_direct_edit INTEGER DEFAULT 0,
    is_direct_transfer INTEGER DEFAULT 0,
    progress REAL,
    filesize INTEGER DEFAULT 0,
    doc_pair INTEGER UNIQUE,
    batch VARCHAR,
    chunk_size INTEGER,
    remote_parent_path VARCHAR DEFAULT NULL,
    remote_parent_ref VARCHAR DEFAULT NULL,
    request_uid VARCHAR DEFAULT NULL,
    PRIMARY KEY (uid)
))") },
        { QStringLiteral("Sessions"), QStringLiteral(R"((
    uid INTEGER NOT NULL,
    status INTEGER,
    remote_ref VARCHAR,
    remote_path VARCHAR,
    uploaded INTEGER DEFAULT (0),
    total INTEGER,
    engine VARCHAR DEFAULT '',
    created_on DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    completed_on DATETIME,
    description VARCHAR DEFAULT '',
    planned_items INTEGER,
    PRIMARY KEY (uid)
))") },
        { QStringLiteral("SessionItems"), QStringLiteral(R"((
    session_id INTEGER NOT NULL,
    data VARCHAR NOT NULL
))") },
    };
    return tables;
}

// Gives "CREATE TABLE Filters " or "CREATE TABLE IF NOT EXISTS Filters "; the trailing space
// separates the name from the body.
QString create_prefix(const QString& table, bool if_not_exists)
{
    return QStringLiteral("CREATE TABLE %1%2 ")
        .arg(if_not_exists ? QStringLiteral("IF NOT EXISTS ") : QString(), table);
}

} // namespace

// A name added here needs a body in bodies(), or upgrade() throws ValueError when it reaches it.
// States is the exception, as it has its own builder.
const QStringList& table_names()
{
    static const QStringList names {
        QStringLiteral("Configuration"),
        QStringLiteral("Filters"),
        QStringLiteral("RemoteScan"),
        QStringLiteral("ToRemoteScan"),
        QStringLiteral("States"),
        QStringLiteral("Downloads"),
        QStringLiteral("Uploads"),
        QStringLiteral("Sessions"),
        QStringLiteral("SessionItems"),
    };
    return names;
}

// The flag switches two things together: the doc_type column and where the unique rules live. The
// current form carries no unique rule on server references by itself, so the caller must also run
// states_unique_indexes().
QString create_states_sql(bool if_not_exists, bool current_form)
{
    return create_prefix(QStringLiteral("States"), if_not_exists) + QLatin1Char('(')
        + QLatin1String(STATES_COLUMNS)
        + (current_form ? QLatin1String(STATES_LATER_COLUMNS) : QLatin1String(""))
        + QLatin1String(current_form ? STATES_KEY : STATES_CONSTRAINTS);
}

// The mix that the flag of create_states_sql() cannot express: doc_type present, but the rules
// still in the table. The downgrade from version 23 rebuilds States with it.
QString create_states_v22_sql()
{
    return create_prefix(QStringLiteral("States"), false) + QLatin1Char('(')
        + QLatin1String(STATES_COLUMNS) + QLatin1String(STATES_LATER_COLUMNS)
        + QLatin1String(STATES_CONSTRAINTS);
}

// Migration 23 runs these after the rows are copied into the new table, so rows that break a rule
// make the index creation fail.
const QStringList& states_unique_indexes()
{
    // A row without a server reference never clashed under the old table
    // rules (NULLs are all distinct): leaving those rows out keeps the same
    // rules, and a new local file goes into neither index.
    static const QStringList statements {
        QStringLiteral("CREATE UNIQUE INDEX States_remote_ref_parent ON States(remote_ref, "
                       "remote_parent_ref) WHERE remote_ref IS NOT NULL"),
        QStringLiteral("CREATE UNIQUE INDEX States_remote_ref_path ON States(remote_ref, "
                       "local_path) WHERE remote_ref IS NOT NULL"),
    };
    return statements;
}

QString create_table_sql(const QString& table, bool if_not_exists)
{
    // Stays at the version 21 form on purpose: migration 22 adds doc_type with ALTER TABLE, which
    // fails if the column is already there.
    if (table == QLatin1String("States"))
        return create_states_sql(if_not_exists, false);
    const auto it = bodies().constFind(table);
    if (it == bodies().constEnd())
        throw ValueError(QStringLiteral("Unknown table %1").arg(repr(table)));
    return create_prefix(table, if_not_exists) + it.value();
}

} // namespace qferrow::dao::migrations::engine

namespace qferrow::dao::migrations::engine::v0021 {

// A const object at namespace scope is private to its source file by default; the extern
// declaration in the header is what makes this one visible to others.
const MigrationInitial migration;

void MigrationInitial::upgrade(AutoRetryCursor& cursor) const
{
    // Without "if not exists": a table already there means the file is not
    // what its version says, and the run must fail.
    for (const QString& table : table_names())
        cursor.execute(create_table_sql(table));
}

// Drops the tables with all their rows; SQLite removes their indexes along with them. There is no
// IF EXISTS, so a missing table is an error.
void MigrationInitial::downgrade(AutoRetryCursor& cursor) const
{
    for (const QString& table : table_names())
        cursor.execute(QStringLiteral("DROP TABLE %1").arg(table));
}

} // namespace qferrow::dao::migrations::engine::v0021
