/*
 * Opens one server document in a local application and sends its saves back to the server. edit()
 * has prepare_edit() lock, check and download the document into a folder of its own under
 * m_folder, opens the copy, then hands its lock to the auto-locker. Attributes on that folder
 * (uid, server, user, xpath, digest, name, lock mark) are the lasting record, from which later
 * uploads and unlocks are rebuilt even after a restart. The loop in execute() turns file events
 * and the auto-locker's requests into queued work, named by refs of the form "folder/file". The
 * queues share m_queue_mutex, and locks are handled before uploads in each pass.
 */
#include "qferrow/direct_edit.h"

#include <algorithm>
#include <cerrno>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>

#include "qferrow/autolocker.h"
#include "qferrow/client/local/local_client.h"
#include "qferrow/client/remote_client.h"
#include "qferrow/constants.h"
#include "qferrow/dao/engine.h"
#include "qferrow/dao/manager.h"
#include "qferrow/engine/activity.h"
#include "qferrow/engine/engine.h"
#include "qferrow/exceptions.h"
#include "qferrow/feature.h"
#include "qferrow/file_digest.h"
#include "qferrow/logger.h"
#include "qferrow/manager.h"
#include "qferrow/notification.h"
#include "qferrow/options.h"
#include "qferrow/osi/osi.h"
#include "qferrow/path_utils.h"
#include "qferrow/protocol_url.h"
#include "qferrow/repr.h"
#include "qferrow/utils.h"
#include "quarmo/exceptions.h"

namespace qferrow {

namespace {

const auto log = get_logger("qferrow.direct_edit");

// Pause after a pass of the main loop. It also bounds how long a queued save or lock waits when
// the worker is idle.
constexpr std::chrono::milliseconds LOOP_SLEEP { 500 };
// Base of a growing wait in download(): it is multiplied by the number of the try, which gives 5
// s, then 10 s, then 15 s.
constexpr std::chrono::milliseconds CORRUPTED_WAIT { 5000 };
const QString DOWNLOAD = QStringLiteral("download");

// The \A and \z anchors make the whole text match, so a uid followed by a slash, a query or even a
// line break is refused. "$" would let a final line break through.
const QRegularExpression& uid_form()
{
    static const QRegularExpression form(
        QStringLiteral("\\A") + QLatin1String(DOC_UID_REG) + QStringLiteral("\\z"));
    return form;
}

QString file_name_of(const QString& path)
{
    return QFileInfo(path).fileName();
}

// "Document already locked by <user>: ..." in the server's message.
std::optional<QString> lock_owner_in(const QString& message)
{
    // The name is whatever stands between the fixed words and the next colon, so "Document already
    // locked by jdoe: x" gives "jdoe". The search is not anchored, and text before these words
    // does no harm.
    static const QRegularExpression owner(QStringLiteral("Document already locked by ([^:]+)"));
    const QRegularExpressionMatch m = owner.match(message);
    if (!m.hasMatch())
        return std::nullopt;
    return m.captured(1).trimmed();
}

// Everything but "/" and ":" (and, in the query, "?", "=" and "&") encoded,
// on a text that was decoded once.
QString encode_once(const QString& text, const QByteArray& kept)
{
    // The encoding works on UTF-8 bytes and gives plain ASCII, so reading it back as Latin-1 loses
    // nothing. With "/:" kept, "a b/é" becomes "a%20b/%C3%A9".
    return QString::fromLatin1(text.toUtf8().toPercentEncoding(kept));
}

} // namespace

// ----------------------------------------------------------------- helpers

std::optional<DirectEditDownload> parse_direct_edit_download(
    const QString& download_url, const QString& uid)
{
    // What the web page wrote arrives percent-encoded: decoded here once, it
    // is encoded once again below, so that "%20" is not sent as "%2520".
    QString decoded = QUrl::fromPercentEncoding(download_url.toUtf8());
    // Leading slashes would make the first segment empty, and both the pattern and the uid test
    // below count segments from the start.
    while (decoded.startsWith(QLatin1Char('/')))
        decoded.remove(0, 1);
    // The query is split off first, so that slashes inside it count neither as path segments nor
    // as part of the file name.
    const int question = decoded.indexOf(QLatin1Char('?'));
    const QString path = question < 0 ? decoded : decoded.left(question);
    const QString query = question < 0 ? QString() : decoded.mid(question + 1);

    // Three segments, then the xpath up to the last slash, then the file name.
    // "a/b/UID/files:files/0/file/x.txt" gives the xpath "files:files/0/file" and the name
    // "x.txt", because the xpath group is greedy.
    static const QRegularExpression form(
        QStringLiteral("\\A([^/]+/){3}(?<xpath>.+)/(?<filename>[^?]*)"),
        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = form.match(path);
    if (!m.hasMatch())
        return std::nullopt;
    const QStringList segments = path.split(QLatin1Char('/'));
    // A server may resolve dot segments, and then "a/b/UID/../OTHER/f/x" would pass the uid test
    // on its third segment and still reach another document. The text is already decoded here, so
    // "%2e%2e" is caught too.
    for (const QString& segment : segments) {
        if (segment == QLatin1String(".") || segment == QLatin1String(".."))
            return std::nullopt;
    }
    // The address may reach another document of the server only through the
    // document the user asked for.
    if (segments.value(2).compare(uid, Qt::CaseInsensitive) != 0)
        return std::nullopt;

    DirectEditDownload result;
    result.xpath = m.captured(QStringLiteral("xpath"));
    result.filename = m.captured(QStringLiteral("filename"));
    // Only the path is encoded again. The xpath and the file name stay decoded, since they are
    // used as an attribute name on the document and as plain text.
    result.path = encode_once(path, "/:");
    if (!query.isEmpty())
        result.path += QLatin1Char('?') + encode_once(query, "/:?=&");
    return result;
}

// The composed Unicode form matters because the result is later compared with the recorded
// ATTR_NAME: an "e" followed by a combining accent and a single "é" must give the same name.
// Outside Windows trailing spaces go first, so "a.odt  " becomes "a.odt". prepare_edit() handles a
// ValueError from here as a bad answer of the server.
QString direct_edit_local_name(const QString& name)
{
    QString trimmed = name;
    if (!WINDOWS) {
        while (!trimmed.isEmpty() && trimmed.back().isSpace())
            trimmed.chop(1);
    }
    return safe_filename(trimmed.normalized(QString::NormalizationForm_C));
}

// ----------------------------------------------------------------- DirectEdit

DirectEdit::DirectEdit(Manager& manager, const QString& folder)
    : Worker(QStringLiteral("DirectEdit"))
    , m_manager(manager)
    , m_folder(QDir::cleanPath(folder))
    , m_local(get_local_client(m_folder))
    , m_worker_clock(*this)
    , m_retry_queue(static_cast<int>(options().get_int(QStringLiteral("delay"))), m_worker_clock)
    , m_error_threshold(static_cast<int>(options().get_int(QStringLiteral("max_errors"))))
{
    // QThread emits started from the new thread, and a direct connection runs the slot where the
    // signal is emitted. This is what puts run() in the worker's thread.
    connect(thread(), &QThread::started, this, &Worker::run, Qt::DirectConnection);
    connect(&m_manager, &Manager::directEdit, this, &DirectEdit::edit);
    // Locks left by an earlier run arrive through this signal. autolock_orphans() just queues
    // them, and the requests to the server are made by the loop.
    connect(&m_manager.autolock_service(), &ProcessAutoLockerWorker::orphanLocks, this,
        &DirectEdit::autolock_orphans);

    DefaultNotificationService* notices = &m_manager.notification_service();
    connect(this, &DirectEdit::directEditLockError, notices,
        &DefaultNotificationService::_directEditLockError);
    connect(this, &DirectEdit::directEditStarting, notices,
        &DefaultNotificationService::_directEditStarting);
    connect(this, &DirectEdit::directEditForbidden, notices,
        &DefaultNotificationService::_directEditForbidden);
    connect(this, &DirectEdit::directEditReadonly, notices,
        &DefaultNotificationService::_directEditReadonly);
    connect(this, &DirectEdit::directEditLocked, notices,
        &DefaultNotificationService::_directEditLocked);
    connect(this, &DirectEdit::directEditUploadCompleted, notices,
        &DefaultNotificationService::_directEditUpdated);
}

DirectEdit::~DirectEdit()
{
    // The loop uses this object's queues, maps and mutexes, so it is stopped here, before those
    // members are destroyed.
    stop();
}

// Asked again at each use, so a changed setting applies to the next event or opening. Unlocking
// does not ask it: a lock taken before the setting was switched off is still given back.
bool DirectEdit::use_autolock() const
{
    return m_manager.get_direct_edit_auto_lock();
}

// Called for the chunks of a download through download_callback(). The exception unwinds the
// transfer, so stopping the worker does not have to wait for the end of a large file.
void DirectEdit::stop_client() const
{
    if (!is_started())
        throw ThreadInterrupt();
}

// Cleaning comes before watching, so the removals it makes are not reported back as events. After
// that the loop serves the queues until an exception ends it.
void DirectEdit::execute()
{
    tooltip(QStringLiteral("Clean up folder"), [this] { cleanup(); });
    try {
        // setup_watchdog() stores the observer before starting it, so a non-null observer does not
        // prove that it runs. This flag does, and rescan_unwatched() treats the whole folder as
        // unwatched while it is false.
        m_watching = false;
        try {
            tooltip(QStringLiteral("Setup watchdog"), [this] { setup_watchdog(); });
            m_watching = true;
        } catch (const OSError& error) {
            // Openings and queued items are still served; saves are found by scans.
            log->error("Cannot watch the Direct Edit folder: {}", error.what());
        }
        // Zero makes the first pass scan at once, which finds copies changed before the watch was
        // in place.
        qint64 rescan_due = 0;
        // No condition ends this loop. It is left by ThreadInterrupt, or by whatever interact()
        // and the sleep throw, since both stand outside the inner try.
        for (;;) {
            interact();
            try {
                if (clock().monotonic_ns() >= rescan_due) {
                    rescan_unwatched();
                    // The option is in seconds and is raised to at least 1, so 30 becomes
                    // 30000000000 ns. The clock is read again after the scan, so a slow scan does
                    // not make the next one due immediately.
                    rescan_due = clock().monotonic_ns()
                        + std::max<qint64>(1, options().get_int(QStringLiteral("delay")))
                            * 1000000000LL;
                }
                handle_queues();
            } catch (const ThreadInterrupt&) {
                throw;
            } catch (const NotFound&) {
                // The item that caused this was taken off its queue before it was tried, so going
                // on without the sleep does not spin on it. The rest of the interrupted pass,
                // events included, is taken up by the next one.
                continue;
            } catch (const std::exception& error) {
                log->error("Unhandled Direct Edit error: {}", error.what());
            }
            clock().sleep(LOOP_SLEEP);
        }
    } catch (...) {
        // The observer is stopped whatever ended the loop, and the exception then goes on to the
        // caller, which needs it to tell a requested stop from a failure.
        stop_watchdog();
        throw;
    }
}

// Everything that can be prepared is built in local pointers, and the members are set under the
// mutex. get_metrics() therefore sees either nothing or a complete handler.
void DirectEdit::setup_watchdog()
{
    log->info("Watching FS modification on {}", u8(repr(m_folder)));
    auto handler = std::make_unique<FerrowFSEventHandler>(m_watchdog_queue);
    auto observer = std::make_unique<Observer>();
    // The observer gets a plain pointer to the handler, so the handler must outlive it. Moving the
    // unique_ptr below does not move the handler itself, and the pointer stays good.
    observer->schedule(handler.get(), m_folder, true);
    std::lock_guard<std::mutex> guard(m_watch_mutex);
    m_handler = std::move(handler);
    m_observer = std::move(observer);
    m_observer->start();
}

// The handler is kept and only the observer is dropped, so get_metrics() still reports the number
// of events after a stop. A second call finds no observer and does nothing. A failing stop is
// logged, and the observer is dropped all the same.
void DirectEdit::stop_watchdog()
{
    std::lock_guard<std::mutex> guard(m_watch_mutex);
    if (!m_observer)
        return;
    try {
        m_observer->stop();
        m_observer->join();
    } catch (const std::exception& error) {
        log->warn("Cannot stop the FS observer: {}", error.what());
    }
    m_observer.reset();
}

// Stands in for file events where the observer has no watch. It compares each copy's modification
// time and size with those of the previous scan and passes a difference on as a "modified" event,
// so that locking, counting and uploading follow the usual path.
void DirectEdit::rescan_unwatched()
{
    QStringList unwatched;
    {
        std::lock_guard<std::mutex> guard(m_watch_mutex);
        // With a running observer just the folders it left out are scanned. Without one, the root
        // stands for all of them.
        if (m_observer && m_watching)
            unwatched = m_observer->unwatched_folders();
        else
            unwatched << m_folder;
    }
    const QString root = QDir::cleanPath(m_folder);
    // The root in the list covers every folder. Otherwise the folder itself or a parent must be
    // listed. The added slash keeps "/d/ab" from passing as a child of "/d/a".
    const auto covered = [&](const QString& folder) {
        for (const QString& top : unwatched) {
            const QString clean = QDir::cleanPath(top);
            if (clean == root || clean == folder || folder.startsWith(clean + QLatin1Char('/')))
                return true;
        }
        return false;
    };
    // Built anew at each scan, so folders that are deleted or watched again drop out of the
    // record. If one becomes unwatched later, it counts as first looked at and its copy is checked
    // by digest.
    std::map<QString, std::pair<qint64, qint64>> seen;
    int folders = 0;
    if (!unwatched.isEmpty()) {
        const QStringList names = QDir(m_folder).entryList(
            QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
        for (const QString& name : names) {
            const QString folder = QDir(root).filePath(name);
            if (entry_kind(folder) != EntryKind::Folder || !covered(folder))
                continue;
            ++folders;
            // prepare_edit() writes the name attribute last, so a folder without it holds no copy
            // whose opening was completed.
            const QString copy_name = m_local->get_remote_id(name, ATTR_NAME);
            if (copy_name.isEmpty())
                continue;
            const QString copy = QDir(folder).filePath(copy_name);
            if (entry_kind(copy) != EntryKind::File)
                continue;
            const QFileInfo info(copy);
            // A save shows as a change in either value: a copy seen as {1000, 20} and now {1000,
            // 25} counts as modified. The digest is not computed here, which keeps repeated scans
            // cheap; upload_ref() does that for the copies that get queued.
            const std::pair<qint64, qint64> stamp { info.lastModified().toMSecsSinceEpoch(),
                info.size() };
            const QString ref = name + QLatin1Char('/') + copy_name;
            seen[ref] = stamp;
            const auto before = m_unwatched_copies.find(ref);
            if (before == m_unwatched_copies.end()) {
                // First looked at: sent only when it differs from what was downloaded.
                queue_upload(ref);
            } else if (before->second != stamp) {
                handle_watchdog_event(
                    FileSystemEvent { QStringLiteral("modified"), copy, QString(), false });
            }
        }
    }
    m_unwatched_copies = std::move(seen);
    // The warning is given when the number of such folders changes, not at each scan. When it
    // falls back to zero, the new number is stored without a message.
    if (folders != m_unwatched_said) {
        m_unwatched_said = folders;
        if (folders)
            log->warn("{} Direct Edit folders of {} are left unwatched by the inotify limits: "
                      "their copies are looked at every {} s",
                folders, u8(repr(m_folder)), options().get_int(QStringLiteral("delay")));
    }
}

// The handler is set by setup_watchdog(), possibly while another thread asks for the metrics,
// hence the lock.
QVariantMap DirectEdit::get_metrics() const
{
    QVariantMap metrics = Worker::get_metrics();
    std::lock_guard<std::mutex> guard(m_watch_mutex);
    if (m_handler)
        metrics.insert(QStringLiteral("fs_events"), m_handler->counter());
    return metrics;
}

// ----------------------------------------------------------------- clean-up

void DirectEdit::cleanup()
{
    // exists() follows links and is false for a link whose target is gone. The isSymLink() test
    // keeps such a link from being taken for a missing folder that mkdir should create.
    const QFileInfo root(m_folder);
    if (!root.exists() && !root.isSymLink()) {
        if (!QDir().mkdir(m_folder))
            log->warn("Cannot create the Direct Edit folder {}", u8(repr(m_folder)));
        return;
    }
    // Every entry as it is on disk: the ignore rules of synchronised folders
    // would hide a copy named ".x" or "x.tmp" and have its edits deleted.
    const QStringList names = QDir(m_folder).entryList(
        QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
    for (const QString& name : names) {
        const QString path = QDir(m_folder).filePath(name);
        // The name test limits removal to folders named the way prepare_edit() names them.
        // Anything else that was put here stays untouched.
        if (entry_kind(path) != EntryKind::Folder || !is_valid_folder_name(name))
            continue;
        // This stays true when keeps_folder() throws, so a folder that could not be examined is
        // not removed.
        bool keep = true;
        try {
            keep = keeps_folder(name);
        } catch (const ThreadInterrupt&) {
            throw;
        } catch (const std::exception& error) {
            log->error("Unhandled clean-up error for {}: {}", u8(repr(name)), error.what());
        }
        if (!keep) {
            log->info("Removing the Direct Edit folder {}", u8(repr(name)));
            // Links inside are removed, never followed.
            QDir(path).removeRecursively();
        }
    }
}

// Answers whether a folder must survive the clean-up, and keeps it in every doubtful case. False
// is returned for an empty folder, or for one that holds a single unmodified copy and no recorded
// lock. As a side effect, it queues the upload of a copy that was changed but not sent.
bool DirectEdit::keeps_folder(const QString& name)
{
    const QString path = QDir(m_folder).filePath(name);
    const QStringList entries = QDir(path).entryList(
        QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
    if (entries.isEmpty())
        return false;
    const QString copy_name = m_local->get_remote_id(name, ATTR_NAME);
    // Without a recorded name, or without the file it names, nothing tells whether the other
    // entries matter to the user, so they stay.
    if (copy_name.isEmpty() || !entries.contains(copy_name))
        return true;
    const QString ref = name + QLatin1Char('/') + copy_name;
    const QString copy = QDir(path).filePath(copy_name);
    if (entry_kind(copy) != EntryKind::File)
        return true;

    // The copy first: whatever became of its account, edits never sent stay.
    const QString recorded = m_local->get_remote_id(name, ATTR_DIGEST);
    // An absent algorithm is read as MD5, here as well as in upload_ref() and
    // has_unsent_changes(). The three must agree, or an untouched copy would look changed to one
    // of them.
    QString algorithm = m_local->get_remote_id(name, ATTR_DIGEST_ALGORITHM);
    if (algorithm.isEmpty())
        algorithm = QStringLiteral("md5");
    if (recorded.isEmpty())
        return true;
    const QString digest = compute_digest(copy, algorithm);
    if (digest == QLatin1String(UNACCESSIBLE_HASH))
        return true;
    if (digest.compare(recorded, Qt::CaseInsensitive) != 0) {
        const QString server_url = m_local->get_remote_id(name, ATTR_SERVER);
        const QString user = m_local->get_remote_id(name, ATTR_USER);
        // The last argument turns reporting off: at start-up a folder whose account is gone should
        // give a log line, not an error message to the user.
        const std::shared_ptr<Engine> engine = get_engine(server_url, user, false);
        // These are the things upload_ref() cannot do without. Queueing a copy that lacks one of
        // them would only end in NotFound.
        if (engine && engine->remote() && !m_local->get_remote_id(name, ATTR_UID).isEmpty()) {
            log->warn("{} was changed and not sent: queueing its upload", u8(repr(ref)));
            // The previous run may have stopped after the server took the file and before the new
            // digest was recorded. The mark makes upload_ref() ask the server for its digest
            // before sending.
            m_unsure_uploads.insert(ref);
            queue_upload(ref);
        } else {
            // Kept until its account can be used again; told in the log, not at each start.
            log->warn("{} holds changes not sent, and no usable account for {} on {}: kept",
                u8(repr(ref)), u8(repr(user)), u8(repr(server_url)));
        }
        return true;
    }
    // The copy itself is one entry. Any further one may be a file of the user's or of a running
    // application.
    if (entries.size() > 1)
        return true;
    // A lock that is still recorded needs this folder: the unlock finds its server, user and
    // document in the folder's attributes. The final slash keeps a sibling with a longer name from
    // matching.
    const QString prefix = QDir::cleanPath(path) + QLatin1Char('/');
    for (const QString& locked : m_manager.dao().get_locked_paths()) {
        if (QDir::cleanPath(locked).startsWith(prefix))
            return true;
    }
    return false;
}

// ----------------------------------------------------------------- events

QString DirectEdit::ref_of(const QString& path) const
{
    // Turns an absolute path into a ref: with m_folder "/h/edit", "/h/edit/U_x/a.txt" gives
    // "U_x/a.txt". A path outside the folder gives an empty ref, which callers take as "not a
    // Direct Edit file".
    const QString clean = QDir::cleanPath(path);
    const QString prefix = m_folder + QLatin1Char('/');
    if (clean.startsWith(prefix))
        return clean.mid(prefix.size());
    // The auto-locker's form: the folder with its symbolic links resolved,
    // as the processes' open files name it.
    const QString real = QFileInfo(m_folder).canonicalFilePath();
    // canonicalFilePath() is empty when the folder does not exist. If the resolved form equals
    // m_folder, the test above has already given the answer.
    if (real.isEmpty() || real == m_folder || !clean.startsWith(real + QLatin1Char('/')))
        return {};
    return clean.mid(real.size() + 1);
}

// Decides what one file event asks for: nothing, a lock to be watched for, or an upload. It only
// queues and sets marks itself; the server is contacted when the queues are served.
void DirectEdit::handle_watchdog_event(const FileSystemEvent& event)
{
    log->debug("Handling watchdog event {}", u8(event.repr()));
    if (event.is_directory || event.src_path.isEmpty())
        return;
    QString path = normalize_event_filename(event.src_path);
    // Many applications save by writing another file and renaming it over the document. The
    // destination is then the name that matters.
    if (event.event_type == QLatin1String("moved"))
        path = normalize_event_filename(event.dest_path);
    if (LocalClientMixin::is_temp_file(path))
        return;
    const QString ref = ref_of(path);
    const int slash = ref.lastIndexOf(QLatin1Char('/'));
    // The index is -1 for an empty ref, meaning a path outside the folder, and for a file directly
    // in the root. Neither belongs to a document.
    if (slash <= 0)
        return;
    // Only copies in a folder of their own are watched: never deeper.
    const QString folder_ref = ref.left(slash);
    if (folder_ref.contains(QLatin1Char('/')))
        return;
    const QString copy_name = m_local->get_remote_id(folder_ref, ATTR_NAME);
    if (copy_name.isEmpty())
        return;
    // The entry also tells upload_ref() that the file was touched in this run. An upload without
    // one is counted as a recovery.
    ensure_file_metrics(ref);
    // The mark is "1" while the server lock is held for this copy. It saves asking the auto-locker
    // again at each event.
    const bool editing = m_local->get_remote_id(folder_ref, ATTR_LOCK) == QLatin1String("1");
    const QString name = ref.mid(slash + 1);
    const QString copy = QDir(m_local->abspath(folder_ref)).filePath(copy_name);
    ProcessAutoLockerWorker& autolocker = m_manager.autolock_service();

    if (name != copy_name) {
        // Office applications put such an owner file beside a document while they have it open.
        // Its creation shows that the copy was opened, even before the first save.
        if (!name.startsWith(QLatin1String("~$")) && !name.startsWith(QLatin1String(".~lock.")))
            return;
        if (event.event_type == QLatin1String("created")) {
            if (!editing && use_autolock())
                autolocker.set_autolock(copy, this);
        } else if (event.event_type == QLatin1String("deleted")) {
            // Just the local mark goes here. The server lock is released by the "unlock" that
            // comes through autolock_unlock(), and until then a new event of the copy can ask for
            // a lock again.
            m_local->remove_remote_id(folder_ref, ATTR_LOCK);
        }
        return;
    }
    if (!editing && use_autolock())
        autolocker.set_autolock(copy, this);
    // A deleted copy leaves nothing to send. If the application writes it again as part of its
    // save, that gives an event of its own.
    if (event.event_type != QLatin1String("deleted")) {
        queue_upload(folder_ref + QLatin1Char('/') + copy_name);
        // Each event is counted although the upload is queued once: three events before the next
        // pass add 3 to the counter and give one upload.
        count(folder_ref + QLatin1Char('/') + copy_name, QStringLiteral("directEdit.save.count"));
    }
}

// ----------------------------------------------------------------- passes

void DirectEdit::handle_queues()
{
    // Locks go first, so that a document is locked before its save is sent. Events come last, so
    // what they queue waits for the next pass, where the lock again precedes the upload and the
    // several events of one save have merged into one item.
    handle_lock_queue();
    // Retries pass through the same queue as fresh saves, so a ref that is due again and was also
    // just saved is sent once.
    for (const BlocklistItem& item : m_retry_queue.get())
        queue_upload(item.path());
    handle_upload_queue();
    // Each event has its own try, so one that fails does not hold back those behind it.
    while (std::optional<FileSystemEvent> event = m_watchdog_queue.get()) {
        try {
            tooltip(QStringLiteral("Handle watchdog event"),
                [&] { handle_watchdog_event(*event); });
        } catch (const ThreadInterrupt&) {
            throw;
        } catch (const std::exception& error) {
            log->error("Cannot handle the event {}: {}", u8(event->repr()), error.what());
        }
    }
}

// Empties the lock queue in order, sending each lock or unlock to the server. Items that fail for
// a passing reason are tried again in a later pass; the others are dropped, and the user is told
// where a document may still be locked.
void DirectEdit::handle_lock_queue()
{
    // Failed items wait here until the queue is empty. Put back at once, they would be taken again
    // by this same loop, which would not end while the server is away.
    std::vector<std::pair<QString, QString>> set_aside;
    const auto put_back = [&] {
        std::lock_guard<std::mutex> guard(m_queue_mutex);
        // Going backwards with push_front keeps the order: with A and B set aside and C queued
        // meanwhile, the queue becomes A, B, C. A lock and the unlock that follows it must not
        // change places.
        for (auto it = set_aside.rbegin(); it != set_aside.rend(); ++it)
            m_lock_queue.push_front(*it);
    };
    try {
        for (;;) {
            std::pair<QString, QString> item;
            {
                // The mutex covers the removal and not the server request, so other callers can
                // queue items during a slow call.
                std::lock_guard<std::mutex> guard(m_queue_mutex);
                if (m_lock_queue.empty())
                    break;
                item = m_lock_queue.front();
                m_lock_queue.pop_front();
            }
            const QString& ref = item.first;
            const QString& action = item.second;
            const QString filename = ref.section(QLatin1Char('/'), -1);
            // Declared outside the try so that the handlers can name the document. It is still
            // empty when extract_edit_info() was what failed.
            QString uid;
            try {
                const DirectEditDetails details = extract_edit_info(ref);
                uid = details.uid();
                Remote* remote = details.engine()->remote();
                if (!remote)
                    throw NotFound(QStringLiteral("No server client for %1").arg(repr(ref)));
                if (action == QLatin1String("lock")) {
                    // The mark says the lock is held: only once it is.
                    if (use_autolock()) {
                        lock(*remote, uid, ref);
                        m_local->set_remote_id(ref.section(QLatin1Char('/'), 0, -2),
                            QByteArray("1"), ATTR_LOCK);
                    }
                    continue;
                }
                // A mark never consumed would let a later lock of the document go unsent.
                if (m_already_locked == uid)
                    m_already_locked.clear();
                // True means that the server holds no lock of ours on this document. The row and
                // the mark are cleared all the same, but there is no unlocking to announce.
                const bool purge = unlock(*remote, uid, ref);
                // The row at once: a stop in between would leave it, and the
                // next start would unlock the document again as an orphan.
                forget_lock_row(ref);
                clear_lock_mark(ref);
                // An orphan is a leftover of an earlier run, released in the background. The user
                // did nothing that a notification could refer to.
                if (purge || action == QLatin1String("unlock_orphan"))
                    continue;
                refresh_sync_status(uid);
                Q_EMIT m_manager.autolock_service().documentUnlocked(filename);
            } catch (const ThreadInterrupt&) {
                throw;
            } catch (const NotFound& error) {
                log->debug("Dropping the {} of {}: {}", u8(action), u8(repr(ref)), error.what());
                // Nothing left to unlock: its row goes too.
                if (action != QLatin1String("lock"))
                    forget_lock_row(ref);
            } catch (const DocumentAlreadyLocked& error) {
                log->warn("Cannot {} {}: locked by {}", u8(action), u8(repr(ref)),
                    u8(error.username()));
                Q_EMIT directEditLockError(action, filename, uid);
            } catch (const quarmo::ConnectionError& error) {
                log->warn("Cannot {} {} now: {}", u8(action), u8(repr(ref)), error.what());
                set_aside.push_back(item);
            } catch (const quarmo::HTTPError& error) {
                const int status = error.status();
                // These gateway and availability errors usually pass, so they are handled like a
                // lost connection. With any other status the same request would most likely be
                // refused again.
                if (status == 502 || status == 503 || status == 504) {
                    log->warn("Cannot {} {} now: {}", u8(action), u8(repr(ref)), error.what());
                    set_aside.push_back(item);
                } else {
                    // The document may stay locked: the user is told.
                    log->warn("Cannot {} {}: {}", u8(action), u8(repr(ref)), error.what());
                    Q_EMIT directEditLockError(action, filename, uid);
                }
            } catch (const std::exception& error) {
                log->error("Cannot {} {}: {}", u8(action), u8(repr(ref)), error.what());
                Q_EMIT directEditLockError(action, filename, uid);
            }
        }
    } catch (...) {
        // An interruption must not lose the items set aside: they return to the queue, where
        // queued_locks() can still find them.
        put_back();
        throw;
    }
    put_back();
}

// Returns normally when this account holds the lock, whether it was just taken, was taken by the
// opening, or is reported by the server as already ours. Another owner gives
// DocumentAlreadyLocked, and other failures pass through unchanged.
void DirectEdit::lock(Remote& remote, const QString& uid, const QString& ref)
{
    // get_info() has already locked the document when it was opened. The mark is good for one
    // skipped request and then cleared, and no notification is sent here because prepare_edit()
    // has sent it.
    if (m_already_locked == uid) {
        m_already_locked.clear();
        return;
    }
    try {
        remote.lock(uid);
    } catch (const quarmo::HTTPError& error) {
        // A refusal is recognised by its text, and just for these two statuses. Without an owner
        // in the message the error is something else, and the original exception is thrown again.
        const std::optional<QString> owner
            = error.status() == 409 || error.status() == 500 ? lock_owner_in(error.message())
                                                              : std::nullopt;
        if (!owner)
            throw;
        if (*owner != remote.user_id())
            throw DocumentAlreadyLocked(*owner);
        log->info("{} is already locked by this account", u8(uid));
    }
    if (!ref.isEmpty())
        send_notification(ref);
}

// Returns true when there is nothing left for this account to unlock: the document is gone, or the
// server names a lock that stands in the way. The file's counters are taken out of the map and
// travel with the request.
bool DirectEdit::unlock(Remote& remote, const QString& uid, const QString& ref)
{
    const Metrics metrics = take_file_metrics(ref);
    try {
        remote.unlock(uid, metrics);
    } catch (const NotFound&) {
        return true;
    } catch (const quarmo::HTTPError& error) {
        if ((error.status() == 409 || error.status() == 500) && lock_owner_in(error.message())) {
            log->info("Cannot unlock {}: {}", u8(uid), u8(error.message()));
            return true;
        }
        if (error.status() == 404)
            return true;
        throw;
    }
    return false;
}

void DirectEdit::forget_lock_row(const QString& ref)
{
    // A path the auto-locker has locked again (its file open once more)
    // keeps the row that its new lock needs; a scheduled one gets a row of
    // its own once it is locked.
    ProcessAutoLockerWorker& autolocker = m_manager.autolock_service();
    const QString path = m_local->abspath(ref);
    // No value means the path is not tracked and 0 that its lock is merely scheduled; the row goes
    // in both cases. Any other value is a current holder, and the row stays.
    const std::optional<qint64> holder = autolocker.tracked(path);
    if (!holder || *holder == 0)
        autolocker.orphan_unlocked(path);
}

// The folder may have been deleted since the unlock was queued. The mark is then gone with it, and
// there is nothing to write to.
void DirectEdit::clear_lock_mark(const QString& ref)
{
    const QString folder_ref = ref.section(QLatin1Char('/'), 0, -2);
    if (entry_kind(m_local->abspath(folder_ref)) == EntryKind::Folder)
        m_local->remove_remote_id(folder_ref, ATTR_LOCK);
}

// The same document can also be in a synchronised folder, so each account is asked for its local
// pairs. An account that fails is skipped and the others are still refreshed. An empty uid, as in
// a folder whose attributes are not yet written, gives nothing to look up.
void DirectEdit::refresh_sync_status(const QString& uid)
{
    if (uid.isEmpty())
        return;
    for (const std::shared_ptr<Engine>& engine : m_manager.engine_list()) {
        try {
            for (const DocPair& pair : engine->dao().get_states_from_document_uid(uid))
                m_manager.osi().send_sync_status(pair, engine->local().abspath(pair.local_path));
        } catch (const std::exception& error) {
            log->debug("Cannot refresh the status of {}: {}", u8(uid), error.what());
        }
    }
}

// A ref leaves the queue before it is tried, so a failed upload comes back through the retry queue
// or a new event. If upload_ref() throws, the refs behind it stay queued for the next pass.
void DirectEdit::handle_upload_queue()
{
    for (;;) {
        QString ref;
        {
            std::lock_guard<std::mutex> guard(m_queue_mutex);
            if (m_upload_queue.empty())
                return;
            ref = m_upload_queue.front();
            m_upload_queue.pop_front();
        }
        if (entry_kind(m_local->abspath(ref)) == EntryKind::Folder)
            continue;
        upload_ref(ref);
    }
}

// Sends one changed copy. The digest recorded at the last download or upload decides whether there
// is anything to send, the server's digest whether sending is still right, and the kind of failure
// whether to retry, give up or just tell the user.
void DirectEdit::upload_ref(const QString& ref)
{
    // NotFound here reaches the loop: the next pass starts at once.
    const DirectEditDetails details = extract_edit_info(ref);
    Engine& engine = *details.engine();
    Remote* remote = engine.remote();
    if (!remote)
        throw NotFound(QStringLiteral("No server client for %1").arg(repr(ref)));
    const QString xpath = details.xpath().isEmpty() ? QStringLiteral("file:content") : details.xpath();
    const QString filename = ref.section(QLatin1Char('/'), -1);
    const QString folder_ref = ref.section(QLatin1Char('/'), 0, -2);
    const QString copy = m_local->abspath(ref);
    // For failures that another try would not cure. The error count and the counters of the file
    // are dropped, so a later save of the same copy starts afresh.
    const auto give_up = [&](const char* why) {
        log->warn("Upload of {} given up: {}", u8(repr(ref)), why);
        take_file_metrics(ref);
        m_upload_errors.erase(ref);
        Q_EMIT directEditError(
            QStringLiteral("DIRECT_EDIT_UPLOAD_FAILED"), { upload_failed_link(ref) });
    };
    try {
        if (entry_kind(copy) != EntryKind::File)
            return;
        QString algorithm = details.digest_func().isEmpty() ? QStringLiteral("md5")
                                                            : details.digest_func();
        const QString digest = compute_digest(copy, algorithm);
        // The content cannot be compared, so this counts as a failed try and goes to
        // handle_upload_error(), for instance while an application keeps the file to itself.
        if (digest == QLatin1String(UNACCESSIBLE_HASH))
            throw OSError(EIO, QStringLiteral("Cannot read %1").arg(repr(copy)), copy);
        // This makes it harmless to queue a copy without being sure that it changed, as the first
        // scan of an unwatched folder does.
        if (digest.compare(details.digest(), Qt::CaseInsensitive) == 0)
            return;
        const qint64 start = current_milli_time();

        // An upload that a stopped run or a failed try may have finished on
        // the server: sent again, it would make a second version.
        const bool unsure = m_unsure_uploads.erase(ref) > 0;
        // While the lock is held and no earlier try is in doubt, nobody else should have changed
        // the document, and the extra request is saved. Otherwise the server's state is read
        // first.
        if (!details.editing() || unsure) {
            const std::optional<QuarmoDocumentInfo> info = remote->get_info(details.uid());
            if (info && (info->is_version || info->is_proxy)) {
                give_up(info->is_version ? "the document is a version" : "the document is a proxy");
                return;
            }
            const std::optional<Blob> blob = info ? info->get_blob(xpath) : std::nullopt;
            // Say the copy was downloaded as A and is now B. If the server has B, an earlier try
            // did arrive: its digest is recorded and nothing is sent.
            if (blob && !blob->digest.isEmpty()
                && blob->digest.compare(digest, Qt::CaseInsensitive) == 0) {
                log->info("{} is on the server already: not sent again", u8(repr(ref)));
                m_local->set_remote_id(folder_ref, digest.toUtf8(), ATTR_DIGEST);
                m_upload_errors.erase(ref);
                return;
            }
            // In the same example, a server still at A lets the upload go on, while C means that
            // someone else changed the document. This is tested just without a lock, and the
            // recorded digest stays A, so the conflict remains until force_update() settles it.
            if (!details.editing() && blob && !blob->digest.isEmpty()
                && !blob->digest_algorithm.isEmpty()
                && blob->digest.compare(details.digest(), Qt::CaseInsensitive) != 0) {
                log->warn("Conflict on {}: the server has {}", u8(repr(ref)), u8(blob->digest));
                // The signal carries the ref and the server's digest, which are the two arguments
                // force_update() needs to go ahead in spite of the conflict.
                Q_EMIT directEditConflict(filename, ref, blob->digest);
                remote->metrics().send({ { QStringLiteral("directEdit.conflict.hit"), 1 } });
                return;
            }
        }

        UploadOptions options;
        options.engine_uid = engine.uid();
        options.is_direct_edit = true;
        options.params.insert(QStringLiteral("document"), details.uid());
        QString command;
        // The text of a note goes through an operation of its own that takes the document alone.
        // Other files name their xpath, and void_op is set both for the server and for the upload
        // code.
        if (xpath == QLatin1String("note:note")) {
            command = QStringLiteral("QuarmoFerrow.AttachBlob");
        } else {
            command = QStringLiteral("Blob.AttachOnDocument");
            options.params.insert(QStringLiteral("xpath"), xpath);
            options.params.insert(QStringLiteral("void_op"), true);
            options.void_op = true;
        }
        log->info("Uploading {} to {} ({})", u8(repr(ref)), u8(details.uid()), u8(xpath));
        remote->upload(copy, command, filename, options);

        // No entry in the map means that no event of this run touched the file, as when cleanup()
        // found an edit left by an earlier run. Such an upload is counted as a recovery.
        bool recovered = false;
        {
            std::lock_guard<std::mutex> guard(m_metrics_mutex);
            recovered = m_file_metrics.find(ref) == m_file_metrics.end();
        }
        if (recovered)
            remote->metrics().send({ { QStringLiteral("directEdit.recovery.hit"), 1 } });
        // This digest was computed before sending and is now what the next save is compared with.
        // A save made during the upload gives a different digest and is sent in its turn.
        m_local->set_remote_id(folder_ref, digest.toUtf8(), ATTR_DIGEST);
        m_upload_errors.erase(ref);
        Q_EMIT directEditUploadCompleted(filename);
        Q_EMIT editDocument(filename, static_cast<int>(current_milli_time() - start));
    } catch (const ThreadInterrupt&) {
        throw;
    } catch (const NotFound& error) {
        // The document is gone from the server, so there is no retry. The local copy stays where
        // it is.
        log->debug("Upload of {} dropped: {}", u8(repr(ref)), error.what());
    } catch (const quarmo::HTTPError& error) {
        // Missing rights are told to the user and not retried. A file too large for the server and
        // a write on a version are given up below, since the same request would fail again.
        if (error.status() == 403) {
            log->warn("Upload of {} forbidden: {}", u8(repr(ref)), error.what());
            Q_EMIT directEditForbidden(ref, engine.hostname(), remote->user_id());
        } else if (error.status() == 413
            || (error.status() == 500
                && error.message().contains(QLatin1String("Cannot set property on a version")))) {
            give_up(error.what());
        } else {
            log->warn("Upload of {} failed: {}", u8(repr(ref)), error.what());
            handle_upload_error(ref, *remote);
        }
    } catch (const std::exception& error) {
        log->warn("Upload of {} failed: {}", u8(repr(ref)), error.what());
        handle_upload_error(ref, *remote);
    }
}

// With a threshold of 3, the first and second failures put the ref in the retry queue and the
// third gives up. The count is then erased, so a later save has its full number of tries again.
void DirectEdit::handle_upload_error(const QString& ref, Remote& remote)
{
    count(ref, QStringLiteral("directEdit.error.count"));
    const int errors = ++m_upload_errors[ref];
    if (errors < m_error_threshold) {
        // A request that failed on this side may still have been carried out by the server, so the
        // next try must compare digests before sending.
        m_unsure_uploads.insert(ref);
        m_retry_queue.push(ref);
        return;
    }
    log->error("Upload of {} given up after {} tries", u8(repr(ref)), errors);
    Q_EMIT directEditError(QStringLiteral("DIRECT_EDIT_UPLOAD_FAILED"), { upload_failed_link(ref) });
    const Metrics metrics = take_file_metrics(ref);
    if (!metrics.isEmpty())
        remote.metrics().send(metrics);
    m_upload_errors.erase(ref);
}

QString DirectEdit::upload_failed_link(const QString& ref) const
{
    // Shown as rich text: the name escaped, the address percent-encoded.
    const QString folder = m_local->abspath(ref.section(QLatin1Char('/'), 0, -2));
    const QString href = QUrl::fromLocalFile(folder).toString(QUrl::FullyEncoded);
    // Both values are given in one arg() call on purpose. With two calls in a row, a "%20" in the
    // address would be taken for a place marker by the second.
    return QStringLiteral("<a href=\"%1\">%2</a>")
        .arg(href.toHtmlEscaped(), ref.section(QLatin1Char('/'), -1).toHtmlEscaped());
}

// ----------------------------------------------------------------- queues

void DirectEdit::queue_upload(const QString& ref)
{
    std::lock_guard<std::mutex> guard(m_queue_mutex);
    // The events of one save, queued once: a failing upload is one attempt.
    if (std::find(m_upload_queue.begin(), m_upload_queue.end(), ref) != m_upload_queue.end())
        return;
    m_upload_queue.push_back(ref);
}

// Duplicates are kept here, unlike in queue_upload(): "lock", "unlock", "lock" is a meaningful
// sequence, and leaving one out would change the final state.
void DirectEdit::queue_lock(const QString& ref, const QString& action)
{
    std::lock_guard<std::mutex> guard(m_queue_mutex);
    m_lock_queue.emplace_back(ref, action);
}

// Returns a copy made under the mutex, so the caller can go through it while the loop works on the
// queue.
std::vector<std::pair<QString, QString>> DirectEdit::queued_locks() const
{
    std::lock_guard<std::mutex> guard(m_queue_mutex);
    return { m_lock_queue.begin(), m_lock_queue.end() };
}

// Part of what the auto-locker calls. It only queues, so the caller does not wait for the server.
// A path outside the Direct Edit folder is ignored.
void DirectEdit::autolock_lock(const QString& path)
{
    const QString ref = ref_of(path);
    if (ref.isEmpty())
        return;
    ensure_file_metrics(ref);
    queue_lock(ref, QStringLiteral("lock"));
}

void DirectEdit::autolock_unlock(const QString& path)
{
    const QString ref = ref_of(path);
    if (ref.isEmpty())
        return;
    ensure_file_metrics(ref);
    queue_lock(ref, QStringLiteral("unlock"));
}

// No counters are created for these, since nothing was done with the file in this run. The
// separate action name is what keeps their unlocking silent.
void DirectEdit::autolock_orphans(const QStringList& paths)
{
    for (const QString& path : paths) {
        const QString ref = ref_of(path);
        if (!ref.isEmpty())
            queue_lock(ref, QStringLiteral("unlock_orphan"));
    }
}

// try_emplace leaves an existing entry as it is, so repeated calls do not reset the counters.
void DirectEdit::ensure_file_metrics(const QString& ref)
{
    std::lock_guard<std::mutex> guard(m_metrics_mutex);
    m_file_metrics.try_emplace(ref);
}

void DirectEdit::count(const QString& ref, const QString& key)
{
    std::lock_guard<std::mutex> guard(m_metrics_mutex);
    Metrics& metrics = m_file_metrics[ref];
    metrics.insert(key, metrics.value(key, 0).toInt() + 1);
}

// Takes the entry out of the map, so the same counters are not sent twice. A ref without an entry
// gives an empty result, not an error.
Metrics DirectEdit::take_file_metrics(const QString& ref)
{
    std::lock_guard<std::mutex> guard(m_metrics_mutex);
    const auto found = m_file_metrics.find(ref);
    if (found == m_file_metrics.end())
        return {};
    Metrics metrics = found->second;
    m_file_metrics.erase(found);
    return metrics;
}

Metrics DirectEdit::file_metrics(const QString& ref) const
{
    std::lock_guard<std::mutex> guard(m_metrics_mutex);
    const auto found = m_file_metrics.find(ref);
    return found == m_file_metrics.end() ? Metrics() : found->second;
}

QStringList DirectEdit::queued_uploads() const
{
    std::lock_guard<std::mutex> guard(m_queue_mutex);
    return QStringList(m_upload_queue.begin(), m_upload_queue.end());
}

// Records the server's digest as if the copy had been made from it. With the server at C and the
// copy at B, upload_ref() then finds C on both sides, sees no conflict and sends B. If the server
// has moved on to D meanwhile, the conflict is reported again.
void DirectEdit::force_update(const QString& ref, const QString& digest)
{
    const QString parent = ref.section(QLatin1Char('/'), 0, -2);
    log->debug("Forcing the upload of {} over the server's {}", u8(repr(ref)), u8(digest));
    m_local->set_remote_id(parent, digest.toUtf8(), ATTR_DIGEST);
    queue_upload(ref);
}

// ----------------------------------------------------------------- accounts and folders

std::shared_ptr<Engine> DirectEdit::get_engine(
    const QString& server_url, const QString& user, bool report)
{
    // Finds the account for a server and a user. An exact user name wins over one that differs in
    // letter case, and an empty user name accepts the first account of the server. The result is
    // null when there is no such account or when it needs a new login.
    std::shared_ptr<Engine> found;
    if (!server_url.isEmpty()) {
        const QString url = simplify_url(server_url);
        // Both addresses must go through simplify_url() to be comparable. The final slashes of the
        // bound one are cut first.
        const auto bound_url = [](const Engine& engine) {
            QString bound = engine.get_binder().server_url;
            while (bound.endsWith(QLatin1Char('/')))
                bound.chop(1);
            return simplify_url(bound);
        };
        const std::vector<std::shared_ptr<Engine>> engines = m_manager.engine_list();
        for (const auto& engine : engines) {
            if (bound_url(*engine) == url
                && (user.isEmpty() || user == engine->get_binder().username)) {
                found = engine;
                break;
            }
        }
        // A user name typed in another letter case on the server's page.
        if (!found && !user.isEmpty()) {
            // A second pass, and not a looser first one: with accounts "Ann" and "ann" on one
            // server, the exact name must win whatever their order in the list.
            for (const auto& engine : engines) {
                if (bound_url(*engine) == url
                    && user.toLower() == engine->get_binder().username.toLower()) {
                    found = engine;
                    break;
                }
            }
        }
    }
    if (!found) {
        log->warn("No engine found for user {} on server {}", u8(repr(user)), u8(repr(server_url)));
        if (!report)
            return nullptr;
        Q_EMIT directEditError(QStringLiteral("DIRECT_EDIT_CANT_FIND_ENGINE"),
            { user.isEmpty() ? QStringLiteral("Unknown") : user, server_url,
                QString::fromLatin1(APP_NAME) });
        return nullptr;
    }
    // An account that needs a new login is no use for requests. Returning null lets the callers
    // treat it like a missing one, while the signal asks for the login.
    if (found->has_invalid_credentials()) {
        log->warn(
            "The account of {} on {} needs a new login", u8(repr(user)), u8(repr(server_url)));
        if (report)
            Q_EMIT found->invalidAuthentication();
        return nullptr;
    }
    return found;
}

// Rebuilds what is known of an edit from the attributes of its folder, which is why uploads and
// unlocks work after a restart. Server, account and uid are required and their absence gives
// NotFound; digest, algorithm and xpath may be empty and are left to the caller.
DirectEditDetails DirectEdit::extract_edit_info(const QString& ref)
{
    const QString folder = ref.section(QLatin1Char('/'), 0, -2);
    const QString server_url = m_local->get_remote_id(folder, ATTR_SERVER);
    if (server_url.isEmpty())
        throw NotFound(QStringLiteral("%1 has no Direct Edit server").arg(repr(ref)));
    const QString user = m_local->get_remote_id(folder, ATTR_USER);
    const std::shared_ptr<Engine> engine = get_engine(server_url, user);
    if (!engine)
        throw NotFound(QStringLiteral("No account for %1").arg(repr(ref)));
    const QString uid = m_local->get_remote_id(folder, ATTR_UID);
    if (uid.isEmpty())
        throw NotFound(QStringLiteral("%1 names no document").arg(repr(ref)));
    // The details hold a plain pointer to the engine, so the manager must keep that engine alive
    // while they are in use.
    const DirectEditDetails details(uid, engine.get(),
        m_local->get_remote_id(folder, ATTR_DIGEST_ALGORITHM),
        m_local->get_remote_id(folder, ATTR_DIGEST), m_local->get_remote_id(folder, ATTR_XPATH),
        m_local->get_remote_id(folder, ATTR_LOCK) == QLatin1String("1"));
    log->debug("Edit details of {}: uid={}, digest={} ({}), xpath={}, editing={}", u8(repr(ref)),
        u8(details.uid()), u8(details.digest()), u8(details.digest_func()), u8(details.xpath()),
        details.editing());
    return details;
}

// Two forms are accepted: a uid followed by "_" and anything, for the folder of a copy, and
// exactly a uid with ".dl", for its download folder. cleanup() removes nothing that fails this
// test, so it must follow any change in the names prepare_edit() builds.
bool DirectEdit::is_valid_folder_name(const QString& name)
{
    static const QRegularExpression valid(
        QStringLiteral("\\A") + QLatin1String(DOC_UID_REG) + QStringLiteral("_"));
    static const QRegularExpression download(
        QStringLiteral("\\A") + QLatin1String(DOC_UID_REG) + QStringLiteral("\\.dl\\z"));
    if (name.isEmpty())
        return false;
    // The suffix decides which form applies, so "UID_x.dl" is held to the second one and refused.
    if (name.endsWith(QLatin1String(".dl")))
        return download.match(name).hasMatch();
    return valid.match(name).hasMatch();
}

// ----------------------------------------------------------------- opening

void DirectEdit::edit(const QString& server_url, const QString& doc_id, const QString& user,
    const QString& download_url)
{
    if (!feature().direct_edit()) {
        Q_EMIT directEditError(QStringLiteral("DIRECT_EDIT_NOT_ENABLED"), {});
        return;
    }
    log->info("Direct Edit of {} on {} as {} (download URL {})", u8(repr(doc_id)),
        u8(repr(server_url)), u8(repr(user)), u8(repr(download_url)));

    // Declared outside the try because prepare_edit() may take the server lock and fail
    // afterwards. What is still in here at the end has not been handed over, and release() gives
    // it back.
    std::optional<OpeningLock> lock;
    std::optional<QString> path;
    try {
        path = prepare_edit(server_url, doc_id, user, download_url, lock);
        // An empty path means that prepare_edit() stopped and has reported or logged why. There is
        // then nothing to open, and the lock goes back below.
        if (path) {
            m_manager.open_local_file(*path);
            // Done after the application was started, so a failure to open leaves the lock here to
            // be released.
            hand_over(lock, *path);
        }
    } catch (const ThreadInterrupt&) {
        // Stopping: the server is not asked anything more; the loop ends next.
        log->info("Direct Edit of {} stopped", u8(repr(doc_id)));
        return;
    } catch (const NoAssociatedSoftware& error) {
        Q_EMIT directEditError(QStringLiteral("DIRECT_EDIT_NO_ASSOCIATED_SOFTWARE"),
            { file_name_of(error.file_path()), error.mimetype() });
    } catch (const OSError& error) {
        if (error.errnum() == EACCES && !error.filename().isEmpty()) {
            // A copy that an application holds cannot be replaced: opened as it is.
            log->warn("Opening {} as it is: {}", u8(repr(error.filename())), error.what());
            try {
                m_manager.open_local_file(error.filename());
                hand_over(lock, error.filename());
            } catch (const std::exception& again) {
                log->error("Cannot open {}: {}", u8(repr(error.filename())), again.what());
            }
        } else {
            log->error("Direct Edit of {} failed: {}", u8(repr(doc_id)), error.what());
            Q_EMIT directEditError(QStringLiteral("DIRECT_EDIT_OS_ERROR"),
                { file_name_of(error.filename()), QString::fromUtf8(error.what()) });
        }
    } catch (const std::exception& error) {
        log->error("Unhandled Direct Edit error for {}: {}", u8(repr(doc_id)), error.what());
        Q_EMIT directEditError(QStringLiteral("DIRECT_EDIT_FAILED"), { short_name(doc_id) },
            QString::fromUtf8(error.what()));
    }
    // Reached after success as well as after the handled errors. After a hand-over the lock is
    // empty and this does nothing.
    release(lock);
}

void DirectEdit::hand_over(std::optional<OpeningLock>& lock, const QString& path)
{
    if (!lock)
        return;
    // Emptied before the auto-locker takes over, so that release() does not unlock a document that
    // is being edited.
    lock.reset();
    // The copy is the user's now: its lock is the auto-locker's to release,
    // also when no event of the copy asks it to watch (a copy kept as it
    // was), and also after a stop before its next pass.
    m_manager.autolock_service().adopt_lock(path, this);
}

// Undoes the lock of an opening that ended without a copy in the user's hands. A failing unlock is
// logged and goes no further, since the opening is already over.
void DirectEdit::release(std::optional<OpeningLock>& lock)
{
    if (!lock)
        return;
    const OpeningLock taken = *lock;
    lock.reset();
    // Left in place, this mark would make the next lock() of the document skip its request
    // although the server no longer holds the lock.
    if (m_already_locked == taken.uid)
        m_already_locked.clear();
    // The folder was already marked as locked when this opening began, so an earlier edit of the
    // same document is still open and the lock is the one it relies on.
    if (taken.held_before)
        return;
    try {
        if (Remote* remote = taken.engine->remote())
            remote->unlock(taken.uid);
        log->info("Unlocked {}: its opening did not end with a copy to edit", u8(taken.uid));
    } catch (const std::exception& error) {
        log->warn("Cannot unlock {} after its opening stopped: {}", u8(taken.uid), error.what());
    }
}

// Returns the path of the copy to open, or nothing when the opening cannot go on. The order
// counts: account, document and lock first, then the folder, then the test for unsent edits, and
// the download last, so that nothing local is replaced before those checks have passed.
std::optional<QString> DirectEdit::prepare_edit(const QString& server_url, const QString& doc_id,
    const QString& user, const QString& download_url, std::optional<OpeningLock>& lock)
{
    const qint64 start = current_milli_time();

    // A web page may put anything there: only a whole document uid reaches the server.
    if (!uid_form().match(doc_id).hasMatch()) {
        log->warn("Refusing to edit {}: not a document uid", u8(repr(doc_id)));
        Q_EMIT directEditError(
            QStringLiteral("DIRECT_EDIT_INVALID_DOCUMENT"), { short_name(doc_id) });
        return std::nullopt;
    }

    const std::shared_ptr<Engine> engine = get_engine(server_url, user);
    if (!engine)
        return std::nullopt;
    // An account whose credentials were never accepted has no server client.
    if (!engine->remote()) {
        log->warn(
            "The account of {} on {} needs a new login", u8(repr(user)), u8(repr(server_url)));
        Q_EMIT engine->invalidAuthentication();
        return std::nullopt;
    }
    // The lock may be set even when no document comes back, for example if it turns out to be a
    // version. edit() takes care of it in that case.
    const std::optional<QuarmoDocumentInfo> info = get_info(engine, doc_id, lock);
    if (!info)
        return std::nullopt;
    Remote& remote = *engine->remote();
    const QString hostname = engine->hostname();

    std::optional<DirectEditDownload> download_spec;
    // An unusable address does not end the opening. The file is then fetched through its document,
    // with the xpath chosen by the document's type.
    if (!download_url.isEmpty()) {
        download_spec = parse_direct_edit_download(download_url, info->uid);
        if (!download_spec)
            log->warn("Ignoring the download URL {}: not an address of document {}",
                u8(repr(download_url)), u8(info->uid));
    }

    // The address decides when it names an xpath. Otherwise a "Note" gives "note:note" and any
    // other type "file:content".
    QString xpath = download_spec ? download_spec->xpath : QString();
    if (xpath.isEmpty() && info->doc_type == QLatin1String("Note"))
        xpath = QStringLiteral("note:note");
    else if (xpath.isEmpty() || xpath == QLatin1String("blobholder:0"))
        xpath = QStringLiteral("file:content");

    std::optional<Blob> blob;
    try {
        blob = info->get_blob(xpath);
    } catch (const TypeError& error) {
        log->warn("No file at {} of {}: {}", u8(xpath), u8(info->uid), error.what());
    }
    if (!blob) {
        log->warn(
            "No blob associated with xpath {} for file {}", u8(repr(xpath)), u8(repr(info->path)));
        return std::nullopt;
    }

    // Sent before the download, so the user has a sign that something is happening while a large
    // file arrives.
    Q_EMIT directEditStarting(hostname, blob->name);

    QString name;
    try {
        name = direct_edit_local_name(blob->name);
    } catch (const ValueError&) {
        log->warn(
            "The file name {} of {} cannot name a local file", u8(repr(blob->name)), u8(info->uid));
        Q_EMIT directEditError(QStringLiteral("DIRECT_EDIT_BAD_RESPONSE"), { info->uid, hostname });
        return std::nullopt;
    }
    if (name != blob->name)
        log->info("Using the local name {} for {}", u8(repr(name)), u8(repr(blob->name)));

    // One folder for each pair of document and xpath, so two files of the same document cannot
    // overwrite each other. The result must be a valid file name: the colon of "file:content", for
    // instance, is not allowed on Windows.
    const QString dir_name = safe_filename(info->uid + QLatin1Char('_') + xpath);
    const QString dir = QDir(m_folder).filePath(dir_name);
    // Checked before anything is created or written, since a link in this place would lead the
    // copy out of the Direct Edit folder.
    m_local->check_no_link(dir);
    if (!QFileInfo(m_folder).isDir())
        QDir().mkdir(m_folder);
    if (!QFileInfo(dir).isDir() && !QDir().mkdir(dir))
        throw OSError(
            errno ? errno : EIO, QStringLiteral("Cannot create the folder %1").arg(repr(dir)), dir);

    // Read before the lock mark can change. "1" means that an earlier edit of this document holds
    // the lock, which release() then leaves alone.
    if (lock)
        lock->held_before = m_local->get_remote_id(dir_name, ATTR_LOCK) == QLatin1String("1");
    if (m_already_locked == info->uid)
        send_notification(dir_name + QLatin1Char('/') + blob->name, blob->name);

    const QString target = QDir(dir).filePath(name);
    const QString ref = dir_name + QLatin1Char('/') + name;
    // Tested before the download, because the rename at the end would replace the user's edits
    // with the server's content.
    if (has_unsent_changes(dir_name, name)) {
        // Edits that never reached the server: the copy stays as it is, and its
        // upload, which checks for a newer server version, is tried again.
        log->warn("{} holds changes not sent to the server: opening it as it is, its upload "
                  "is queued",
            u8(repr(target)));
        m_unsure_uploads.insert(ref);
        queue_upload(ref);
        Q_EMIT openDocument(name, static_cast<int>(current_milli_time() - start));
        return target;
    }

    // The content arrives in a separate folder and is renamed into place when complete, so an
    // interrupted download never stands under the name the user opens. That folder has no name
    // attribute, and its events are therefore ignored.
    const QString download_dir = QDir(m_folder).filePath(info->uid + QStringLiteral(".dl"));
    m_local->check_no_link(download_dir);
    if (!QDir().mkpath(download_dir))
        throw OSError(errno ? errno : EIO,
            QStringLiteral("Cannot create the folder %1").arg(repr(download_dir)), download_dir);
    const QString file_out = QDir(download_dir).filePath(name);

    // Built on the account's own address: the request's may name another host.
    const std::optional<QString> url
        = download_spec ? std::optional<QString>(remote.url() + download_spec->path) : std::nullopt;
    std::optional<QString> obtained;
    try {
        obtained = download(*engine, *info, *blob, xpath, url, target, file_out);
    } catch (const ThreadInterrupt&) {
        throw;
    } catch (const NotFound& error) {
        Q_EMIT directEditError(QStringLiteral("DIRECT_EDIT_DOC_NOT_FOUND"), { info->name },
            QString::fromUtf8(error.what()));
        return std::nullopt;
    } catch (const quarmo::HTTPError& error) {
        if (error.status() == 404) {
            Q_EMIT directEditError(
                QStringLiteral("DIRECT_EDIT_DOC_NOT_FOUND"), { info->name }, error.message());
        } else {
            log->warn(
                "The server {} could not give {}: {}", u8(hostname), u8(info->uid), error.what());
            Q_EMIT directEditError(QStringLiteral("DIRECT_EDIT_SERVER_ERROR"),
                { info->name, hostname }, error.message());
        }
        return std::nullopt;
    } catch (const quarmo::ConnectionError& error) {
        // The failure ends here with an empty result, and edit() then tries to give the lock back.
        log->warn("Unable to perform DirectEdit on {}: {}", u8(info->uid), error.what());
        return std::nullopt;
    }
    if (!obtained) {
        log->warn("Unable to get the content of {}", u8(info->uid));
        return std::nullopt;
    }

    // The copy first, then what describes it: a copy that cannot be replaced
    // keeps the attributes that describe it.
    safe_rename(*obtained, target);
    // These attributes are what extract_edit_info() reads later. The server address and the user
    // are stored as they were asked for, so the same search in get_engine() finds the account
    // again.
    m_local->set_remote_id(dir_name, info->uid, ATTR_UID);
    m_local->set_remote_id(dir_name, server_url, ATTR_SERVER);
    if (!user.isEmpty())
        m_local->set_remote_id(dir_name, user, ATTR_USER);
    m_local->set_remote_id(dir_name, xpath, ATTR_XPATH);
    // The server's digest of the downloaded content. It is the base against which upload_ref() and
    // keeps_folder() recognise an edit.
    m_local->set_remote_id(dir_name, blob->digest, ATTR_DIGEST);
    m_local->set_remote_id(dir_name, blob->digest_algorithm.toUtf8(), ATTR_DIGEST_ALGORITHM);
    // Written after the others because events and scans look for this one first: at a first
    // opening the folder is ignored until its record is complete.
    m_local->set_remote_id(dir_name, name, ATTR_NAME);
    // A mark left from an earlier edit says nothing of this one.
    if (!lock)
        m_local->remove_remote_id(dir_name, ATTR_LOCK);

    Q_EMIT openDocument(name, static_cast<int>(current_milli_time() - start));
    return target;
}

// Locks the document when auto-locking is on, or just reads it, and checks that it may be edited.
// An empty result means that the reason has been signalled or the account marked. The lock is
// passed out separately, since it can be held even if the checks then fail.
std::optional<QuarmoDocumentInfo> DirectEdit::get_info(
    const std::shared_ptr<Engine>& engine, const QString& uid, std::optional<OpeningLock>& lock)
{
    Remote& remote = *engine->remote();
    const QString hostname = engine->hostname();
    const bool autolock = use_autolock();
    QJsonObject answer;
    try {
        // Without locking, the lock owner and the permissions are asked for explicitly, because
        // the checks further down need them. The lock request already answers with the document.
        if (!autolock) {
            log->warn("Server-side document locking is disabled");
            quarmo::Headers headers;
            headers.set(QStringLiteral("fetch-document"), QStringLiteral("lock"));
            answer = remote.fetch(uid, headers, { QStringLiteral("permissions") });
        } else {
            try {
                answer = remote.lock(uid);
            } catch (const quarmo::JSONDecodeError&) {
                // Answered with success: the lock is held, whatever came with it.
                lock = OpeningLock { engine, uid };
                throw;
            }
            lock = OpeningLock { engine, uid };
            // Tells the first lock() from the queue that the server was already asked. It is not
            // set for an unreadable answer, since that opening ends and its lock is released.
            m_already_locked = uid;
        }
    } catch (const quarmo::Forbidden& error) {
        log->warn("Access to {} on {} is forbidden for {}: {}", u8(uid), u8(hostname),
            u8(remote.user_id()), error.what());
        Q_EMIT directEditForbidden(uid, hostname, remote.user_id());
        return std::nullopt;
    } catch (const quarmo::Unauthorized&) {
        // From now on get_engine() refuses this account until the user has logged in again.
        engine->set_invalid_credentials();
        return std::nullopt;
    } catch (const NotFound&) {
        Q_EMIT directEditError(QStringLiteral("DIRECT_EDIT_NOT_FOUND"), { uid, hostname });
        return std::nullopt;
    } catch (const quarmo::JSONDecodeError&) {
        Q_EMIT directEditError(QStringLiteral("DIRECT_EDIT_BAD_RESPONSE"), { uid, hostname });
        return std::nullopt;
    } catch (const quarmo::HTTPError& error) {
        // Another user's lock gets a message of its own that names the owner. A 409 without an
        // owner in its text is treated as a plain server error.
        if (autolock && error.status() == 409 && lock_owner_in(error.message())) {
            report_foreign_lock(*engine, uid);
            return std::nullopt;
        }
        log->warn("The server {} could not give {}: {}", u8(hostname), u8(uid), error.what());
        Q_EMIT directEditError(
            QStringLiteral("DIRECT_EDIT_SERVER_ERROR"), { uid, hostname }, error.message());
        return std::nullopt;
    } catch (const quarmo::ConnectionError& error) {
        log->warn("Cannot reach {} for {}: {}", u8(hostname), u8(uid), error.what());
        Q_EMIT directEditError(QStringLiteral("DIRECT_EDIT_CONNECTION_ERROR"), { hostname });
        return std::nullopt;
    }

    // from_dict() gets the root and the repository with the document, and both come from the
    // account's own client. A root that is not known is passed as an explicit null.
    answer.insert(QStringLiteral("root"),
        remote.base_folder_ref() ? QJsonValue(*remote.base_folder_ref())
                                 : QJsonValue(QJsonValue::Null));
    answer.insert(QStringLiteral("repository"), remote.client().repository());
    QuarmoDocumentInfo info;
    try {
        info = QuarmoDocumentInfo::from_dict(answer);
    } catch (const std::exception& error) {
        log->warn("Bad answer for {} from {}: {}", u8(uid), u8(hostname), error.what());
        Q_EMIT directEditError(QStringLiteral("DIRECT_EDIT_BAD_RESPONSE"), { uid, hostname });
        return std::nullopt;
    }
    // The answer must be about the document asked for.
    if (info.uid.compare(uid, Qt::CaseInsensitive) != 0) {
        log->warn("Asked for {}, {} answered about {}", u8(uid), u8(hostname), u8(info.uid));
        Q_EMIT directEditError(QStringLiteral("DIRECT_EDIT_BAD_RESPONSE"), { uid, hostname });
        return std::nullopt;
    }
    if (info.is_version) {
        Q_EMIT directEditError(QStringLiteral("DIRECT_EDIT_VERSION"),
            { info.version.value_or(QString()), info.name, info.uid });
        return std::nullopt;
    }
    if (info.is_proxy) {
        Q_EMIT directEditError(QStringLiteral("DIRECT_EDIT_PROXY"), { info.name });
        return std::nullopt;
    }
    // A lock held by this same account is no obstacle, and just after the lock request above it is
    // the normal case.
    if (info.lock_owner && !info.lock_owner->isEmpty() && *info.lock_owner != remote.user_id()) {
        const QString owner = engine->get_user_full_name(*info.lock_owner);
        log->info("Document {} is locked by {}", u8(info.uid), u8(owner));
        Q_EMIT directEditLocked(info.name, owner, info.lock_created.value_or(QDateTime()));
        return std::nullopt;
    }
    // The permissions are optional, and when they are absent nothing is concluded from them. When
    // present, they must include "Write".
    if (info.permissions && !info.permissions->contains(QStringLiteral("Write"))) {
        Q_EMIT directEditReadonly(info.name);
        return std::nullopt;
    }
    return info;
}

// The refusal gives little more than a login name, so the document is read again for its title,
// the owner's full name and the date of the lock. If that fails too, a general server error is
// shown.
void DirectEdit::report_foreign_lock(Engine& engine, const QString& uid)
{
    Remote& remote = *engine.remote();
    try {
        quarmo::Headers headers;
        headers.set(QStringLiteral("fetch-document"), QStringLiteral("lock"));
        QJsonObject answer = remote.fetch(uid, headers);
        answer.insert(QStringLiteral("root"), QJsonValue(QJsonValue::Null));
        const QuarmoDocumentInfo info = QuarmoDocumentInfo::from_dict(answer);
        const QString owner = engine.get_user_full_name(info.lock_owner.value_or(QString()));
        Q_EMIT directEditLocked(info.name, owner, info.lock_created.value_or(QDateTime()));
    } catch (const std::exception& error) {
        log->warn("Cannot read who locked {}: {}", u8(uid), error.what());
        Q_EMIT directEditError(QStringLiteral("DIRECT_EDIT_SERVER_ERROR"),
            { uid, engine.hostname() }, QString::fromUtf8(error.what()));
    }
}

// Compares the copy with the recorded digest before an opening replaces it. A missing copy, a
// different recorded name or an absent digest gives false, since the record then describes no edit
// of this file.
bool DirectEdit::has_unsent_changes(const QString& folder_ref, const QString& name) const
{
    const QString copy = QDir(m_local->abspath(folder_ref)).filePath(name);
    if (entry_kind(copy) != EntryKind::File)
        return false;
    if (m_local->get_remote_id(folder_ref, ATTR_NAME) != name)
        return false;
    const QString recorded = m_local->get_remote_id(folder_ref, ATTR_DIGEST);
    if (recorded.isEmpty())
        return false;
    QString algorithm = m_local->get_remote_id(folder_ref, ATTR_DIGEST_ALGORITHM);
    if (algorithm.isEmpty())
        algorithm = QStringLiteral("md5");
    try {
        // An unreadable copy gives a marker instead of a digest, which differs from the recorded
        // one. It counts as changed and is kept.
        return compute_digest(copy, algorithm).compare(recorded, Qt::CaseInsensitive) != 0;
    } catch (const UnknownDigest&) {
        // Nothing to compare with: a copy that cannot be checked is kept.
        return true;
    }
}

// Puts the content in file_out and returns that path, or nothing when each try gave a corrupted
// file. Other errors pass to prepare_edit(), which turns them into messages. file_path is the
// final place and serves here as the key of the transfer row.
std::optional<QString> DirectEdit::download(Engine& engine, const QuarmoDocumentInfo& info,
    const Blob& blob, const QString& xpath, const std::optional<QString>& url,
    const QString& file_path, const QString& file_out)
{
    // Removes what an earlier attempt left. The second test is for a link without a target, for
    // which exists() is false although the name is taken.
    if (QFileInfo::exists(file_out) || entry_kind(file_out) != EntryKind::Missing)
        QFile::remove(file_out);

    // A synchronised file with the same digest saves the transfer. Without a digest there is
    // nothing to look it up by.
    if (!blob.digest.isEmpty() && copy_synchronised_duplicate(engine, blob, file_out))
        return file_out;

    Remote& remote = *engine.remote();
    DownloadOptions named;
    named.engine_uid = engine.uid();
    named.is_direct_edit = true;
    named.callback = download_callback(remote);
    Remote::BlobOptions options;
    options.file_out = file_out;
    options.params.insert(QStringLiteral("xpath"), xpath);
    options.callback = download_callback(remote);
    // Fetched by its document, the file is checked as a download is: a
    // corrupted copy must never go back as the user's edit.
    options.digest = blob.digest;
    const auto fetch = [&] {
        if (url)
            remote.download(*url, file_path, file_out, blob.digest, named);
        else
            remote.get_blob(info, options);
    };
    // Just the download by address is cleaned up after, under the final path given to it. A
    // failure here is logged, so that it hides neither the result nor the exception being passed
    // on.
    const auto forget_row = [&] {
        if (!url)
            return;
        try {
            engine.dao().remove_transfer(DOWNLOAD, std::nullopt, file_path);
        } catch (const std::exception& error) {
            log->warn(
                "Cannot remove the download row of {}: {}", u8(repr(file_path)), error.what());
        }
    };

    // At least one try is made even if the option is zero or negative.
    const int tries = std::max(1, m_error_threshold);
    bool done = false;
    try {
        for (int attempt = 1; attempt <= tries && !done; ++attempt) {
            try {
                fetch();
                done = true;
            } catch (const quarmo::CorruptedFile& error) {
                log->warn("Corrupted download of {} (try {} of {}): {}", u8(repr(file_path)),
                    attempt, tries, error.what());
                Q_EMIT directEditError(QStringLiteral("DIRECT_EDIT_CORRUPTED_DOWNLOAD_RETRY"), {});
                // The damaged file is removed so that the next try starts from nothing and does
                // not add to it.
                QFile::remove(file_out);
                clock().sleep(CORRUPTED_WAIT * attempt);
            }
        }
    } catch (...) {
        // The row goes whatever ended the attempts, a stop of the worker included, so no
        // unfinished transfer remains recorded for this copy.
        forget_row();
        throw;
    }
    forget_row();
    if (!done) {
        Q_EMIT directEditError(QStringLiteral("DIRECT_EDIT_CORRUPTED_DOWNLOAD_FAILURE"), {});
        return std::nullopt;
    }
    return file_out;
}

// True means that file_out holds content whose digest equals the server's. In each other case
// file_out has been removed or was never written, and the caller can download into it.
bool DirectEdit::copy_synchronised_duplicate(
    Engine& engine, const Blob& blob, const QString& file_out)
{
    const std::optional<DocPair> pair = engine.dao().get_valid_duplicate_file(blob.digest);
    if (!pair)
        return false;
    // Never through a link, and only a file that is still there.
    const std::optional<FileInfo> source = engine.local().try_get_info(pair->local_path);
    if (!source || source->folderish) {
        log->info("The synchronised copy {} is gone", u8(repr(pair->local_path)));
        return false;
    }
    // QFile::copy() does not overwrite, which is why download() clears the name beforehand. A
    // partial copy is removed on failure.
    if (!QFile::copy(source->filepath, file_out)) {
        log->warn("Cannot copy {} to {}", u8(repr(source->filepath)), u8(repr(file_out)));
        QFile::remove(file_out);
        return false;
    }
    // The database may be behind the disk: only the digest says the content is the server's.
    QString algorithm
        = blob.digest_algorithm.isEmpty() ? QStringLiteral("md5") : blob.digest_algorithm;
    QString digest;
    try {
        digest = compute_digest(file_out, algorithm);
    } catch (const UnknownDigest&) {
        // An empty digest cannot equal the server's, which download() has found not to be empty.
        // An algorithm that is not supported here therefore leads to a normal download.
        digest.clear();
    }
    if (digest.compare(blob.digest, Qt::CaseInsensitive) != 0) {
        log->info("The synchronised copy {} changed since it was synchronised: downloading",
            u8(repr(source->filepath)));
        QFile::remove(file_out);
        return false;
    }
    // A file the user may only read there is one to edit here.
    unset_path_readonly(file_out);
    log->info("Copied the synchronised {} instead of downloading it", u8(repr(source->filepath)));
    return true;
}

// Adds the stop check to the remote's own callbacks, so that a stopping worker ends the transfer
// at the next chunk. The callback keeps a pointer to this object, which must outlive the download.
quarmo::ChunkCallbacks DirectEdit::download_callback(const Remote& remote) const
{
    quarmo::ChunkCallbacks callbacks = remote.download_callback();
    quarmo::ChunkCallback check = [this](const quarmo::ChunkInfo&) { stop_client(); };
    // In a list of three the middle callback is replaced, and a list of any other length gets the
    // check at its end.
    if (callbacks.size() == 3)
        callbacks[1] = check;
    else
        callbacks.push_back(check);
    return callbacks;
}

// Announces a lock. A failed refresh is logged and does not hold back the signal. At a first
// opening the folder has no uid yet, so the refresh finds nothing to do and the signal alone is
// sent.
void DirectEdit::send_notification(const QString& ref, const QString& filename)
{
    const QString name = filename.isEmpty() ? ref.section(QLatin1Char('/'), -1) : filename;
    try {
        const QString folder_ref = ref.section(QLatin1Char('/'), 0, -2);
        refresh_sync_status(m_local->get_remote_id(folder_ref, ATTR_UID));
    } catch (const std::exception& error) {
        log->debug("No status refresh for {}: {}", u8(repr(ref)), error.what());
    }
    Q_EMIT m_manager.autolock_service().documentLocked(name);
}

} // namespace qferrow
