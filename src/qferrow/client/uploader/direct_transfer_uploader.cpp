/*
 * Sends one Direct Transfer item to the server and records the outcome in the account database.
 * The overload taking a pair applies the duplicate rule first, then splits: a folder is created by
 * a single request, while a file goes through the shared upload_impl flow, which calls back
 * get_upload to find a row to resume or to notice a cancellation. Either branch yields the
 * server's description of the item, which is listed in its session at the end unless the caller
 * declines. An exception leaves before that listing, so a failed item is not recorded as done.
 */
#include "qferrow/client/uploader/direct_transfer_uploader.h"

#include <QFileInfo>
#include <QUuid>

#include "qferrow/client/remote_client.h"
#include "qferrow/dao/engine.h"
#include "qferrow/exceptions.h"
#include "qferrow/logger.h"
#include "qferrow/metrics/constants.h"
#include "qferrow/options.h"
#include "qferrow/repr.h"
#include "quarmo/constants.h"
#include "quarmo/utils.h"

namespace qferrow {

namespace {

const auto& logger()
{
    static const auto log = get_logger("qferrow.client.uploader.direct_transfer");
    return log;
}

std::string text(const QString& value)
{
    return value.toStdString();
}

} // namespace

// A folder has no upload row to keep a random key in, so its key is made from
// what names the item for good: the account, the session (with its creation
// time, as a re-created database numbers its sessions again) and the pair.
// Sent again after a crash that lost the answer, the creation is answered
// with the folder made the first time instead of making a second one.
std::optional<QString> DirectTransferUploader::folder_request_key(
    const DocPair& pair, const QString& engine_uid) const
{
    if (!qferrow::options().get_bool(QStringLiteral("use_idempotent_requests")))
        return std::nullopt;
    // The creation time comes from the session's row, so without that row there is no key and the
    // folder request goes out without one.
    const std::optional<Session> session = dao().get_session(pair.session);
    if (!session)
        return std::nullopt;
    // This namespace is part of every key: with another value, a creation sent again would no
    // longer match its first request.
    static const QUuid space(QStringLiteral("{5d1f3c2e-8a4b-4f0e-9b7d-2c6a1e9f4b30}"));
    // The line feeds keep neighbouring fields apart: pair 1 with path "2/a" and pair 12 with path
    // "/a" would otherwise both end in "12/a".
    const QString name = QStringList { engine_uid, QString::number(session->uid),
        session->created_on, QString::number(pair.id), pair.local_path }
                             .join(QLatin1Char('\n'));
    // A version 5 UUID is a hash of the namespace and the name, so equal inputs give the same key
    // after a restart, unlike the random one a file's row stores.
    return QUuid::createUuidV5(space, name).toString(QUuid::WithoutBraces);
}

std::optional<Upload> DirectTransferUploader::get_upload(
    const QString& /*path*/, std::optional<qint64> doc_pair) const
{
    // check_row takes a missing Direct Transfer row as a cancellation, so an upload that has to be
    // resumed or checked needs its pair id in the options.
    if (!doc_pair)
        return std::nullopt;
    return dao().get_dt_upload(dao::EngineDAO::TransferLookup::of_doc_pair(*doc_pair));
}

QJsonObject DirectTransferUploader::upload(const QString& file_path, const QString& command,
    const std::optional<QString>& filename, UploadOptions options)
{
    // Set whatever the caller passed: check_row and link_blob_to_doc both behave differently for a
    // Direct Transfer.
    options.is_direct_transfer = true;
    return upload_impl(file_path, command, filename, std::move(options));
}

QJsonObject DirectTransferUploader::upload(
    const QString& file_path, const DocPair& pair, const QString& engine_uid, bool store_item)
{
    const QString parent_path = pair.remote_parent_path.value_or(QString());
    const QString parent_ref = pair.remote_parent_ref.value_or(QString());
    const QString name = pair.local_name.value_or(QFileInfo(file_path).fileName());
    const QString doc_type = pair.doc_type.value_or(QString());
    logger()->info("Direct Transfer of {} into {} ({})", text(repr(file_path)),
        text(repr(parent_path)), text(repr(parent_ref)));

    // The server is asked only under the "ignore" rule, and before anything is created or sent.
    if (pair.duplicate_behavior == QLatin1String("ignore")
        && remote().exists_in_parent(parent_ref, name, pair.folderish)) {
        logger()->debug("Ignoring the transfer as a document already has the name {} on the server",
            text(repr(name)));
        // Returning here also skips save_session_item, so an ignored item is not listed even with
        // store_item set.
        return {};
    }

    QJsonObject item;
    if (pair.folderish) {
        const QString session = QString::number(pair.session);
        // Stays empty when there is no key, and merging it then adds nothing to the request.
        quarmo::Headers keyed;
        if (const std::optional<QString> key = folder_request_key(pair, engine_uid))
            keyed.set(QString::fromLatin1(quarmo::IDEMPOTENCY_KEY), *key);
        if (doc_type.isEmpty()) {
            item = remote().upload_folder(parent_path, QJsonObject { { "title", name } },
                Metrics { { QString::fromLatin1(metrics::DT_SESSION_NUMBER), session } }, keyed);
        } else {
            quarmo::Headers headers { { QString::fromLatin1(metrics::DT_SESSION_NUMBER),
                session } };
            headers.update(keyed);
            item = remote().upload_folder_type(parent_path,
                QJsonObject { { "entity-type", "document" }, { "name", name }, { "type", doc_type },
                    { "properties", QJsonObject { { "dc:title", name } } } },
                headers);
            // The answer is the created folder; looked up by path instead, it
            // could be another folder of that name. Fetched only when the
            // answer does not say which document it is.
            if (item.value(QLatin1String("uid")).toString().isEmpty()
                || item.value(QLatin1String("path")).toString().isEmpty()) {
                // Built from the requested name, for example "/ws" and "docs" give "/ws/docs".
                const QString path = parent_path + QLatin1Char('/') + name;
                try {
                    item = remote().fetch(path);
                } catch (const NotFound&) {
                    // Thrown again with the path and the host in the message. It leaves before the
                    // database writes below, so nothing is recorded for the folder.
                    throw NotFound(QStringLiteral("Could not find %1 on %2")
                                       .arg(repr(path), remote().client().host()));
                }
            }
        }
        // The path and uid are those the server reported, not the ones composed locally.
        dao().update_remote_parent_path_dt(file_path, item.value(QLatin1String("path")).toString(),
            item.value(QLatin1String("uid")).toString(), pair.session);
    } else {
        UploadOptions options;
        options.context = QJsonObject { { "currentDocument", parent_path } };
        // The server reads the parameter under this spelling.
        options.params
            = QJsonObject { { "overwite", pair.duplicate_behavior == QLatin1String("override") } };
        options.engine_uid = engine_uid;
        options.is_direct_transfer = true;
        options.remote_parent_path = parent_path;
        options.remote_parent_ref = parent_ref;
        // get_upload finds the row by this id, so a later attempt on the same pair can resume it.
        options.doc_pair = pair.id;
        // When not empty, link_blob_to_doc posts a document of this type under the parent path
        // instead of running the command.
        options.doc_type = doc_type;
        // Only what follows the last dot: "a.tar.gz" is reported as ".gz", and a name without a
        // dot as "None".
        const QString suffix = QFileInfo(file_path).suffix();
        // Guessed once for two uses, the metrics below and the blob built in upload_impl.
        options.mimetype = quarmo::guess_mimetype(file_path);
        const Metrics file_metrics {
            { QStringLiteral("directTransfer.file.extension"),
                suffix.isEmpty() ? QStringLiteral("None") : QLatin1Char('.') + suffix },
            { QStringLiteral("directTransfer.file.mimetype"), options.mimetype },
            { QStringLiteral("directTransfer.file.size"), QString::number(pair.size) },
            { QStringLiteral("directTransfer.duplicate.file.behavior"), pair.duplicate_behavior },
            { QString::fromLatin1(metrics::DT_SESSION_NUMBER), pair.session },
        };
        options.headers = quarmo::Headers { { QString::fromLatin1(metrics::REQUEST_METRICS),
            metrics_header_value(file_metrics) } };
        // This command is one that is_keyed accepts, so a new row gets a request uid when
        // idempotent requests are on. No filename is given, so the blob keeps its own name.
        item = upload_impl(file_path, QStringLiteral("FileManager.Import"), std::nullopt, options);
    }
    if (store_item)
        dao().save_session_item(pair.session, item, pair.id);
    return item;
}

} // namespace qferrow
