/*
 * Keeps a process-wide table of the threads' current actions and passes file progress on to the
 * application. A start() builds the object, registers it under the calling thread's id and, for
 * file actions, then connects the reporter, because a signal can carry the object only once a
 * shared pointer owns it. finish_action() looks up the calling thread's id, so it has to run on
 * the thread that started the action. One mutex guards the table; the values that change inside an
 * action are atomic or have their own mutex.
 */
#include "qferrow/engine/activity.h"

#include <QFileInfo>
#include <QUuid>

#include "qferrow/repr.h"
#include "qferrow/utils.h"

namespace qferrow {

namespace {

// Each thread writes only its own entry; readers get copies, so no reader
// ever sees an entry half-written.
struct Registry
{
    std::mutex mutex;
    QHash<qint64, ActionPtr> actions;
};

Registry& registry()
{
    static Registry instance;
    return instance;
}

void register_meta_types()
{
    static std::once_flag once;
    std::call_once(once, [] { qRegisterMetaType<qferrow::ActionPtr>("qferrow::ActionPtr"); });
}

} // namespace

// ----------------------------------------------------------------- Action

Action::Action(const QString& type, double progress, qint64 size)
    : m_type(type)
    , m_uid(QUuid::createUuid().toString(QUuid::WithoutBraces))
    , m_size(size)
    , m_progress(progress)
{
    // Registered here, before announce() can connect anything, because queued signals store their
    // ActionPtr argument by its meta type.
    register_meta_types();
}

Action::~Action() = default;

ActionPtr Action::start(const QString& type, double progress)
{
    return make<Action>(type, progress);
}

ActionPtr Action::unregistered(const QString& type)
{
    // Bypasses make(), which would put the action in the registry in place of the thread's current
    // one.
    return ActionPtr(new Action(type, 0.0));
}

void Action::register_for_current_thread(const ActionPtr& action)
{
    const qint64 id = current_thread_id();
    ActionPtr replaced;
    {
        std::lock_guard<std::mutex> guard(registry().mutex);
        // Copied before insert() overwrites the entry, so the old action cannot lose its last
        // owner while the mutex is held.
        replaced = registry().actions.value(id);
        registry().actions.insert(id, action);
    }
    // `replaced` may be the last owner: let it go outside the lock.
}

QHash<qint64, ActionPtr> Action::get_actions()
{
    std::lock_guard<std::mutex> guard(registry().mutex);
    // The copy is made before the guard unlocks. Its pointers still lead to the live actions, so
    // their progress keeps moving.
    return registry().actions;
}

ActionPtr Action::get_current_action(std::optional<qint64> thread_id)
{
    // No id and 0 both fail the test, so the optional is read only when it holds a value. A thread
    // without an entry gives null.
    const qint64 id = thread_id.value_or(0) ? *thread_id : current_thread_id();
    std::lock_guard<std::mutex> guard(registry().mutex);
    return registry().actions.value(id);
}

void Action::finish_action()
{
    ActionPtr action;
    {
        std::lock_guard<std::mutex> guard(registry().mutex);
        action = registry().actions.take(current_thread_id());
    }
    // Run after the unlock: finish() may emit done, and a directly connected slot that reads the
    // registry would deadlock on the mutex.
    if (action)
        action->finish();
}

void Action::finish()
{
    m_finished.store(true);
}

QVariantMap Action::export_data() const
{
    // get_percent() is virtual: a plain action exports its raw progress here, a file action its
    // computed percentage.
    return { { QStringLiteral("uid"), m_uid }, { QStringLiteral("action_type"), m_type },
        { QStringLiteral("progress"), get_percent() } };
}

QString Action::to_string() const
{
    // Read once, so that the test and the text agree even if another thread stores a new progress
    // in between.
    const double value = progress();
    if (value == 0.0)
        return m_type;
    return QStringLiteral("%1(%2%)").arg(m_type, repr(value));
}

// ----------------------------------------------------------------- IdleAction

IdleAction::IdleAction()
    : Action(QStringLiteral("Idle"), 0.0)
{ }

ActionPtr IdleAction::start()
{
    return make<IdleAction>();
}

// ----------------------------------------------------------------- FileAction

FileAction::FileAction(const QString& type, const QString& filepath, qint64 size, const Args& args)
    : Action(type, 0.0, size)
    , m_reporter(args.reporter)
    , m_filepath(filepath)
    , m_tmppath(args.tmppath)
    , m_engine(args.engine)
    , m_doc_pair(args.doc_pair)
    , m_empty(size == 0)
{ }

std::shared_ptr<FileAction> FileAction::start(
    const QString& type, const QString& filepath, qint64 size, const Args& args)
{
    auto action = make<FileAction>(type, filepath, size, args);
    action->announce();
    return action;
}

// Run once per action, by the start() functions: a second call would connect the reporter again
// and deliver each progress twice.
void FileAction::announce()
{
    if (m_reporter) {
        if (QObject* receiver = m_reporter->reporter_object()) {
            // The lambda holds this bare pointer, so the reporter must live as long as its
            // receiver object stays connected.
            ActionReporter* reporter = m_reporter;
            // Queued: the application reads the action on its own thread when
            // the call arrives; the shared pointer keeps the action alive until then.
            connect(
                this, &FileAction::progressing, receiver,
                [reporter](const ActionPtr& action) { reporter->action_progressing(action); },
                Qt::QueuedConnection);
        }
    }
    Q_EMIT started(self());
}

ActionPtr FileAction::self()
{
    // Null while no shared pointer owns the object, as in a constructor.
    return weak_from_this().lock();
}

QString FileAction::name() const
{
    return QFileInfo(m_filepath).fileName();
}

void FileAction::set_progress(double progress)
{
    // Both the progress and the uploaded flag are stored before the signal, so a slot that asks
    // for the percentage gets the new one. For an empty file, set_progress(0) turns it from 0 to
    // 100.
    Action::set_progress(progress);
    if (m_empty)
        m_uploaded.store(true);
    Q_EMIT progressing(self());
}

QString FileAction::finalizing_status() const
{
    std::lock_guard<std::mutex> guard(m_status_mutex);
    return m_finalizing_status;
}

void FileAction::set_finalizing_status(const QString& status)
{
    {
        std::lock_guard<std::mutex> guard(m_status_mutex);
        m_finalizing_status = status;
    }
    // Emitted with the mutex released, since a directly connected slot may call
    // finalizing_status(), which locks it again.
    Q_EMIT progressing(self());
}

void FileAction::finish()
{
    // The flag comes first, so that slots of done already see finished() as true.
    Action::finish();
    Q_EMIT done(self());
}

double FileAction::get_percent() const
{
    // An empty file needs the flag because its progress of 0 already equals its size and would
    // read as 100 before anything was sent. Once it is marked, the comparison below returns before
    // the division by zero, given a progress that is not negative. With 50 of 200 bytes the result
    // is 25.
    const qint64 total = size();
    if (total < 0 || (m_empty && !m_uploaded.load()))
        return 0.0;
    const double done = progress();
    if (done >= static_cast<double>(total)) {
        // For a file with content, this is where the flag gets set: uploaded() turns true when the
        // percentage is asked for, not when the last byte is counted, and it stays true if the
        // progress is lowered later.
        m_uploaded.store(true);
        return 100.0;
    }
    return done * 100.0 / static_cast<double>(total);
}

QVariantMap FileAction::export_data() const
{
    // Has to precede the uploaded() call below: the base computes the percentage, which may set
    // that flag. A file at 200 of 200 bytes thus exports 100 together with uploaded true.
    QVariantMap data = Action::export_data();
    data.insert(QStringLiteral("size"), size());
    data.insert(QStringLiteral("name"), name());
    data.insert(QStringLiteral("filepath"), m_filepath);
    // A missing temporary path becomes the text "None", whereas a missing pair id below becomes an
    // invalid QVariant.
    data.insert(QStringLiteral("tmppath"), m_tmppath.value_or(QStringLiteral("None")));
    data.insert(QStringLiteral("empty"), m_empty);
    data.insert(QStringLiteral("uploaded"), uploaded());
    data.insert(QStringLiteral("speed"), last_chunk_transfer_speed.load());
    data.insert(QStringLiteral("is_direct_transfer"), is_direct_transfer());
    data.insert(QStringLiteral("engine"), m_engine);
    data.insert(QStringLiteral("doc_pair"), m_doc_pair ? QVariant(*m_doc_pair) : QVariant());
    return data;
}

QString FileAction::to_string() const
{
    // For a.txt of 200 bytes, an upload reads Upload('a.txt'[200]) at 0 percent and gains a
    // percentage after that; a negative size leaves out the brackets. The texts go to one arg()
    // call, so a "%1" inside a file name is not replaced.
    const QString quoted = QLatin1Char('\'') + name() + QLatin1Char('\'');
    if (size() < 0)
        return QStringLiteral("%1(%2)").arg(type(), quoted);
    const double percent = get_percent();
    if (percent > 0)
        return QStringLiteral("%1(%2[%3]-%4)")
            .arg(type(), quoted, QString::number(size()), repr(percent));
    return QStringLiteral("%1(%2[%3])").arg(type(), quoted, QString::number(size()));
}

// ----------------------------------------------------------------- the kinds

std::shared_ptr<DownloadAction> DownloadAction::start(const QString& filepath, qint64 size,
    const std::optional<QString>& tmppath, ActionReporter* reporter)
{
    // Calls make() with its own class, since FileAction::start() would build a plain FileAction.
    // The engine stays empty and the pair id unset.
    auto action = make<DownloadAction>(
        QStringLiteral("Download"), filepath, size, Args { tmppath, reporter, {}, {} });
    action->announce();
    return action;
}

std::shared_ptr<VerificationAction> VerificationAction::start(
    const QString& filepath, qint64 size, ActionReporter* reporter)
{
    auto action = make<VerificationAction>(
        QStringLiteral("Verification"), filepath, size, Args { {}, reporter, {}, {} });
    action->announce();
    return action;
}

std::shared_ptr<UploadAction> UploadAction::start(const QString& filepath, qint64 size,
    ActionReporter* reporter, const QString& engine, std::optional<qint64> doc_pair)
{
    auto action = make<UploadAction>(
        QStringLiteral("Upload"), filepath, size, Args { {}, reporter, engine, doc_pair });
    action->announce();
    return action;
}

std::shared_ptr<LinkingAction> LinkingAction::start(const QString& filepath, qint64 size,
    ActionReporter* reporter, const QString& engine, std::optional<qint64> doc_pair)
{
    auto action = make<LinkingAction>(
        QStringLiteral("Linking"), filepath, size, Args { {}, reporter, engine, doc_pair });
    // Connects the reporter before the progress is set; the other way round, that first
    // progressing signal would not reach it.
    action->announce();
    // Sent whole: the row turns to finalizing at once.
    action->set_progress(static_cast<double>(size));
    return action;
}

QVariantMap LinkingAction::export_data() const
{
    QVariantMap data = FileAction::export_data();
    data.insert(QStringLiteral("finalizing_status"), finalizing_status());
    return data;
}

// ----------------------------------------------------------------- tooltip

void tooltip(const QString& label, const std::function<void()>& operation)
{
    // Started before the guard object exists, so the guard ends nothing if the start itself
    // throws.
    Action::start(label);
    struct End
    {
        // Also runs while an exception unwinds. It finishes whatever action the thread has
        // registered by then, and does nothing if the operation has already ended it.
        ~End() { Action::finish_action(); }
    } end;
    operation();
}

} // namespace qferrow
