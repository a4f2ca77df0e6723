// Direct Transfer on the engine: planning a session (off the user-interface
// thread), the processor handler that uploads each item under the session's
// server folder, the end of items and sessions, the user's cancel and
// resume actions, and what the engine does at start with the transfers (of
// every kind) that the previous run left behind.
#include <algorithm>
#include <mutex>

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThreadPool>

#include "qferrow/client/remote_client.h"
#include "qferrow/dao/engine.h"
#include "qferrow/engine/engine.h"
#include "qferrow/engine/processor.h"
#include "qferrow/exceptions.h"
#include "qferrow/logger.h"
#include "qferrow/manager.h"
#include "qferrow/metrics/constants.h"
#include "qferrow/options.h"
#include "qferrow/repr.h"
#include "qferrow/state.h"
#include "quarmo/exceptions.h"

namespace qferrow {

namespace {

const auto log = get_logger("qferrow.engine.direct_transfer");

// Stands for no chosen type: plan_direct_transfer() clears it and create_new_folder() treats it
// like an empty one.
const QString AUTOMATIC = QStringLiteral("Automatic");
const QString DIRECT = QStringLiteral("direct");
const QString DIRECT_TRANSFER = QStringLiteral("direct_transfer");

// 1234567 -> "1,234,567".
QString grouped(qint64 number)
{
    QString digits = QString::number(number < 0 ? -number : number);
    // Goes from right to left, so that inserted commas do not shift the places still to come:
    // 1234567 gets one at 4, then one at 1. Stopping above 0 keeps 123 free of a leading comma.
    for (int at = digits.size() - 3; at > 0; at -= 3)
        digits.insert(at, QLatin1Char(','));
    return number < 0 ? QStringLiteral("-") + digits : digits;
}

// An absolute path such as "/a/b" gives an empty first part, then "a" and "b". On Windows the
// parts are lowered, so that paths differing only in case sort as equal.
QStringList components(const QString& path)
{
    QStringList parts = path.split(QLatin1Char('/'));
    if (WINDOWS) {
        for (QString& part : parts)
            part = part.toLower();
    }
    return parts;
}

// Component by component, so that a folder always comes before its content.
bool path_less(const QString& a, const QString& b)
{
    // Comparing whole strings would put "/a-b" between "/a" and "/a/b", because '-' sorts before
    // '/'. By components "a" comes before "a-b", so "/a/b" directly follows its folder.
    const QStringList left = components(a);
    const QStringList right = components(b);
    return std::lexicographical_compare(left.begin(), left.end(), right.begin(), right.end());
}

// "/a/b" gives "/a", "/a" gives "/", and a name without a slash gives an empty string.
QString parent_of(const QString& path)
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
        return QString();
    if (slash == 0)
        return QStringLiteral("/");
    return path.left(slash);
}

// Without a slash lastIndexOf() gives -1, so mid(0) returns the whole text.
QString name_of(const QString& path)
{
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

} // namespace

// The handler table belongs to Processor and is shared by the engines, so the registration is done
// once per process. The lambda captures no engine: it takes the one of the processor that calls
// it.
void Engine::register_direct_transfer_handler()
{
    static std::once_flag once;
    std::call_once(once, [] {
        Processor::register_handler(DIRECT_TRANSFER, [](Processor& processor, DocPair& pair) {
            processor.sync_engine().handle_doc_pair_dt(processor, pair);
        });
    });
}

// The first name plus the number of the others: 1,235 paths starting with "photos" give "photos
// (+1,234)". The paths must already be sorted, so that the name is that of the first item in
// planning order.
QString Engine::session_description(const QStringList& sorted_paths)
{
    if (sorted_paths.isEmpty())
        return QString();
    QString description = name_of(sorted_paths.first());
    if (sorted_paths.size() > 1)
        description += QStringLiteral(" (+%1)").arg(grouped(sorted_paths.size() - 1));
    return description;
}

// Gives the path to open on disk. Except on Windows, a pair's local_path is taken to lack its
// leading slash, which is put back here: "home/a" becomes "/home/a".
QString Engine::direct_transfer_source(const DocPair& pair)
{
    if (WINDOWS)
        return pair.local_path;
    return QStringLiteral("/") + pair.local_path;
}

// ------------------------------------------------------------------------------------ planning

void Engine::direct_transfer_async(const QMap<QString, qint64>& local_paths,
    const QString& remote_parent_path, const QString& remote_parent_ref,
    const QString& remote_parent_title, const QString& document_type, const QString& container_type,
    const QString& duplicate_behavior, const std::optional<QString>& last_local_selected_location,
    const std::optional<QString>& last_local_selected_doc_type,
    const std::optional<QString>& new_folder, const std::optional<QString>& new_folder_type)
{
    {
        // Counted before the runner is queued. If the runner did this itself, wait_for_plannings()
        // could see zero while a planning was still waiting for a thread.
        std::lock_guard<std::mutex> guard(m_plannings_mutex);
        ++m_plannings;
    }
    // Captured by value, because the caller's arguments may be gone when the pool runs this. The
    // engine itself is captured as a pointer and has to outlive the planning, which
    // wait_for_plannings() makes possible.
    auto* runner = new Runner([=]() {
        struct Done
        {
            Engine* engine;
            // As a destructor this also runs when the planning throws, so the count cannot stay
            // raised. Notifying under the lock keeps a waiter from returning before notify_all()
            // is done.
            ~Done()
            {
                std::lock_guard<std::mutex> guard(engine->m_plannings_mutex);
                --engine->m_plannings;
                engine->m_plannings_done.notify_all();
            }
        } done { this };
        try {
            plan_direct_transfer(local_paths, remote_parent_path, remote_parent_ref,
                remote_parent_title, document_type, container_type, duplicate_behavior,
                last_local_selected_location, last_local_selected_doc_type, new_folder,
                new_folder_type);
        } catch (const std::exception& error) {
            log->error("Direct Transfer planning failed: {}", error.what());
            throw;
        }
    });
    QThreadPool::globalInstance()->start(runner);
}

// Plans in the calling thread, with empty document and container types, and is not counted by
// wait_for_plannings().
void Engine::direct_transfer(const QMap<QString, qint64>& local_paths,
    const QString& remote_parent_path, const QString& remote_parent_ref,
    const QString& remote_parent_title, const QString& duplicate_behavior,
    const std::optional<QString>& last_local_selected_location,
    const std::optional<QString>& last_local_selected_doc_type,
    const std::optional<QString>& new_folder, const std::optional<QString>& new_folder_type)
{
    plan_direct_transfer(local_paths, remote_parent_path, remote_parent_ref, remote_parent_title,
        QString(), QString(), duplicate_behavior, last_local_selected_location,
        last_local_selected_doc_type, new_folder, new_folder_type);
}

void Engine::wait_for_plannings()
{
    std::unique_lock<std::mutex> lock(m_plannings_mutex);
    // Returns at once when no planning is running. The predicate is tested again after each
    // wake-up, so one planning that ends does not release the waiter while others remain.
    m_plannings_done.wait(lock, [this] { return m_plannings == 0; });
}

// On success both remote_parent arguments are replaced by the new folder's path and reference, so
// that the items planned next go into it. On failure they are left as they were, a signal is
// emitted and false is returned.
bool Engine::create_new_folder(const QString& name, const std::optional<QString>& type,
    QString& remote_parent_path, QString& remote_parent_ref)
{
    send_metric(
        QStringLiteral("direct_transfer"), QStringLiteral("new_folder"), QStringLiteral("1"));
    const bool automatic = !type || type->isEmpty() || *type == AUTOMATIC;
    QJsonObject folder;
    try {
        if (!m_remote)
            throw RuntimeError(QStringLiteral("No server client"));
        // Two server calls serve the two cases: an automatic folder sends only a title along with
        // the metrics, a chosen type sends a full document with that type.
        if (automatic) {
            qint64 sessions = 0;
            {
                // The cursor lives in its own scope, so that it is released before the request to
                // the server.
                dao::AutoRetryCursor cursor = m_dao->read_cursor();
                cursor.execute(QStringLiteral("SELECT COUNT(*) AS n FROM Sessions WHERE uid != 0"));
                if (auto row = cursor.fetchone())
                    sessions = row->integer(QStringLiteral("n"));
            }
            // The session being planned has no row yet, hence the + 1: with 4 sessions stored,
            // this one is reported as number 5.
            const Metrics metrics { { QString::fromLatin1(metrics::DT_NEW_FOLDER), 1 },
                { QString::fromLatin1(metrics::DT_SESSION_NUMBER), sessions + 1 } };
            folder = m_remote->upload_folder(
                remote_parent_path, QJsonObject { { "title", name } }, metrics);
        } else {
            const QJsonObject params { { "entity-type", "document" }, { "name", name },
                { "type", *type }, { "properties", QJsonObject { { "dc:title", name } } } };
            folder = m_remote->upload_folder_type(remote_parent_path, params);
            // The answer is the created folder; a look-up by path could find
            // another folder of that name.
            if (folder.value(QLatin1String("uid")).toString().isEmpty()
                || folder.value(QLatin1String("path")).toString().isEmpty())
                folder = m_remote->fetch(remote_parent_path + QStringLiteral("/") + name);
        }
    } catch (const std::exception& error) {
        if (automatic) {
            log->warn("Could not create the {} folder in the {} remote folder: {}", u8(name),
                u8(remote_parent_path), error.what());
        } else {
            log->warn("Could not create the {} folder with type {} in {}: {}", u8(name), u8(*type),
                u8(remote_parent_path), error.what());
        }
        Q_EMIT directTransferNewFolderError();
        return false;
    }
    const QString path = folder.value(QLatin1String("path")).toString();
    Q_EMIT directTransferNewFolderSuccess(path);
    remote_parent_path = path;
    remote_parent_ref = folder.value(QLatin1String("uid")).toString();
    return true;
}

// Runs in order: remember the choices, create the new folder if one is asked, turn the paths into
// items, store them with their session, then queue them. A folder that could not be created ends
// it before a session exists.
void Engine::plan_direct_transfer(const QMap<QString, qint64>& local_paths,
    QString remote_parent_path, QString remote_parent_ref, const QString& remote_parent_title,
    QString document_type, QString container_type, const QString& duplicate_behavior,
    const std::optional<QString>& last_local_selected_location,
    const std::optional<QString>& last_local_selected_doc_type,
    const std::optional<QString>& new_folder, const std::optional<QString>& new_folder_type)
{
    // Saved before a new folder changes the two variables, so the location remembered is the
    // parent the user chose and not the folder created in it.
    m_dao->update_config(QStringLiteral("dt_last_remote_location"), remote_parent_path);
    m_dao->update_config(QStringLiteral("dt_last_remote_location_ref"), remote_parent_ref);
    m_dao->update_config(QStringLiteral("dt_last_remote_location_title"), remote_parent_title);
    m_dao->update_config(QStringLiteral("dt_last_duplicates_behavior"), duplicate_behavior);
    if (last_local_selected_location)
        m_dao->update_config(
            QStringLiteral("dt_last_local_selected_location"), *last_local_selected_location);
    if (last_local_selected_doc_type)
        m_dao->update_config(
            QStringLiteral("dt_last_local_selected_doc_type"), *last_local_selected_doc_type);

    if (new_folder && !new_folder->isEmpty()
        && !create_new_folder(*new_folder, new_folder_type, remote_parent_path, remote_parent_ref))
        return;
    // Tested after the folder creation: a call with a new folder and no paths creates the folder
    // and plans nothing.
    if (local_paths.isEmpty())
        return;

    if (document_type == AUTOMATIC)
        document_type.clear();
    if (container_type == AUTOMATIC)
        container_type.clear();

    QStringList paths = local_paths.keys();
    // Parents come before their content, and the items are built and handed to the database in
    // this order.
    std::sort(paths.begin(), paths.end(), path_less);

    QVector<dao::DirectTransferItem> items;
    items.reserve(paths.size());
    for (const QString& path : paths) {
        dao::DirectTransferItem item;
        item.local_path = path;
        item.local_parent_path = parent_of(path);
        item.local_name = name_of(path);
        item.folderish = QFileInfo(path).isDir();
        item.size = local_paths.value(path);
        item.remote_parent_path = remote_parent_path;
        item.remote_parent_ref = remote_parent_ref;
        // Folders take the container type and files the document type. An empty one leaves
        // doc_type unset.
        const QString& type = item.folderish ? container_type : document_type;
        if (!type.isEmpty())
            item.doc_type = type;
        item.duplicate_behavior = duplicate_behavior;
        item.remote_state = local_paths.contains(item.local_parent_path)
            ? QStringLiteral("todo")
            : QStringLiteral("unknown");
        items.append(item);
    }

    // At least 1, so that an option of zero or below cannot give an empty batch.
    const int batch_size
        = std::max<qint64>(1, qferrow::options().get_int(QStringLiteral("database_batch_size")));
    log->info("Planning items to Direct Transfer ...");
    log->debug(" ... database_batch_size is {}, duplicate_behavior is {}", batch_size,
        u8(duplicate_behavior));

    const QString description = session_description(paths);
    const qint64 total = items.size();
    // The session is created through a callback, which lets the database code call it as part of
    // its own work on the items. The uid that comes back is the one the items are queued under.
    const qint64 session_uid = m_dao->plan_direct_transfer(
        [&]() {
            return m_dao->create_session(
                remote_parent_path, remote_parent_ref, total, m_uid, description);
        },
        items, batch_size);
    log->info(" ... Planned {} item(s) to Direct Transfer, let's gooo!", u8(grouped(total)));
    // Comes after the planning has returned, because it finds the items by their session in the
    // database.
    m_dao->queue_many_direct_transfer_items(session_uid);
}

// ---------------------------------------------------------------------------- the processor side

void Engine::handle_doc_pair_dt(Processor& processor, DocPair& pair)
{
    log->debug("Calling {}()", u8(Processor::handler_name(pair.pair_state)));
    try {
        // The handlers below are tried in order. A plain return ends the item's turn here, while a
        // rethrow passes the error on to the processor.
        synchronize_direct_transfer(pair);
    } catch (const NotFound&) {
        // The item is cancelled before the error goes on, so that it does not stay in its session.
        direct_transfer_cancel(pair);
        throw;
    } catch (const quarmo::HTTPError& error) {
        // A 404 is taken to mean that the server folder of the parent is not there yet. The pair
        // is postponed with its cause and not reported as an error.
        if (error.status() == 404) {
            processor.postpone_pair(
                pair, QStringLiteral("Parent not yet synced"), std::current_exception());
            return;
        }
        // Other answers are the processor's table's (credentials, rights, retries).
        throw;
    } catch (const UploadCancelled& error) {
        // The exception carries just the transfer's uid, so the upload and its pair are read from
        // the database. Either may be gone by now, and then nothing is left to cancel.
        const auto upload
            = m_dao->get_dt_upload(dao::EngineDAO::TransferLookup::of_uid(error.transfer_id()));
        if (!upload || !upload->doc_pair)
            return;
        if (m_remote)
            m_remote->cancel_batch(upload->batch);
        const auto cancelled = m_dao->get_state_from_id(*upload->doc_pair);
        if (!cancelled)
            return;
        direct_transfer_cancel(*cancelled);
        log->debug("Cancelled upload {}", error.transfer_id());
    } catch (const UploadPaused&) {
        throw;
    } catch (const ThreadInterrupt&) {
        // The engine pauses or stops: not the item's fault, shown to nobody.
        throw;
    } catch (const PairInterrupt&) {
        // This clause and its neighbours that only rethrow keep their exceptions away from the
        // last one, which would report the item to the user as failed.
        throw;
    } catch (const RuntimeError&) {
        throw;
    } catch (...) {
        Q_EMIT directTranferError(direct_transfer_source(pair));
        throw;
    }
}

// Uploads one item, or leaves without doing so when its session is paused or cancelled or its
// source is gone. A pair without a session is accepted and skips the session tests.
void Engine::synchronize_direct_transfer(DocPair& pair)
{
    const std::optional<Session> session = m_dao->get_session(pair.session);
    if (session && session->status == TransferStatus::PAUSED) {
        log->debug("The session is paused, skipping <DocPair[{}]>", pair.id);
        return;
    }
    // Taken just before the user cancelled the session: its rows are gone.
    if (session && session->status == TransferStatus::CANCELLED) {
        log->debug("The session is cancelled, skipping <DocPair[{}]>", pair.id);
        return;
    }
    const QString source = direct_transfer_source(pair);
    // With a session, the whole session is paused, so the user can put the file back and resume.
    // Without one there is nothing to resume, so the item is cancelled.
    if (!QFileInfo::exists(source)) {
        Q_EMIT directTranferError(source);
        if (session) {
            log->warn("The Direct Transfer of {} is paused because it does not exist. Please check "
                      "the path and resume the session.",
                u8(source));
            m_dao->pause_session(session->uid);
        } else {
            log->warn("Cancelling Direct Transfer of {} because it does not exist.", u8(source));
            direct_transfer_cancel(pair);
        }
        return;
    }
    // A RuntimeError passes through handle_doc_pair_dt() without the signal for a failed item,
    // since the missing client is not the item's fault.
    if (!m_remote)
        throw RuntimeError(QStringLiteral("No server client"));
    // The item is listed and ended in one transaction.
    const QJsonObject item = m_remote->direct_transfer(source, pair, m_uid, false);
    direct_transfer_end(pair, false, false, &item);
}

void Engine::direct_transfer_end(
    const DocPair& pair, bool cancelled, bool recursive, const QJsonObject* item)
{
    // A cancelled folder takes its planned content with it: the session's
    // counts drop by every item removed, so that it can still reach its total.
    handle_session_status(m_dao->end_direct_transfer_item(pair, cancelled, recursive, item));
    Q_EMIT m_manager.directTransferStats(pair.folderish, pair.size);
}

// ------------------------------------------------------------------------------------ sessions

void Engine::send_session_metrics(
    qint64 session_uid, std::optional<qint64> total, const QString& status)
{
    // Counted by the database: a session may list a hundred thousand items.
    const auto counts = m_dao->count_session_items(session_uid);
    const qint64 items = total.value_or(counts.items);
    send_server_metrics(
        { { QString::fromLatin1(metrics::DT_SESSION_FILE_COUNT), items - counts.folders },
            { QString::fromLatin1(metrics::DT_SESSION_FOLDER_COUNT), counts.folders },
            { QString::fromLatin1(metrics::DT_SESSION_ITEM_COUNT), items },
            { QString::fromLatin1(metrics::DT_SESSION_STATUS), status } });
}

// Called after each ended item with the session as the database returned it. It acts only when
// that session is DONE, so an item that leaves others to do passes silently.
void Engine::handle_session_status(const std::optional<Session>& session)
{
    if (!session || session->status != TransferStatus::DONE)
        return;
    Q_EMIT directTransferSessionFinished(m_uid, session->remote_ref, session->remote_path);
    send_session_metrics(session->uid, session->total_items, QStringLiteral("done"));
    send_metric(QStringLiteral("direct_transfer"), QStringLiteral("session_items"),
        QString::number(session->total_items));
}

// Works in two ways. An upload in progress is only marked, and its processor finishes the job
// through UploadCancelled in handle_doc_pair_dt(). Otherwise no processor would notice the mark,
// so the batch, the transfer and the item are ended here.
void Engine::cancel_upload(qint64 transfer_uid)
{
    log->debug("Canceling transfer {}", transfer_uid);
    const auto upload = m_dao->get_dt_upload(dao::EngineDAO::TransferLookup::of_uid(transfer_uid));
    if (!upload)
        return;
    const auto pair = m_dao->get_state_from_local(upload->path);
    if (!pair)
        return;
    // Both conditions are needed: an ONGOING upload whose pair has no processor would wait for a
    // reaction that does not come.
    if (upload->status == TransferStatus::ONGOING && pair->processor != 0) {
        // The processor's uploader sees it after the current chunk.
        Upload cancelled = *upload;
        cancelled.status = TransferStatus::CANCELLED;
        m_dao->set_transfer_status(QStringLiteral("upload"), cancelled);
        return;
    }
    // Uses the batch from the copy read above, before the transfer's row is removed.
    if (m_remote)
        m_remote->cancel_batch(upload->batch);
    m_dao->remove_transfer(QStringLiteral("upload"), std::nullopt, upload->path, true);
    handle_session_status(m_dao->end_direct_transfer_item(*pair, true, false));
}

void Engine::cancel_session(qint64 session_uid)
{
    // The status is changed first, so that a processor that has already taken an item sees
    // CANCELLED in synchronize_direct_transfer() and skips it.
    m_dao->change_session_status(session_uid, TransferStatus::CANCELLED);
    const QVector<QJsonObject> batches = m_dao->cancel_session(session_uid);
    // Nothing will finish these batches: let the server drop their blobs.
    if (m_remote) {
        for (const QJsonObject& batch : batches)
            m_remote->cancel_batch(batch);
    }
    // No total is passed, so the figures are those the database counts at this point.
    send_session_metrics(session_uid, std::nullopt, QStringLiteral("cancelled"));
}

void Engine::resume_session(qint64 session_uid)
{
    // The session must be ONGOING before its items come back, since synchronize_direct_transfer()
    // skips the items of a paused session.
    m_dao->change_session_status(session_uid, TransferStatus::ONGOING);
    m_dao->resume_session(session_uid);
}

// --------------------------------------------------------------- transfers at start and on resume

namespace {

QString transfer_text(const Transfer& transfer)
{
    // The texts are given to arg() in a single call, which replaces the markers in one pass: a
    // "%1" inside a path is not taken for a marker.
    return QStringLiteral("<%1 uid=%2, path=%3, status=%4, doc_pair=%5>")
        .arg(transfer.transfer_type().isEmpty() ? QStringLiteral("Transfer")
                                                : transfer.transfer_type(),
            transfer.uid ? QString::number(*transfer.uid) : QStringLiteral("None"),
            repr(transfer.path), QString::number(to_stored(transfer.status)),
            transfer.doc_pair ? QString::number(*transfer.doc_pair) : QStringLiteral("None"));
}

} // namespace

void Engine::manage_staled_transfers()
{
    // Only a run that did not stop normally leaves a transfer ONGOING (a stop
    // suspends them). After a crash they wait as SUSPENDED and resume; else
    // they start again from scratch. Direct Transfer uploads resume with their
    // session's pairs either way.
    const bool crashed = state().has_crashed();
    // The same treatment for both kinds; the nature tells the database code which kind of transfer
    // is meant.
    auto handle = [&](const QString& nature, Transfer& transfer) {
        if (crashed) {
            // Set on the object first, because set_transfer_status() receives the transfer and no
            // separate status.
            transfer.status = TransferStatus::SUSPENDED;
            m_dao->set_transfer_status(nature, transfer);
            log->info("Updated status of staled {}", u8(transfer_text(transfer)));
        } else {
            m_dao->remove_transfer(nature, std::nullopt, transfer.path, false);
            log->info("Removed staled {}", u8(transfer_text(transfer)));
        }
    };
    for (Download& download : m_dao->get_downloads_with_status(TransferStatus::ONGOING))
        handle(QStringLiteral("download"), download);
    for (Upload& upload : m_dao->get_uploads_with_status(TransferStatus::ONGOING))
        handle(QStringLiteral("upload"), upload);
}

// Resumes the three kinds of suspended transfer one after another, then calls check_sync_start()
// once, when their pairs have been queued.
void Engine::resume_suspended_transfers()
{
    for (const Download& download : m_dao->get_downloads_with_status(TransferStatus::SUSPENDED))
        resume_transfers(QStringLiteral("download"), &download, false);
    for (const Upload& upload : m_dao->get_uploads_with_status(TransferStatus::SUSPENDED))
        resume_transfers(QStringLiteral("upload"), &upload, false);
    for (const Upload& upload : m_dao->get_dt_uploads_with_status(TransferStatus::SUSPENDED))
        resume_transfers(QStringLiteral("upload"), &upload, true);
    check_sync_start();
}

// Resumes one transfer by its uid. The direct-transfer flag chooses between the two upload
// look-ups and is not used for a download. An unknown uid becomes a null pointer, which
// resume_transfers() ignores.
void Engine::resume_transfer(const QString& nature, qint64 uid, bool is_direct_transfer)
{
    const auto lookup = dao::EngineDAO::TransferLookup::of_uid(uid);
    if (nature == QLatin1String("download")) {
        const std::optional<Download> download = m_dao->get_download(lookup);
        resume_transfers(nature, download ? &*download : nullptr, false);
    } else {
        const std::optional<Upload> upload
            = is_direct_transfer ? m_dao->get_dt_upload(lookup) : m_dao->get_upload(lookup);
        resume_transfers(nature, upload ? &*upload : nullptr, is_direct_transfer);
    }
}

// Shared by the start of the engine and the user's resume. A null transfer or one without a uid is
// ignored.
void Engine::resume_transfers(
    const QString& nature, const Transfer* transfer, bool is_direct_transfer)
{
    if (!transfer || !transfer->uid)
        return;
    // Done before the push, so that a processor taking the pair at once finds its transfer
    // resumed.
    m_dao->resume_transfer(nature, *transfer->uid, is_direct_transfer);
    if (!transfer->doc_pair)
        return;
    // The pair is read afresh and queued only if its row still exists; the transfer itself stays
    // resumed in either case.
    if (const std::optional<DocPair> pair = m_dao->get_state_from_id(*transfer->doc_pair))
        m_queue_manager->push(*pair);
}

} // namespace qferrow
