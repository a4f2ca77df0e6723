// The CSV of a finished Direct Transfer session: one row per document it
// created on the server (name relative to the session's server folder, title,
// type), in the layout that the server's CSV import reads: UTF-8 without
// byte-order mark, every field in double quotes, rows ended by CR LF.
//
// While it is written the file carries ".tmp" in place of ".csv"; the user
// interface reads that as "being generated".
#pragma once

#include <QFile>
#include <QJsonObject>
#include <QString>
#include <QVector>

#include "qferrow/objects.h"

namespace qferrow {

class Manager;

// "session_<completion time>_<account uid>_<session uid>" with ".csv" or
// `extension`, in `folder`; the time is `completed_on` with ":" made "-" and
// blanks "_". Two sessions completed in one second, of one account or two,
// get two files. The user interface finds the file again through it.
QString session_csv_path(const QString& folder, const Session& session,
    const QString& extension = QStringLiteral(".csv"));

class SessionCsv
{
public:
    // In the "csv" folder of the manager's home.
    SessionCsv(Manager& manager, const Session& session);
    SessionCsv(const QString& folder, const Session& session);
    ~SessionCsv();
    SessionCsv(const SessionCsv&) = delete;
    SessionCsv& operator=(const SessionCsv&) = delete;

    const QString& output_file() const { return m_output_file; }
    const QString& output_tmp() const { return m_output_tmp; }
    // Whether create_tmp made the temporary file (and so owns it).
    bool created() const { return m_created; }

    // Creates the temporary file, which must not exist, with the header row.
    // A temporary file already there belongs to another generation: nothing
    // is done, and store_data will write nothing. OSError on other failures.
    void create_tmp();
    // Writes one row per item, syncs the file to disk and renames it to the
    // final name. KeyError for an item without "path", "properties" with
    // "dc:title", or "type" (nothing is renamed then). Nothing without a
    // temporary file of its own.
    void store_data(const QVector<QJsonObject>& items);

    // One CSV row with its CR LF.
    static QByteArray row(const QStringList& fields);

private:
    QString name_of(const QJsonObject& item) const;

    QString m_remote_prefix;
    QString m_output_file;
    QString m_output_tmp;
    QFile m_file;
    bool m_created = false;
};

} // namespace qferrow
