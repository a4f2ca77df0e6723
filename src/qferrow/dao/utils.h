// Health check, dump and reload, repair, and backups of database files.
//
// All functions take file paths and open connections of their own; none of
// them may run while a store holds the same file open for writing, except
// save_backup, which reads through SQLite and so sees every committed change.
#pragma once

#include <QString>
#include <QStringList>

namespace qferrow::dao {

// "PRAGMA integrity_check(1)" says "ok". A file that SQLite cannot read as a
// database raises a DatabaseError (see DatabaseError::is_corruption).
bool is_healthy(const QString& database);

// The file holds the "Configuration" table that every store creates first: a
// 0-byte file (a full disk, a crashed copy) or a database without it holds
// nothing of the program's. A file SQLite cannot read raises a DatabaseError.
bool has_store_tables(const QString& database);
// is_healthy and has_store_tables, false on any database error: a file fit to
// be backed up, or restored from a backup.
bool is_good_database(const QString& database);
// The newest backup of `database` that is a good database, or nothing.
QString newest_good_backup(const QString& database);

// Writes the schema and every row of the database as SQL statements, one
// transaction, UTF-8, synced to disk. Schema texts that hold more than one
// statement are refused as corruption.
void dump(const QString& database, const QString& dump_file);

// Runs a dump as one script into `database` (created when missing).
void read(const QString& dump_file, const QString& database);

// Rebuilds an unhealthy database from its dump. A relative `dump_file` lies
// in the database's folder. Raises the DatabaseError of a file that cannot be
// dumped; other failures are logged and leave the files as they were.
void fix_db(const QString& database, const QString& dump_file = QStringLiteral("dump.sql"));

// The newest good backup replaces the database (and its -wal, -shm and
// -journal files); false when there is none. OS errors are raised.
bool restore_backup(const QString& database);

// Copies a good database through SQLite's online backup into
// "backups/<file name>_<now>" beside it, then deletes that database's backups
// older than 24 hours (never the one just made). A database that is not good
// is not copied and its backups stay. `now` is the Unix time in seconds.
// `checked`: the caller has just found the database healthy.
bool save_backup(const QString& database);
bool save_backup(const QString& database, qint64 now, bool checked = false);

// A consistent copy of `database` into `target` through SQLite's online
// backup, readable on its own (rollback journal, no -wal file), synced to
// disk. Writers of the source may go on meanwhile. A DatabaseError or an
// OSError on failure, and then `target` is not written.
void online_backup(const QString& database, const QString& target);

// The folder holding the backups of a database.
QString backup_folder(const QString& database);
// "-wal", "-shm" and "-journal" files that SQLite may keep beside a database,
// and the mark of a database found unhealthy ("-unhealthy"), which goes with it.
QStringList companion_files(const QString& database);
// Renames a closed database file and the companions it has.
void move_database_files(const QString& from, const QString& to);
// Deletes a database file and its companions; missing files are no error.
void remove_database_files(const QString& database);

} // namespace qferrow::dao
