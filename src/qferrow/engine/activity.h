// What each thread is doing: one current Action per native thread id
// (current_thread_id() of utils), read by the tray tooltip and the transfer
// lists, written by the workers. File actions report their progress to the
// running application.
//
//     auto action = UploadAction::start(path, size, reporter, engine_uid, pair_id);
//     action->set_progress(done_bytes);      // emits progressing
//     Action::finish_action();               // unregisters it, emits done
//
//     tooltip("Remote scanning", [&] { scan(); });
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <QHash>
#include <QObject>
#include <QString>
#include <QVariantMap>

namespace qferrow {

class Action;
using ActionPtr = std::shared_ptr<Action>;

// The application's side of file progress (the running application object
// implements it). Only progress is reported: the application has no use for
// the started and done signals.
class ActionReporter
{
public:
    virtual ~ActionReporter() = default;
    // Runs queued on the thread of reporter_object(), so it reads the action's
    // state as it is when the call is delivered. The application refuses a
    // null action with the warning "An action is needed, got None".
    virtual void action_progressing(const ActionPtr& action) = 0;
    // The object whose thread receives the calls; its destruction disconnects them.
    virtual QObject* reporter_object() = 0;
};

class Action : public QObject, public std::enable_shared_from_this<Action>
{
    Q_OBJECT

public:
    ~Action() override;

    // Builds an action and makes it the calling thread's current one,
    // replacing (without finishing) what was registered there.
    static ActionPtr start(const QString& type, double progress = 0.0);

    // ---- the registry, process-wide
    // A copy: native thread id -> current action.
    static QHash<qint64, ActionPtr> get_actions();
    // The action of that thread; 0 or no id means the calling thread.
    static ActionPtr get_current_action(std::optional<qint64> thread_id = std::nullopt);
    // Removes the calling thread's entry and finishes it; nothing when none.
    static void finish_action();

    const QString& type() const { return m_type; }
    const QString& uid() const { return m_uid; }
    double progress() const { return m_progress.load(); }
    virtual void set_progress(double progress) { m_progress.store(progress); }
    qint64 size() const { return m_size; }
    bool finished() const { return m_finished.load(); }

    virtual void finish();
    virtual double get_percent() const { return progress(); }
    // {"uid", "action_type", "progress"} (the mapping handed to the user interface).
    virtual QVariantMap export_data() const;
    // The type alone, or "<type>(<progress>%)" when the progress is not 0.
    virtual QString to_string() const;

protected:
    Action(const QString& type, double progress, qint64 size = 0);

    // Builds T and registers it for the calling thread.
    template <typename T, typename... Args>
    static std::shared_ptr<T> make(Args&&... args)
    {
        std::shared_ptr<T> action(new T(std::forward<Args>(args)...));
        register_for_current_thread(action);
        return action;
    }
    static void register_for_current_thread(const ActionPtr& action);

private:
    friend class Worker;
    // An action that is nobody's current one (a worker's idle placeholder).
    static ActionPtr unregistered(const QString& type);

    const QString m_type;
    const QString m_uid;
    const qint64 m_size;
    std::atomic<double> m_progress;
    std::atomic<bool> m_finished { false };
};

// "Idle": what a worker does when its thread has no action.
class IdleAction : public Action
{
    Q_OBJECT

public:
    static ActionPtr start();

protected:
    IdleAction();
    friend class Action;
};

struct FileActionArgs
{
    std::optional<QString> tmppath; // the file receiving a download
    ActionReporter* reporter = nullptr;
    QString engine; // account uid
    std::optional<qint64> doc_pair; // pair row id
};

// One file in transfer. Progress counts bytes; the percentage is derived.
class FileAction : public Action
{
    Q_OBJECT

public:
    using Args = FileActionArgs;

    static std::shared_ptr<FileAction> start(
        const QString& type, const QString& filepath, qint64 size, const Args& args = {});

    const QString& filepath() const { return m_filepath; }
    QString name() const; // the last component of the path
    const std::optional<QString>& tmppath() const { return m_tmppath; }
    const QString& engine() const { return m_engine; }
    const std::optional<qint64>& doc_pair() const { return m_doc_pair; }
    bool empty() const { return m_empty; }
    bool uploaded() const { return m_uploaded.load(); }

    // Emits progressing. Setting any progress on an empty file marks it uploaded.
    void set_progress(double progress) override;
    QString finalizing_status() const;
    void set_finalizing_status(const QString& status); // emits progressing
    bool is_direct_transfer() const { return m_is_direct_transfer.load(); }
    void set_direct_transfer(bool value) { m_is_direct_transfer.store(value); }

    // Measured by the server client's transfer callbacks.
    std::atomic<qint64> chunk_size { 0 };
    std::atomic<qint64> chunk_transfer_start_time_ns { 0 };
    std::atomic<qint64> chunk_transfer_end_time_ns { 0 };
    std::atomic<double> last_chunk_transfer_speed { 0.0 }; // bytes per second
    std::atomic<qint64> transferred_chunks { 0 };
    // When the transfer's row last got its progress (monotonic ns; 0: never).
    std::atomic<qint64> progress_stored_ns { 0 };

    void finish() override; // emits done
    // 0.0 for an unknown (negative) size and for an empty file not sent yet;
    // 100.0 once the progress reaches the size; else the share done.
    double get_percent() const override;
    QVariantMap export_data() const override;
    QString to_string() const override;

Q_SIGNALS:
    void started(const qferrow::ActionPtr& action);
    void progressing(const qferrow::ActionPtr& action);
    void done(const qferrow::ActionPtr& action);

protected:
    FileAction(const QString& type, const QString& filepath, qint64 size, const Args& args);
    // Connects the reporter and emits started; done once the object is shared.
    void announce();
    // Shares the object for a signal; nothing yet while it is being built.
    ActionPtr self();
    friend class Action;

private:
    ActionReporter* m_reporter;
    const QString m_filepath;
    const std::optional<QString> m_tmppath;
    const QString m_engine;
    const std::optional<qint64> m_doc_pair;
    const bool m_empty;
    mutable std::atomic<bool> m_uploaded { false };
    std::atomic<bool> m_is_direct_transfer { false };
    mutable std::mutex m_status_mutex;
    QString m_finalizing_status;
};

// Download, step 1 of 2: receiving the file into its temporary path.
class DownloadAction : public FileAction
{
    Q_OBJECT

public:
    static std::shared_ptr<DownloadAction> start(const QString& filepath, qint64 size,
        const std::optional<QString>& tmppath = std::nullopt, ActionReporter* reporter = nullptr);

protected:
    using FileAction::FileAction;
    friend class Action;
};

// Download, step 2 of 2: checking the downloaded file's digest.
class VerificationAction : public FileAction
{
    Q_OBJECT

public:
    static std::shared_ptr<VerificationAction> start(
        const QString& filepath, qint64 size, ActionReporter* reporter = nullptr);

protected:
    using FileAction::FileAction;
    friend class Action;
};

// Upload, step 1 of 2: sending the file into a server batch.
class UploadAction : public FileAction
{
    Q_OBJECT

public:
    static std::shared_ptr<UploadAction> start(const QString& filepath, qint64 size,
        ActionReporter* reporter = nullptr, const QString& engine = {},
        std::optional<qint64> doc_pair = std::nullopt);

protected:
    using FileAction::FileAction;
    friend class Action;
};

// Upload, step 2 of 2: attaching the sent file to its document. Starts at
// 100 % with an empty finalizing status.
class LinkingAction : public FileAction
{
    Q_OBJECT

public:
    static std::shared_ptr<LinkingAction> start(const QString& filepath, qint64 size,
        ActionReporter* reporter = nullptr, const QString& engine = {},
        std::optional<qint64> doc_pair = std::nullopt);

    QVariantMap export_data() const override; // adds "finalizing_status"

protected:
    using FileAction::FileAction;
    friend class Action;
};

// Runs `operation` as the calling thread's activity `label`, and always ends
// that activity afterwards, also when the operation raises.
void tooltip(const QString& label, const std::function<void()>& operation);

} // namespace qferrow

Q_DECLARE_METATYPE(qferrow::ActionPtr)
