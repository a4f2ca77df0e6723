/*
 * Writes the CSV of one session in two steps. create_tmp() comes first: it claims the temporary
 * file by creating it exclusively, writes the header and records the claim in m_created.
 * store_data() then adds the rows, syncs, closes and renames the file; without the claim, or once
 * the file is closed, it does nothing.
 */
#include "qferrow/session_csv.h"

#include <cerrno>

#include <QDir>
#include <QJsonValue>

#include <fcntl.h>
#include <unistd.h>

#include "qferrow/exceptions.h"
#include "qferrow/manager.h"
#include "qferrow/path_utils.h"

namespace qferrow {

QString session_csv_path(const QString& folder, const Session& session, const QString& extension)
{
    // "2024-01-05 10:20:30" becomes "2024-01-05_10-20-30"; a session without a completion time
    // leaves this part of the name empty.
    QString time = session.completed_on.value_or(QString());
    time.replace(QLatin1Char(':'), QLatin1Char('-')).replace(QLatin1Char(' '), QLatin1Char('_'));
    return QDir(folder).filePath(QStringLiteral("session_%1_%2_%3%4")
                                     .arg(time, session.engine)
                                     .arg(session.uid)
                                     .arg(extension));
}

SessionCsv::SessionCsv(Manager& manager, const Session& session)
    : SessionCsv(QDir(safe_long_path(manager.home())).filePath(QStringLiteral("csv")), session)
{ }

// The prefix ends in a slash so that only whole folder names match: with "/ws/a", the path
// "/ws/a/x" is cut to "x" while "/ws/ab/x" is left whole by name_of().
SessionCsv::SessionCsv(const QString& folder, const Session& session)
    : m_remote_prefix(session.remote_path.endsWith(QLatin1Char('/'))
            ? session.remote_path
            : session.remote_path + QLatin1Char('/'))
    , m_output_file(session_csv_path(folder, session))
    , m_output_tmp(session_csv_path(folder, session, QStringLiteral(".tmp")))
{ }

SessionCsv::~SessionCsv() = default;

// A quote inside a field is doubled: a"b becomes "a""b". Commas and line breaks need nothing more,
// since every field is quoted.
QByteArray SessionCsv::row(const QStringList& fields)
{
    QByteArray line;
    for (int i = 0; i < fields.size(); ++i) {
        if (i)
            line += ',';
        QString field = fields[i];
        line += '"' + field.replace(QLatin1Char('"'), QLatin1String("\"\"")).toUtf8() + '"';
    }
    return line + "\r\n";
}

void SessionCsv::create_tmp()
{
    if (m_created)
        return;
    const QString folder = QFileInfo(m_output_tmp).absolutePath();
    if (!make_owner_only_folder(folder))
        throw OSError(errno ? errno : EACCES, QStringLiteral("Cannot create the folder"), folder);
    // Exclusive: a second generation of the same session must not add its
    // rows to the first one's file.
    const int fd = ::open(
        QFile::encodeName(m_output_tmp).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST)
            return;
        throw OSError(errno, QStringLiteral("Cannot create the CSV file"), m_output_tmp);
    }
    // Set as soon as the file exists, so created() stays true when a step below throws.
    m_created = true;
    if (!m_file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        throw OSError(EIO, m_file.errorString(), m_output_tmp);
    }
    const QByteArray header
        = row({ QStringLiteral("name"), QStringLiteral("dc:title"), QStringLiteral("type") });
    if (m_file.write(header) != header.size())
        throw OSError(EIO, m_file.errorString(), m_output_tmp);
}

QString SessionCsv::name_of(const QJsonObject& item) const
{
    const QString path = item.value(QLatin1String("path")).toString();
    return path.startsWith(m_remote_prefix) ? path.mid(m_remote_prefix.size()) : path;
}

void SessionCsv::store_data(const QVector<QJsonObject>& items)
{
    if (!m_created || !m_file.isOpen())
        return;
    // All rows are built before the first write, so a KeyError leaves the temporary file with no
    // more than its header. An empty list still gives a final file, with the header alone.
    QByteArray rows;
    for (const QJsonObject& item : items) {
        const QJsonValue path = item.value(QLatin1String("path"));
        const QJsonValue title
            = item.value(QLatin1String("properties")).toObject().value(QLatin1String("dc:title"));
        const QJsonValue type = item.value(QLatin1String("type"));
        if (!path.isString())
            throw KeyError(QStringLiteral("'path'"));
        if (!title.isString())
            throw KeyError(QStringLiteral("'dc:title'"));
        if (!type.isString())
            throw KeyError(QStringLiteral("'type'"));
        rows += row({ name_of(item), title.toString(), type.toString() });
    }
    // flush() hands Qt's buffer to the system; fsync covers only what has arrived there.
    if (m_file.write(rows) != rows.size() || !m_file.flush())
        throw OSError(EIO, m_file.errorString(), m_output_tmp);
    // On disk before its final name: a crash never leaves a short final file.
    if (::fsync(m_file.handle()) != 0)
        throw OSError(errno, QStringLiteral("Cannot sync the CSV file"), m_output_tmp);
    m_file.close();
    // Both names lie in the same folder, so the rename is one atomic step; it replaces a final
    // file already there.
    if (::rename(QFile::encodeName(m_output_tmp).constData(),
            QFile::encodeName(m_output_file).constData())
        != 0)
        throw OSError(errno, QStringLiteral("Cannot rename the CSV file"), m_output_tmp);
}

} // namespace qferrow
