// The support report: a ZIP archive that the user attaches to a problem
// report, holding copies of the databases, the log files of the home folder
// and every record of the in-memory log. Also the export of those records,
// which the fatal-error screen reads too.
//
// The databases go in as consistent snapshots taken through SQLite's online
// backup, with the stored secrets blanked; the installation secret and the
// configuration files never go in.
#pragma once

#include <optional>
#include <vector>

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include "qferrow/constants.h"

namespace qferrow {

class Manager;

// The newest `count` records of the "memory" log output, oldest first, each
// formatted and masked as the log file writes it, as UTF-8 (invalid
// characters replaced). None without that output.
std::vector<QByteArray> export_logs(int count = MAX_LOG_DISPLAYED);

class Report
{
public:
    // A database of the report: the entry's name and the file.
    struct Database
    {
        QString name;
        QString path;
    };

    // The manager database, then each account's, in the accounts' order.
    // `path`: where to write (its extension becomes ".zip"); by default
    // "reports/report_<yymmdd_HHMMSS>.zip" of the home folder.
    explicit Report(Manager& manager, const std::optional<QString>& path = std::nullopt);
    // The same for any home folder and databases.
    Report(const QString& home, std::vector<Database> databases,
        const std::optional<QString>& path = std::nullopt);

    // Writes the archive, replacing a file of that name. A file that cannot be
    // added is logged and left out; an archive that cannot be written (a full
    // disk) raises an OSError and leaves no file.
    void generate();
    const QString& get_path() const { return m_path; }

    // "<home>/reports/report_<yymmdd_HHMMSS>.zip" for the local time `now`.
    static QString default_path(const QString& home, const QDateTime& now);
    // Configuration keys blanked in the database copies.
    static const QStringList& secret_keys();

private:
    QString m_home;
    std::vector<Database> m_databases;
    QString m_path;
};

} // namespace qferrow
