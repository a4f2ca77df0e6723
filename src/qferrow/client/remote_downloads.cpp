// Downloads of the server client and the callback triples of its transfers:
// content streamed into a staging file and resumed with a Range request, the
// account's Downloads row kept as the transfer's control channel (a paused or
// cancelled row stops the download after the chunk under way), the written
// file checked against the server's digest, and the speed of each transfer
// measured over windows of at least one second.
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#ifdef Q_OS_WIN
#include <io.h>
#else
#include <unistd.h>
#endif

#include "qferrow/client/remote_client.h"
#include "qferrow/constants.h"
#include "qferrow/dao/engine.h"
#include "qferrow/engine/activity.h"
#include "qferrow/exceptions.h"
#include "qferrow/file_digest.h"
#include "qferrow/logger.h"
#include "qferrow/options.h"
#include "qferrow/path_utils.h"
#include "qferrow/repr.h"
#include "qferrow/safe_folder.h"
#include "qferrow/utils.h"
#include "quarmo/exceptions.h"
#include "quarmo/utils.h"

namespace qferrow {

namespace {

const auto& logger()
{
    static const auto log = get_logger("qferrow.client.remote_client");
    return log;
}

std::string text(const QString& value)
{
    return value.toStdString();
}

const QString DOWNLOAD = QStringLiteral("download");
constexpr qint64 SPEED_WINDOW_NS = 1'000'000'000;
constexpr qint64 PROGRESS_STORE_INTERVAL_NS = 1'000'000'000;

// The first byte of a 206 answer ("bytes 3145728-4194303/4194304"); none
// when the header is missing or unreadable.
std::optional<qint64> range_start(const quarmo::Response& response)
{
    const QString range = response.headers().value(QStringLiteral("Content-Range")).trimmed();
    if (!range.startsWith(QLatin1String("bytes ")))
        return std::nullopt;
    const QString spec = range.mid(6);
    bool ok = false;
    const qint64 first = spec.left(spec.indexOf(QLatin1Char('-'))).toLongLong(&ok);
    return ok ? std::optional<qint64>(first) : std::nullopt;
}

// The temporary file while it is written, by descriptor: opened once,
// through its folder, and never looked up by its path again.
class StagedFile
{
public:
    StagedFile(int fd, QString path)
        : m_fd(fd)
        , m_path(std::move(path))
    { }
    ~StagedFile()
    {
#ifdef Q_OS_WIN
        ::_close(m_fd);
#else
        ::close(m_fd);
#endif
    }
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    int fd() const
    {
        return m_fd;
    }

    // Cut to `length` bytes: what follows is written after them.
    void truncate(qint64 length) const
    {
#ifdef Q_OS_WIN
        const int failed = ::_chsize_s(m_fd, length);
#else
        const int failed = ::ftruncate(m_fd, static_cast<off_t>(length));
#endif
        if (failed != 0)
            fail(QStringLiteral("Cannot write"));
    }

    // Writes at once, then makes sure the bytes are on the disk before the
    // row says the download is done.
    void write_synced(const QByteArray& content) const
    {
        qint64 done = 0;
        while (done < content.size()) {
            const auto left
                = static_cast<unsigned>(std::min<qint64>(content.size() - done, 1 << 30));
#ifdef Q_OS_WIN
            const auto put = ::_write(m_fd, content.constData() + done, left);
#else
            const auto put = ::write(m_fd, content.constData() + done, left);
#endif
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0)
                fail(QStringLiteral("Cannot write"));
            done += put;
        }
#ifdef Q_OS_WIN
        const int synced = ::_commit(m_fd);
#else
        const int synced = ::fsync(m_fd);
#endif
        if (synced != 0)
            fail(QStringLiteral("Cannot write"));
    }

private:
    [[noreturn]] void fail(const QString& what) const
    {
        const int error = errno ? errno : EIO;
        throw OSError(error, QStringLiteral("%1 %2").arg(what, m_path), m_path);
    }

    int m_fd;
    QString m_path;
};

// A hash for the digest the download is checked against; none when no check
// will be made (checked again, with its messages, by check_integrity).
std::optional<quarmo::Hasher> streaming_hasher(const QString& digest)
{
    if (options().get_bool(QStringLiteral("disabled_file_integrity_check")))
        return std::nullopt;
    const std::optional<QString> algorithm = quarmo::get_digest_algorithm(digest);
    if (!algorithm)
        return std::nullopt;
    return quarmo::get_digest_hash(*algorithm);
}

// Hashes on a thread of its own the chunks that the download writes, so that
// the digest costs no time of the transfer. Chunks are shared, not copied;
// at most a few wait at once.
class HashFeeder
{
public:
    explicit HashFeeder(quarmo::Hasher& hasher)
        : m_hasher(hasher)
        , m_thread([this] { run(); })
    { }
    ~HashFeeder() { finish(); }

    void add(const QByteArray& chunk)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_chunks.size() < MAX_WAITING; });
        m_chunks.push_back(chunk);
        m_changed.notify_all();
    }

    // The digest of every chunk given.
    QString hexdigest()
    {
        finish();
        return m_hasher.hexdigest();
    }

private:
    static constexpr size_t MAX_WAITING = 8;

    void run()
    {
        for (;;) {
            QByteArray chunk;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_changed.wait(lock, [this] { return !m_chunks.empty() || m_done; });
                if (m_chunks.empty())
                    return;
                chunk = std::move(m_chunks.front());
                m_chunks.pop_front();
                m_changed.notify_all();
            }
            m_hasher.update(chunk);
        }
    }

    void finish()
    {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_done = true;
        }
        m_changed.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }

    quarmo::Hasher& m_hasher;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<QByteArray> m_chunks;
    bool m_done = false;
    std::thread m_thread;
};

// Feeds the first `length` bytes of the file to the hash; false when they
// cannot all be read.
bool hash_file_start(
    quarmo::Hasher& hasher, const SafeFolder& folder, const QString& name, qint64 length)
{
    QFile file;
    try {
        if (!file.open(folder.open_file(name, O_RDONLY), QIODevice::ReadOnly,
                QFileDevice::AutoCloseHandle))
            return false;
    } catch (const OSError&) {
        return false;
    }
    QByteArray block(static_cast<int>(FILE_BUFFER_SIZE), Qt::Uninitialized);
    while (length > 0) {
        const qint64 read = file.read(block.data(), std::min<qint64>(length, FILE_BUFFER_SIZE));
        if (read <= 0)
            return false;
        hasher.update(block.constData(), read);
        length -= read;
    }
    return true;
}

} // namespace

// ----------------------------------------------------------------- callback triples

quarmo::ChunkCallbacks Remote::callback_triple(const TransferCheck& check)
{
    return {
        [this](const quarmo::ChunkInfo& chunk) { transfer_start_callback(chunk); },
        [check](const quarmo::ChunkInfo&) {
            if (check)
                check();
        },
        [this](const quarmo::ChunkInfo& chunk) { transfer_end_callback(chunk); },
    };
}

void Remote::transfer_start_callback(const quarmo::ChunkInfo&)
{
    if (const auto action = std::dynamic_pointer_cast<FileAction>(Action::get_current_action()))
        action->chunk_transfer_end_time_ns.store(m_clock->monotonic_ns());
}

void Remote::transfer_end_callback(const quarmo::ChunkInfo&)
{
    const auto action = std::dynamic_pointer_cast<FileAction>(Action::get_current_action());
    if (!action)
        return;

    const qint64 chunks = action->transferred_chunks.fetch_add(1) + 1;
    const qint64 duration
        = action->chunk_transfer_end_time_ns.load() - action->chunk_transfer_start_time_ns.load();
    const bool window_ended = duration > SPEED_WINDOW_NS;
    if (window_ended) {
        const qint64 chunk_size = action->chunk_size.load();
        const double speed = static_cast<double>(chunk_size ? chunk_size : action->size())
            * static_cast<double>(chunks) * 1e9 / static_cast<double>(duration);
        action->last_chunk_transfer_speed.store(speed);
        logger()->debug("Chunk transfer speed was {}/s", text(sizeof_fmt(speed)));
        action->transferred_chunks.store(0);
    }

    if (m_dao) {
        if (std::dynamic_pointer_cast<DownloadAction>(action)) {
            if (auto row = m_dao->get_download(
                    dao::EngineDAO::TransferLookup::of_path(action->filepath()))) {
                row->progress = action->get_percent();
                const bool stopping
                    = row->status != TransferStatus::ONGOING && row->status != TransferStatus::DONE;
                // The row is read after every chunk for a pause, but its
                // progress written at most once a second, and where it stops.
                const qint64 now = m_clock->monotonic_ns();
                const qint64 stored = action->progress_stored_ns.load();
                if (stopping || row->progress >= 100.0 || stored == 0
                    || now - stored >= PROGRESS_STORE_INTERVAL_NS) {
                    m_dao->set_transfer_progress(DOWNLOAD, *row);
                    action->progress_stored_ns.store(std::max<qint64>(now, 1));
                }
                if (stopping) {
                    action->last_chunk_transfer_speed.store(0.0);
                    throw DownloadPaused(row->uid.value_or(-1));
                }
            }
        } else if (std::dynamic_pointer_cast<UploadAction>(action)) {
            // By pair id when the action has one, else by path; Direct
            // Transfer rows are the uploader's to check.
            const dao::EngineDAO::TransferLookup lookup { std::nullopt, action->filepath(),
                action->doc_pair() };
            if (const auto row = m_dao->get_upload(lookup)) {
                if (row->status != TransferStatus::ONGOING && row->status != TransferStatus::DONE) {
                    action->last_chunk_transfer_speed.store(0.0);
                    throw UploadPaused(row->uid.value_or(-1));
                }
            }
        }
    }

    if (window_ended)
        action->chunk_transfer_start_time_ns.store(m_clock->monotonic_ns());
}

// ----------------------------------------------------------------- integrity

std::optional<QString> Remote::integrity_algorithm(const QString& digest)
{
    if (options().get_bool(QStringLiteral("disabled_file_integrity_check"))) {
        logger()->debug(
            "disabled_file_integrity_check is True, skipping file integrity check then");
        return std::nullopt;
    }
    const std::optional<QString> algorithm = quarmo::get_digest_algorithm(digest);
    if (!algorithm)
        logger()->warn("Empty or non-standard digest {}, skipping the file integrity check",
            text(repr(digest)));
    return algorithm;
}

bool Remote::check_integrity(
    const QString& digest, DownloadAction& action, const std::optional<QString>& streamed)
{
    const std::optional<QString> algorithm = integrity_algorithm(digest);
    if (!algorithm)
        return false;

    if (Action::get_current_action().get() == &action)
        Action::finish_action();
    else
        action.finish();
    const QString file = action.tmppath().value_or(action.filepath());
    if (streamed) {
        if (streamed->compare(digest, Qt::CaseInsensitive) != 0)
            throw quarmo::CorruptedFile(file, digest, *streamed);
        return true;
    }
    const auto verification = VerificationAction::start(file, action.size(), reporter());
    QString computed;
    try {
        computed = compute_digest(file, *algorithm, [&verification](const QString&) {
            verification->set_progress(verification->progress() + FILE_BUFFER_SIZE);
        });
    } catch (...) {
        Action::finish_action();
        throw;
    }
    Action::finish_action();
    // Hexadecimal digests: the letter case carries nothing.
    if (computed.compare(digest, Qt::CaseInsensitive) != 0)
        throw quarmo::CorruptedFile(file, digest, computed);
    return true;
}

bool Remote::check_integrity_simple(const QString& digest, const QString& file)
{
    const std::optional<QString> algorithm = integrity_algorithm(digest);
    if (!algorithm)
        return false;
    const QString computed = compute_digest(file, *algorithm);
    if (computed.compare(digest, Qt::CaseInsensitive) != 0)
        throw quarmo::CorruptedFile(file, digest, computed);
    return true;
}

// ----------------------------------------------------------------- downloads

QByteArray Remote::download(const QString& url)
{
    logger()->debug("Downloading file from {} to {} with digest={}", text(repr(url)),
        text(repr(QString())), text(repr(QString())));
    if (!url.startsWith(m_url))
        throw ValueError(QStringLiteral("Not an address of %1: %2").arg(repr(m_url), repr(url)));
    quarmo::RequestOptions request;
    request.ssl_verify = m_verify;
    return client().request("GET", url.mid(m_url.size()), request).content();
}

QString Remote::download(const QString& url, const QString& file_path, const QString& file_out,
    const QString& digest, const DownloadOptions& named)
{
    logger()->debug("Downloading file from {} to {} with digest={}", text(repr(url)),
        text(repr(file_out)), text(repr(digest)));
    if (file_out.isEmpty())
        throw ValueError(QStringLiteral("A download into a file needs the file's path"));
    // Only the path travels: the session's credentials never go to another host.
    if (!url.startsWith(m_url))
        throw ValueError(QStringLiteral("Not an address of %1: %2").arg(repr(m_url), repr(url)));
    const QString path = url.mid(m_url.size());
    const QString name = QFileInfo(file_out).fileName();

    // The caller's staging folder is its own, as is the file in it: rights
    // are never changed there (through a path, a link's target would be).
    // Any other file and its folder are writable for the time of the
    // download, and locked again whatever happens.
    const int locker = named.folder ? 0 : unlock_path(file_out);
    SafeFolder own_folder;
    const SafeFolder* folder = named.folder;
    bool reporting = false; // the thread's current action is this download's
    const auto relock = [&] {
        if (reporting)
            Action::finish_action();
        if (named.folder)
            return;
        try {
            // A file deleted meanwhile leaves only its folder to lock.
            lock_path(file_out, QFileInfo::exists(file_out) ? locker : locker & ~LOCKER_ITEM);
        } catch (const std::exception& e) {
            logger()->warn("Cannot lock {} again: {}", text(repr(file_out)), e.what());
        }
    };

    try {
        if (!folder) {
            own_folder = SafeFolder::open(QFileInfo(file_out).path(), true);
            folder = &own_folder;
        }
        // The entry's own status: in a staging folder, a link or anything
        // else in the file's place is no partial file, and goes as itself.
        std::optional<struct stat> existing = folder->entry_status(name);
        if (named.folder && existing && !status_is_file(*existing)) {
            logger()->warn("{} is not a partial download: removed, never followed",
                text(repr(file_out)));
            folder->remove(name);
            existing.reset();
        }
        qint64 downloaded = existing ? static_cast<qint64>(existing->st_size) : 0;
        quarmo::RequestOptions request;
        request.ssl_verify = m_verify;
        request.stream = true;
        request.raise_for_status = false;
        if (existing)
            request.headers.set(
                QStringLiteral("Range"), QStringLiteral("bytes=%1-").arg(downloaded));
        // A caller's own check (Direct Edit's stop) also runs while the server
        // has not answered yet: a stop must not wait for a slow first byte.
        if (named.callback && named.callback->size() > 1 && (*named.callback)[1]) {
            request.on_progress = [check = (*named.callback)[1]](const quarmo::TransferProgress&) {
                check(quarmo::ChunkInfo {});
            };
        }
        quarmo::Response response = client().request("GET", path, request);

        // A resumed download goes on only where the server sends the very
        // bytes after those on disk; anything else starts over, so that no
        // resume can leave a file that mixes two contents.
        bool append = false;
        if (existing) {
            if (response.status() == 206 && range_start(response) == downloaded) {
                append = true;
            } else if (response.status() == 200) {
                logger()->info("The server sent the whole file instead of its bytes from {}, "
                               "starting over",
                    downloaded);
                downloaded = 0;
            } else if (response.status() == 206 || response.status() == 416) {
                logger()->info("The server cannot resume {} from byte {}, starting over",
                    text(repr(file_out)), downloaded);
                response.close();
                downloaded = 0;
                request.headers.remove(QStringLiteral("Range"));
                response = client().request("GET", path, request);
            }
        }
        quarmo::Client::raise_for_status(response);

        const qint64 size = response.content_length().value_or(0);
        // The share of the whole file, also for a resumed download.
        const qint64 total = downloaded + size;
        const double limit = options().get_decimal(QStringLiteral("tmp_file_limit")) * 1048576.0;
        const bool chunked = static_cast<double>(size) > limit;

        std::optional<Download> row;
        if (m_dao) {
            row = m_dao->get_download(dao::EngineDAO::TransferLookup::of_path(file_path));
            if (!row) {
                Download made(std::nullopt, file_path, TransferStatus::ONGOING, named.engine_uid);
                made.tmpname = file_out;
                made.url = url;
                made.filesize = total;
                made.doc_pair = named.doc_pair_id;
                made.is_direct_edit = named.is_direct_edit;
                m_dao->save_download(made);
                row = made;
            }
        }

        // Opened once the answer is there, through its folder: what is
        // written goes into that file and nowhere else.
        const StagedFile staged(folder->open_file(name, O_WRONLY | O_CREAT | O_APPEND), file_out);
        staged.truncate(downloaded);

        bool checked = false;
        if (chunked) {
            const auto action = DownloadAction::start(file_path, total, file_out, reporter());
            reporting = true;
            action->set_progress(static_cast<double>(downloaded));
            logger()->debug("Download progression is {:.2f}% (data length is {}, chunked is {}, "
                            "chunk size is {})",
                action->get_percent(), text(sizeof_fmt(static_cast<double>(size))), "True",
                text(sizeof_fmt(static_cast<double>(FILE_BUFFER_SIZE))));
            action->chunk_size.store(FILE_BUFFER_SIZE);
            action->chunk_transfer_start_time_ns.store(m_clock->monotonic_ns());
            // The digest is made from the chunks as they are written, so the
            // file is not read a second time; a resumed file's bytes already
            // on disk go in first.
            std::optional<quarmo::Hasher> hasher = streaming_hasher(digest);
            if (hasher && append && !hash_file_start(*hasher, *folder, name, downloaded))
                hasher.reset();
            std::optional<HashFeeder> feeder;
            quarmo::OperationsAPI::ChunkSink written;
            if (hasher) {
                feeder.emplace(*hasher);
                written = [&feeder](const QByteArray& chunk) { feeder->add(chunk); };
            }
            operations().save_to_file(
                [&action](qint64 bytes) {
                    action->set_progress(action->progress() + static_cast<double>(bytes));
                },
                response, staged.fd(), FILE_BUFFER_SIZE,
                named.callback ? *named.callback : m_download_callback, written);
            checked = check_integrity(digest, *action,
                feeder ? std::optional<QString>(feeder->hexdigest()) : std::nullopt);
        } else {
            staged.write_synced(response.content());
            checked = check_integrity_simple(digest, file_out);
        }
        if (checked && named.checked_digest)
            *named.checked_digest = digest.toLower();

        if (row && !named.row_removed_after) {
            row->status = TransferStatus::DONE;
            m_dao->set_transfer_status(DOWNLOAD, *row);
        }
    } catch (const quarmo::CorruptedFile&) {
        logger()->info("Removing the temporary file as it seems it is now untrustable");
        try {
            if (folder)
                folder->remove(name);
        } catch (const std::exception& e) {
            logger()->warn("Cannot remove {}: {}", text(repr(file_out)), e.what());
        }
        relock();
        throw;
    } catch (...) {
        relock();
        throw;
    }
    relock();
    return file_out;
}

QString Remote::stream_content(const QString& fs_item_id, const QString& file_path,
    const QString& file_out, const std::optional<QString>& parent_fs_item_id,
    const std::optional<RemoteFileInfo>& fs_item_info, const DownloadOptions& options)
{
    const RemoteFileInfo info
        = fs_item_info ? *fs_item_info : get_fs_info(fs_item_id, parent_fs_item_id);
    QString download_url = info.download_url.value_or(QString());
    if (download_url.isEmpty())
        throw ValueError(QStringLiteral("%1 has no content to download").arg(repr(fs_item_id)));
    while (download_url.startsWith(QLatin1Char('/')))
        download_url.remove(0, 1);
    DownloadOptions named = options;
    named.row_removed_after = m_dao != nullptr;
    download(m_url + download_url, file_path, file_out, info.digest.value_or(QString()), named);
    if (m_dao)
        m_dao->remove_transfer(DOWNLOAD, std::nullopt, file_path);
    return file_out;
}

} // namespace qferrow
