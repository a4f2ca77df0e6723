/*
 * Builds a zip report from copies of the databases with their secrets blanked, the log files and
 * the lines held by the in-memory log handler. Report settles its database list and target path
 * when constructed; generate() then makes the folders, opens an Archive, adds each item and closes
 * it. A database or log that fails is logged and left out, while a failure to create or write the
 * archive reaches the caller. libzip reads the added sources only at close, so the temporary
 * copies and the memory buffer must live until then.
 */
#include "qferrow/report.h"

#include <cerrno>
#include <cstdio>
#include <memory>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <sys/stat.h>
#include <zip.h>

#include "qferrow/dao/base.h"
#include "qferrow/dao/engine.h"
#include "qferrow/dao/manager.h"
#include "qferrow/dao/utils.h"
#include "qferrow/engine/engine.h"
#include "qferrow/engine/workers.h"
#include "qferrow/exceptions.h"
#include "qferrow/logger.h"
#include "qferrow/logging_config.h"
#include "qferrow/manager.h"
#include "qferrow/path_utils.h"
#include "qferrow/repr.h"

namespace qferrow {

namespace {

const auto log = get_logger("qferrow.report");

// Call it only inside a catch block: elsewhere there is no current exception to describe.
QString current_error()
{
    return describe_exception(std::current_exception());
}

// The errno of a libzip error when it has one, else EIO.
OSError zip_failure(zip_error_t* error, const QString& what, const QString& path)
{
    // Only errors of the system type carry an errno, so a full disk stays ENOSPC while an error of
    // libzip's own becomes EIO.
    const int system
        = zip_error_system_type(error) == ZIP_ET_SYS ? zip_error_code_system(error) : 0;
    return OSError(system ? system : EIO,
        QStringLiteral("%1: %2").arg(what, QString::fromUtf8(zip_error_strerror(error))), path);
}

// Owns an archive being written; one that is not closed is discarded.
class Archive
{
public:
    explicit Archive(const QString& path)
        : m_path(path)
    {
        int code = 0;
        // With these flags an existing file at the path is replaced by a new archive instead of
        // being extended. It is replaced at close, so a discarded archive leaves it untouched.
        m_zip = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &code);
        if (!m_zip) {
            zip_error_t error;
            // There is no archive to ask for the error, so it is rebuilt from the code. For a
            // system error libzip takes the current errno, so nothing that may change errno can
            // come between zip_open and this call.
            zip_error_init_with_code(&error, code);
            // The message belongs to the zip error, so the exception is built before
            // zip_error_fini releases it.
            const OSError failure
                = zip_failure(&error, QStringLiteral("Cannot create the report"), path);
            zip_error_fini(&error);
            throw failure;
        }
    }
    ~Archive()
    {
        // Null after a successful close. After a failed one the archive is still open and is freed
        // here, without being written.
        if (m_zip)
            zip_discard(m_zip);
    }
    // A copy would discard the same archive twice.
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;

    // The file is opened now and read when the archive is closed: what is
    // renamed or deleted meanwhile still goes in, as it was when opened.
    void add_file(const QString& name, const QString& file, zip_int32_t method)
    {
        // The "e" closes the descriptor on exec, so a child process started meanwhile does not
        // inherit the file.
        std::FILE* stream = std::fopen(QFile::encodeName(file).constData(), "rbe");
        if (!stream)
            throw OSError(errno, QStringLiteral("Cannot open the file"), file);
        // A log file still being written goes in at the size it has now.
        const qint64 size = QFileInfo(file).size();
        // The length is fixed now; -1 means up to the end of the file, used when the size is 0 or
        // unknown. On success the source owns the stream and closes it.
        zip_source_t* source = zip_source_filep(m_zip, stream, 0, size > 0 ? size : -1);
        // Without a source nobody else owns the stream, so it is closed here.
        if (!source) {
            std::fclose(stream);
            throw zip_failure(zip_get_error(m_zip), QStringLiteral("Cannot read the file"), file);
        }
        add(name, source, method);
    }

    // `data` must live until the archive is closed.
    void add_buffer(const QString& name, const QByteArray& data, zip_int32_t method)
    {
        // The last argument, 0, leaves the bytes owned by the caller: libzip neither copies nor
        // frees them.
        zip_source_t* source = zip_source_buffer(m_zip, data.constData(), data.size(), 0);
        if (!source)
            throw zip_failure(zip_get_error(m_zip), QStringLiteral("Cannot add the entry"), name);
        add(name, source, method);
    }

    int entries() const { return m_entries; }

    void close()
    {
        if (zip_close(m_zip) != 0)
            throw zip_failure(
                zip_get_error(m_zip), QStringLiteral("Cannot write the report"), m_path);
        m_zip = nullptr;
    }

private:
    // Takes over the source: the archive owns it once added, and it is freed here if adding fails,
    // which also closes a file source. A name already present is overwritten.
    void add(const QString& name, zip_source_t* source, zip_int32_t method)
    {
        const zip_int64_t index = zip_file_add(
            m_zip, name.toUtf8().constData(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        if (index < 0) {
            zip_source_free(source);
            throw zip_failure(zip_get_error(m_zip), QStringLiteral("Cannot add the entry"), name);
        }
        // Counted before the attributes are set: if one of the next steps throws, the entry is in
        // the archive all the same. An overwritten name counts again, so this is a number of
        // additions.
        ++m_entries;
        // Owner-only once unzipped, whatever the mode of the file read: the
        // logs and databases hold the user's paths and names.
        const zip_uint32_t mode = S_IFREG | S_IRUSR | S_IWUSR;
        // For Unix entries the mode sits in the upper 16 bits of the attributes: 0100600 shifted
        // by 16 is 0x81800000.
        if (zip_file_set_external_attributes(
                m_zip, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, mode << 16)
            != 0)
            throw zip_failure(
                zip_get_error(m_zip), QStringLiteral("Cannot set the entry's mode"), name);
        if (zip_set_file_compression(m_zip, static_cast<zip_uint64_t>(index), method, 0) != 0)
            throw zip_failure(
                zip_get_error(m_zip), QStringLiteral("Cannot set the compression"), name);
    }

    QString m_path;
    zip_t* m_zip = nullptr;
    int m_entries = 0;
};

// Blanks the stored secrets of a database copy. Secure delete overwrites the
// old values in the file rather than leaving them in freed space.
void blank_secrets(const QString& snapshot)
{
    // The connection closes when the function returns, so the changes are in the file before
    // generate() opens it for the archive.
    SQLite::Database db(QFile::encodeName(snapshot).toStdString(), SQLite::OPEN_READWRITE);
    // Must come before the UPDATE, as it affects only later writes.
    db.exec("PRAGMA secure_delete = ON");
    if (!db.tableExists("Configuration"))
        return;
    // One "?" for each key, so the statement follows the list when it grows; 3 keys would give
    // "?,?,?".
    QStringList marks;
    for (int i = 0; i < Report::secret_keys().size(); ++i)
        marks << QStringLiteral("?");
    SQLite::Statement update(db,
        QStringLiteral("UPDATE Configuration SET value = '' WHERE name IN (%1)")
            .arg(marks.join(QLatin1Char(',')))
            .toStdString());
    // SQLite numbers parameters from 1. The bind copies the text, so the temporary string may die
    // at once.
    int position = 1;
    for (const QString& key : Report::secret_keys())
        update.bind(position++, key.toStdString());
    update.exec();
}

// Whether a file of the log folder goes into the report: the log file, the
// fatal-signal traces and the compressed rotated logs.
bool is_reported_log(const QString& name)
{
    return name == QLatin1String("qmferrow.log") || name == QLatin1String("segfault.log")
        || name.endsWith(QLatin1String(".zip"));
}

// Replaces the last extension of the file name or adds one: "a.b/report" gives "a.b/report.zip"
// and "report.tar.gz" gives "report.tar.zip". A leading dot is no extension, so ".report" gives
// ".report.zip".
QString with_zip_extension(const QString& path)
{
    const QFileInfo info(path);
    QString name = info.fileName();
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot > 0)
        name.truncate(dot);
    return info.dir().filePath(name + QStringLiteral(".zip"));
}

QString describe_record(const LogRecord& record)
{
    return QStringLiteral("<LogRecord: %1, %2, %3>")
        .arg(QString::fromStdString(record.name), level_name(record.level),
            repr(QString::fromUtf8(record.message.data(), int(record.message.size()))));
}

} // namespace

// ----------------------------------------------------------------- export_logs

std::vector<QByteArray> export_logs(int count)
{
    const std::shared_ptr<LogHandler> handler = get_handler(QStringLiteral("memory"));
    // The cast gives null both when there is no handler of that name and when it is of another
    // type; either way the result is an empty list.
    const auto* memory = dynamic_cast<const CustomMemoryHandler*>(handler.get());
    if (!memory)
        return {};
    const std::vector<LogRecord> records = memory->get_buffer(count);
    std::vector<QByteArray> lines;
    lines.reserve(records.size());
    for (const LogRecord& record : records) {
        try {
            const std::string line = handler->format(record);
            // The round trip through QString replaces bytes that are not valid UTF-8, so each line
            // can be read as such.
            lines.push_back(QString::fromUtf8(line.data(), int(line.size())).toUtf8());
        } catch (...) {
            // One record that cannot be formatted must not cost the others: a plain description
            // stands in for it, masked here, and if that fails too the line is dropped.
            try {
                lines.push_back(
                    mask_secrets(QStringLiteral("Logging record error: ") + describe_record(record))
                        .toUtf8());
            } catch (...) { }
        }
    }
    return lines;
}

// ----------------------------------------------------------------- Report

const QStringList& Report::secret_keys()
{
    // These are values of the name column in Configuration. blank_secrets applies the whole list
    // to every copy, and a name that a database lacks changes nothing. A new stored secret must be
    // added here, or its value goes into the reports.
    static const QStringList keys {
        QStringLiteral("remote_token"),
        QString::fromLatin1(dao::ManagerDAO::PROXY_URL),
        QString::fromLatin1(dao::ManagerDAO::PROXY_PASSWORD),
        QString::fromLatin1(dao::ManagerDAO::TMP_OAUTH2_URL),
        QString::fromLatin1(dao::ManagerDAO::TMP_OAUTH2_CODE_VERIFIER),
        QString::fromLatin1(dao::ManagerDAO::TMP_OAUTH2_STATE),
    };
    return keys;
}

namespace {

// The file name serves as the name of both the temporary copy and the archive entry, so it must
// differ between the databases.
std::vector<Report::Database> databases_of(Manager& manager)
{
    std::vector<Report::Database> databases;
    databases.push_back({ QFileInfo(manager.dao().db()).fileName(), manager.dao().db() });
    for (const auto& [uid, engine] : manager.engines()) {
        const QString db = engine->dao().db();
        databases.push_back({ QFileInfo(db).fileName(), db });
    }
    return databases;
}

} // namespace

// The manager is only read here: accounts added after construction are not in the report.
Report::Report(Manager& manager, const std::optional<QString>& path)
    : Report(manager.home(), databases_of(manager), path)
{ }

Report::Report(
    const QString& home, std::vector<Database> databases, const std::optional<QString>& path)
    : m_home(home)
    , m_databases(std::move(databases))
    , m_path(path ? with_zip_extension(*path) : default_path(home, QDateTime::currentDateTime()))
{ }

// The time has a resolution of one second, so two reports made within the same second get the same
// path and the later one replaces the earlier.
QString Report::default_path(const QString& home, const QDateTime& now)
{
    return QDir(home).filePath(
        QStringLiteral("reports/report_%1.zip").arg(now.toString(QStringLiteral("yyMMdd_HHmmss"))));
}

void Report::generate()
{
    log->info("Create report {}", u8(m_path));
    const QString folder = QFileInfo(m_path).absolutePath();
    // The fallback keeps the error from carrying the code 0, which would read as success.
    if (!make_owner_only_folder(folder))
        throw OSError(errno ? errno : EACCES, QStringLiteral("Cannot create the folder"), folder);

    // The copies live beside the archive, in a folder of our own, until the
    // archive is written: libzip reads its sources only then.
    QTemporaryDir snapshots(QDir(folder).filePath(QStringLiteral(".report-XXXXXX")));
    if (!snapshots.isValid())
        throw OSError(EACCES, snapshots.errorString(), folder);

    // Declared after the temporary folder so that it is destroyed first, while its sources still
    // exist.
    Archive archive(m_path);

    for (const Database& database : m_databases) {
        try {
            const QString copy = snapshots.filePath(database.name);
            dao::online_backup(database.path, copy);
            // The order protects the secrets: if the blanking throws, add_file is never reached
            // and the unblanked copy stays out of the archive.
            blank_secrets(copy);
            archive.add_file(database.name, copy, ZIP_CM_DEFLATE);
        } catch (...) {
            log->error("Impossible to copy the database {}: {}", u8(repr(database.name)),
                u8(current_error()));
        }
    }

    const QDir logs(QDir(m_home).filePath(QStringLiteral("logs")));
    // A missing log folder gives an empty list, so the report simply has no log files. Sorting by
    // name keeps the entries in a stable order.
    const QStringList names = logs.entryList(QDir::Files | QDir::Hidden, QDir::Name);
    for (const QString& name : names) {
        if (!is_reported_log(name))
            continue;
        const QString relative = QStringLiteral("logs/") + name;
        try {
            // Rotated logs are already compressed, so they are stored as they are.
            archive.add_file(relative, logs.filePath(name),
                name.endsWith(QLatin1String(".zip")) ? ZIP_CM_STORE : ZIP_CM_DEFLATE);
        } catch (...) {
            log->error(
                "Impossible to copy the log {}: {}", u8(repr(relative)), u8(current_error()));
        }
    }

    // Declared outside the try block because the archive refers to these bytes until it is closed.
    QByteArray memory;
    try {
        const std::vector<QByteArray> lines = export_logs();
        // Each line counts one byte for its separator, one more than is used: "ab" and "c" reserve
        // 5 bytes and fill 4, as no line break follows the last line.
        qsizetype size = 0;
        for (const QByteArray& line : lines)
            size += line.size() + 1;
        memory.reserve(int(size));
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i)
                memory += '\n';
            memory += lines[i];
        }
        // Added even when there are no lines, as an empty entry, which still counts as one.
        archive.add_buffer(QStringLiteral("debug.log"), memory, ZIP_CM_DEFLATE);
    } catch (...) {
        log->error("Impossible to get lines from the memory logger: {}", u8(current_error()));
    }

    // An archive without entries would not be written at all.
    if (archive.entries() == 0)
        throw OSError(EIO, QStringLiteral("Nothing could be added to the report"), m_path);
    // The sources are read and compressed here, outside the handlers above, so a file that cannot
    // be read now fails the whole report.
    archive.close();
    // It holds the user's databases and logs, like the home folder.
    QFile::setPermissions(m_path, QFile::ReadOwner | QFile::WriteOwner);
}

} // namespace qferrow
