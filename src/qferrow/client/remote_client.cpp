#include "qferrow/client/remote_client.h"
#include "qferrow/client/uploader/direct_transfer_uploader.h"
#include "qferrow/client/uploader/sync_uploader.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSysInfo>
#include <QUrl>

#ifdef Q_OS_UNIX
#include <sys/utsname.h>
#endif

#include "qferrow/auth/authentication.h"
#include "qferrow/certificates.h"
#include "qferrow/client/proxy.h"
#include "qferrow/constants.h"
#include "qferrow/crypto.h"
#include "qferrow/dao/engine.h"
#include "qferrow/exceptions.h"
#include "qferrow/feature.h"
#include "qferrow/logger.h"
#include "qferrow/metrics/constants.h"
#include "qferrow/options.h"
#include "qferrow/repr.h"
#include "qferrow/utils.h"
#include "quarmo/constants.h"
#include "quarmo/exceptions.h"
#include "quarmo/http.h"
#include "quarmo/redact.h"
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

QString error_text(const std::exception& error)
{
    return quarmo::redact(QString::fromUtf8(error.what()));
}

// Does nothing: for a Remote whose creator's factory gives no sender.
class DroppingMetrics : public RemoteMetrics
{
public:
    void send(const Metrics&) override { }
    void force_poll() override { }
    void stop() override { }
};

QString os_machine()
{
#ifdef Q_OS_UNIX
    struct utsname name;
    if (uname(&name) == 0)
        return QString::fromLocal8Bit(name.machine);
#endif
    return QSysInfo::currentCpuArchitecture();
}

bool is_empty_token(const std::optional<Token>& token)
{
    if (!token)
        return true;
    if (const auto* text = std::get_if<QString>(&*token))
        return text->isEmpty();
    return std::get<QVariantMap>(*token).isEmpty();
}

QString token_storage_text(const Token& token)
{
    if (const auto* text = std::get_if<QString>(&token))
        return *text;
    return QString::fromUtf8(
        QJsonDocument(QJsonObject::fromVariantMap(std::get<QVariantMap>(token)))
            .toJson(QJsonDocument::Compact));
}

QString json_text(const QJsonValue& value)
{
    if (value.isObject())
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    if (value.isArray())
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    if (value.isNull() || value.isUndefined())
        return QStringLiteral("None");
    return value.toVariant().toString();
}

QString item_text(const RemoteFileInfo& item)
{
    return QStringLiteral("RemoteFileInfo<name=%1, uid=%2, path=%3>")
        .arg(repr(item.name), repr(item.uid), repr(item.path));
}

// The uid at the end of "factory#repository#uid".
QString uid_of(const QString& fs_item_id)
{
    return fs_item_id.section(QLatin1Char('#'), -1);
}

} // namespace

// ----------------------------------------------------------------- shared helpers

RemoteMetrics::~RemoteMetrics() = default;

void apply_remote_client_settings()
{
    static std::once_flag once;
    std::call_once(once, [] {
        quarmo::set_default_timeout(TX_TIMEOUT);
        // An HTTP 500 reaches the caller at once.
        quarmo::RETRY_STATUS_CODES.remove(500);
    });
}

QString metrics_header_value(const Metrics& metrics)
{
    const QString json = QString::fromUtf8(
        QJsonDocument(QJsonObject::fromVariantMap(metrics)).toJson(QJsonDocument::Compact));
    // Outside strings JSON is ASCII already: escaping every code unit above
    // 0x7f is escaping inside strings only.
    QString ascii;
    ascii.reserve(json.size());
    for (const QChar c : json) {
        if (c.unicode() < 0x80)
            ascii += c;
        else
            ascii += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
    }
    return ascii;
}

// ----------------------------------------------------------------- construction

struct Remote::Init
{
    QString url;
    QString user_id;
    QString device_id;
    QString version;
    RemoteOptions options;
    std::unique_ptr<Authentication> adapter;
    std::shared_ptr<quarmo::Auth> auth;
    quarmo::Verify verify;
    QString repository;

    static Init make(const QString& url, const QString& user_id, const QString& device_id,
        const QString& version, RemoteOptions given)
    {
        apply_remote_client_settings();
        Init init;
        init.url = url;
        init.user_id = user_id;
        init.device_id = device_id;
        init.version = version;
        if (!is_empty_token(given.token)) {
            AuthOptions named;
            named.device_id = device_id;
            // The token endpoint is reached through the account's proxy too.
            if (given.proxy) {
                try {
                    named.http.proxies = given.proxy->settings(url);
                } catch (const std::exception&) {
                    // set_proxy() below says so.
                }
            }
            init.adapter = get_auth(url, *given.token, named);
            init.auth = init.adapter->auth();
        } else {
            init.auth = std::make_shared<quarmo::BasicAuth>(user_id, given.password);
        }
        init.verify = get_verify();
        logger()->info("SSL verify: {}-> will be changed to {}", text(given.verify.to_string()),
            text(init.verify.to_string()));
        init.repository
            = given.repository.value_or(qferrow::options().get_text(QStringLiteral("remote_repo")));
        init.options = std::move(given);
        return init;
    }

    quarmo::QuarmoOptions session() const
    {
        quarmo::QuarmoOptions session;
        session.app_name = QString::fromLatin1(APP_NAME);
        session.version = version;
        session.repository = repository;
        session.verify = verify;
        session.cert = options.cert;
        return session;
    }
};

Remote::Remote(const QString& url, const QString& user_id, const QString& device_id,
    const QString& version, RemoteOptions options)
    : Remote(Init::make(url, user_id, device_id, version, std::move(options)))
{ }

Remote::Remote(Init init)
    : quarmo::Quarmo(init.auth, init.url, init.session())
    , m_url(client().host())
    , m_user_id(init.user_id)
    , m_device_id(init.device_id)
    , m_version(init.version)
    , m_repository(init.repository)
    , m_base_folder(init.options.base_folder)
    , m_verify(init.verify)
    , m_adapter(std::move(init.adapter))
    , m_dao(init.options.dao)
    , m_clock(init.options.clock ? init.options.clock : &real_clock())
    , m_reporter(init.options.reporter)
    , m_download_callback(callback_triple(init.options.download_callback))
    , m_upload_callback(callback_triple(init.options.upload_callback))
{
    if (!is_empty_token(init.options.token))
        m_token = init.options.token;

    client().set_header(QStringLiteral("X-User-Id"), m_user_id);
    client().set_header(QStringLiteral("X-Device-Id"), m_device_id);
    client().set_header(QStringLiteral("Cache-Control"), QStringLiteral("no-cache"));
    client().set_header(QStringLiteral("User-Agent"), user_agent());
    reload_global_headers();
    set_proxy(init.options.proxy);

    const double timeout
        = init.options.timeout.value_or(options().get_decimal(QStringLiteral("timeout")));
    m_timeout = timeout > 0 ? timeout : TIMEOUT;
    // The session's default: a server that sends nothing for so long is given
    // up instead of holding a processor for the transfers' hours. Uploads give
    // their long server-side steps TX_TIMEOUT of their own.
    client().set_timeout(m_timeout);

    if (!m_base_folder.isEmpty()) {
        const QJsonObject base = fetch(m_base_folder);
        m_base_folder_ref = base.value(QLatin1String("uid")).toString();
        m_base_folder_path = base.value(QLatin1String("path")).toString();
    }
    // A laptop without network starts all the same; uploads ask for the
    // handlers again when they need them.
    try {
        m_has_s3 = uploads().has_s3(m_verify);
    } catch (const quarmo::ConnectionError& error) {
        m_reached_at_start = false;
        logger()->warn("Cannot reach {}: {}", text(m_url), error.what());
    } catch (const quarmo::HTTPError& error) {
        if (error.status() < 500)
            throw;
        m_reached_at_start = false;
        logger()->warn("Cannot reach {}: {}", text(m_url), error.what());
    }

    const RemoteMetricsFactory factory
        = init.options.metrics ? init.options.metrics : RemoteMetricsFactory(make_custom_metrics);
    m_metrics = factory(*this);
    if (!m_metrics)
        m_metrics = std::make_unique<DroppingMetrics>();
}

Remote::~Remote()
{
    // The sender sends through this Remote: it goes before anything else does.
    if (m_metrics) {
        try {
            m_metrics->stop();
        } catch (const std::exception& e) {
            logger()->error("Cannot stop the custom metrics sender: {}", text(error_text(e)));
        }
        m_metrics.reset();
    }
}

std::optional<Token> Remote::token() const
{
    std::lock_guard<std::mutex> guard(m_token_mutex);
    return m_token;
}

QString Remote::to_string() const
{
    return QStringLiteral("Remote<url=%1, user_id=%2, device_id=%3, version=%4, repository=%5, "
                          "base_folder=%6, timeout=%7>")
        .arg(repr(m_url), repr(m_user_id), repr(m_device_id), repr(m_version), repr(m_repository),
            repr(m_base_folder), repr(m_timeout));
}

// ----------------------------------------------------------------- automation

quarmo::OperationResult Remote::execute(const QString& command, quarmo::ExecuteOptions options)
{
    options.ssl_verify = m_verify;
    quarmo::OperationResult result;
    try {
        result = operations().execute(command, options);
    } catch (const std::exception& e) {
        // Refresh tokens are spent when used: a token renewed on the way to
        // an error must be kept all the same, or the next start cannot log in.
        try {
            adopt_renewed_token();
        } catch (const std::exception& store_error) {
            logger()->error("Cannot store the renewed token: {}", text(error_text(store_error)));
        }
        const auto* http = dynamic_cast<const quarmo::HTTPError*>(&e);
        if (http && http->status() == 404)
            throw NotFound(QStringLiteral("Response code not found"));
        throw;
    }
    adopt_renewed_token();
    return result;
}

void Remote::adopt_renewed_token()
{
    if (!m_adapter || !m_dao)
        return;
    const std::optional<Token> current = m_adapter->auth_token();
    // Compared and stored as one step: threads that all saw the same renewed
    // token store it once.
    std::lock_guard<std::mutex> guard(m_token_mutex);
    if (m_token && current && !same_token(current, m_token)) {
        store_token(*current);
        m_token = current;
    }
}

void Remote::store_token(const Token& token)
{
    const QString key = m_dao->get_config(QStringLiteral("remote_user")).value_or(QString())
        + m_dao->get_config(QStringLiteral("server_url")).value_or(QString());
    const QByteArray secure = encrypt(token_storage_text(token), key);
    m_dao->update_config(QStringLiteral("remote_token"), QString::fromLatin1(secure));
    logger()->info("Token Stored Successfully");
}

// ----------------------------------------------------------------- file-system items

RemoteFileInfo Remote::file_info(const quarmo::OperationResult& result)
{
    return RemoteFileInfo::from_dict(result.json());
}

RemoteFileInfo Remote::get_filesystem_root_info()
{
    return file_info(execute(QStringLiteral("QuarmoFerrow.GetTopLevelFolder")));
}

std::optional<QJsonObject> Remote::get_fs_item(
    const QString& fs_item_id, const std::optional<QString>& parent_fs_item_id)
{
    if (fs_item_id.isEmpty()) {
        logger()->warn("get_fs_item() called without fs_item_id");
        return std::nullopt;
    }
    quarmo::ExecuteOptions options;
    options.params.insert(QStringLiteral("id"), fs_item_id);
    if (parent_fs_item_id)
        options.params.insert(QStringLiteral("parentId"), *parent_fs_item_id);
    const quarmo::OperationResult result
        = execute(QStringLiteral("QuarmoFerrow.GetFileSystemItem"), options);
    if (!result.json().isObject())
        return std::nullopt;
    return result.object();
}

RemoteFileInfo Remote::get_fs_info(
    const QString& fs_item_id, const std::optional<QString>& parent_fs_item_id)
{
    const auto item = get_fs_item(fs_item_id, parent_fs_item_id);
    if (!item) {
        throw NotFound(
            QStringLiteral("Could not find %1 on %2").arg(repr(fs_item_id), repr(m_url)));
    }
    RemoteFileInfo info = RemoteFileInfo::from_dict(*item);
    if (is_sync_root(info))
        expand_sync_root_name(info);
    return info;
}

QVector<RemoteFileInfo> Remote::get_fs_children(const QString& fs_item_id, bool filtered)
{
    quarmo::ExecuteOptions options;
    options.params.insert(QStringLiteral("id"), fs_item_id);
    const quarmo::OperationResult result
        = execute(QStringLiteral("QuarmoFerrow.GetChildren"), options);
    QVector<RemoteFileInfo> children;
    for (const QJsonValue& child : result.json().toArray()) {
        RemoteFileInfo info = RemoteFileInfo::from_dict(child);
        if (filtered && is_filtered(info.path)) {
            logger()->info("Filtering out item {}", text(item_text(info)));
            continue;
        }
        children.push_back(std::move(info));
    }
    return children;
}

Remote::Descendants Remote::scroll_descendants(
    const QString& fs_item_id, const std::optional<QString>& scroll_id, int batch_size)
{
    quarmo::ExecuteOptions options;
    options.params.insert(QStringLiteral("id"), fs_item_id);
    options.params.insert(
        QStringLiteral("scrollId"), scroll_id ? QJsonValue(*scroll_id) : QJsonValue());
    options.params.insert(QStringLiteral("batchSize"), batch_size);
    const quarmo::OperationResult result
        = execute(QStringLiteral("QuarmoFerrow.ScrollDescendants"), options);
    if (!result.json().isObject() || result.object().isEmpty())
        throw ScrollDescendantsError(json_text(result.json()));
    const QJsonObject answer = result.object();
    Descendants descendants;
    descendants.scroll_id = answer.value(QLatin1String("scrollId")).toString();
    for (const QJsonValue& item : answer.value(QLatin1String("fileSystemItems")).toArray())
        descendants.descendants.push_back(RemoteFileInfo::from_dict(item));
    return descendants;
}

RemoteFileInfo Remote::make_folder(
    const QString& parent_id, const QString& name, bool overwrite, const quarmo::Headers& headers)
{
    quarmo::ExecuteOptions options;
    options.headers = headers;
    options.params = QJsonObject {
        { QStringLiteral("parentId"), parent_id },
        { QStringLiteral("name"), name },
        { QStringLiteral("overwrite"), overwrite },
    };
    return file_info(execute(QStringLiteral("QuarmoFerrow.CreateFolder"), options));
}

void Remote::delete_(const QString& fs_item_id, const std::optional<QString>& parent_fs_item_id)
{
    quarmo::ExecuteOptions options;
    options.params.insert(QStringLiteral("id"), fs_item_id);
    if (parent_fs_item_id)
        options.params.insert(QStringLiteral("parentId"), *parent_fs_item_id);
    execute(QStringLiteral("QuarmoFerrow.Delete"), options);
}

RemoteFileInfo Remote::rename(const QString& fs_item_id, const QString& new_name)
{
    quarmo::ExecuteOptions options;
    options.params = QJsonObject { { QStringLiteral("id"), fs_item_id },
        { QStringLiteral("name"), new_name } };
    return file_info(execute(QStringLiteral("QuarmoFerrow.Rename"), options));
}

RemoteFileInfo Remote::move(const QString& fs_item_id, const QString& new_parent_id)
{
    quarmo::ExecuteOptions options;
    options.params = QJsonObject { { QStringLiteral("srcId"), fs_item_id },
        { QStringLiteral("destId"), new_parent_id } };
    return file_info(execute(QStringLiteral("QuarmoFerrow.Move"), options));
}

QJsonValue Remote::get_changes(const QString& last_root_definitions, qint64 log_id)
{
    quarmo::ExecuteOptions options;
    options.params = QJsonObject {
        { QStringLiteral("lowerBound"), static_cast<double>(log_id) },
        { QStringLiteral("lastSyncActiveRootDefinitions"), last_root_definitions },
    };
    return execute(QStringLiteral("QuarmoFerrow.GetChangeSummary"), options).json();
}

bool Remote::register_as_root(const QString& ref)
{
    quarmo::ExecuteOptions options;
    options.input_obj = QStringLiteral("doc:") + check_ref(ref);
    options.params.insert(QStringLiteral("enable"), true);
    execute(QStringLiteral("QuarmoFerrow.SetSynchronization"), options);
    return true;
}

bool Remote::unregister_as_root(const QString& ref)
{
    quarmo::ExecuteOptions options;
    options.input_obj = QStringLiteral("doc:") + check_ref(ref);
    options.params.insert(QStringLiteral("enable"), false);
    execute(QStringLiteral("QuarmoFerrow.SetSynchronization"), options);
    return true;
}

void Remote::expand_sync_root_name(RemoteFileInfo& sync_root)
{
    static const QString glue = QStringLiteral(" - ");
    const int limit = 49 - glue.size();
    QString uid = uid_of(sync_root.uid);
    QString name = shortify(sync_root.name, limit);
    const qint64 max_level = options().get_int(QStringLiteral("sync_root_max_level"));
    qint64 added = 0;
    bool first = true;
    try {
        while (added < max_level) {
            const quarmo::Document doc = documents().get(uid);
            if (first) {
                // The root itself: only the way to its parent.
                first = false;
            } else {
                const QString title = doc.properties()
                                          .value(QLatin1String("dc:title"))
                                          .toString()
                                          .normalized(QString::NormalizationForm_C);
                name = shortify(title, limit) + glue + name;
                ++added;
            }
            uid = doc.parent_ref();
            if (uid.isEmpty())
                break;
        }
    } catch (const std::exception& e) {
        // The ancestors the user may not see end the name.
        logger()->debug(
            "Stop expanding the name of {}: {}", text(sync_root.uid), text(error_text(e)));
    }
    sync_root.name = name;
}

// ----------------------------------------------------------------- documents

QJsonObject Remote::fetch(
    const QString& ref, const quarmo::Headers& headers, const QStringList& enrichers)
{
    quarmo::ExecuteOptions options;
    options.params.insert(QStringLiteral("value"), ref);
    options.headers = headers;
    options.enrichers = enrichers;
    return execute(QStringLiteral("Document.Fetch"), options).object();
}

std::optional<QuarmoDocumentInfo> Remote::get_info(
    const QString& ref, bool raise_if_missing, bool fetch_parent_uid)
{
    const QString resolved = check_ref(ref);
    QJsonObject doc;
    std::optional<QString> parent_uid;
    try {
        doc = fetch(resolved);
        const QString path = doc.value(QLatin1String("path")).toString();
        if (fetch_parent_uid && !path.isEmpty()) {
            QString parent_path = path.section(QLatin1Char('/'), 0, -2);
            // A top-level document's parent is the repository root.
            if (parent_path.isEmpty())
                parent_path = QStringLiteral("/");
            parent_uid = fetch(parent_path).value(QLatin1String("uid")).toString();
        }
    } catch (const NotFound&) {
        if (raise_if_missing)
            throw NotFound(QStringLiteral("Could not find %1 on %2").arg(repr(resolved), m_url));
        return std::nullopt;
    }
    doc.insert(QStringLiteral("root"),
        m_base_folder_ref ? QJsonValue(*m_base_folder_ref) : QJsonValue(QJsonValue::Null));
    doc.insert(QStringLiteral("repository"), m_repository);
    return QuarmoDocumentInfo::from_dict(doc, parent_uid);
}

QJsonObject Remote::query(const QString& query, int page_size)
{
    quarmo::ExecuteOptions options;
    options.params = QJsonObject { { QStringLiteral("query"), query },
        { QStringLiteral("pageSize"), page_size } };
    return execute(QStringLiteral("Document.Query"), options).object();
}

bool Remote::has_answers(const QString& qmql)
{
    const QJsonObject answer = query(qmql, 1);
    return answer.value(QLatin1String("totalSize")).toDouble(0) != 0;
}

QString Remote::trash_condition()
{
    // A server that does not say its version is taken for a current one.
    const QString version = client().server_version();
    if (!version.isEmpty() && quarmo::version_lt(version, QStringLiteral("10.2")))
        return QStringLiteral("ecm:currentLifeCycleState != 'deleted'");
    return QStringLiteral("ecm:isTrashed = 0");
}

bool Remote::exists(const QString& ref, bool use_trash)
{
    const QString resolved = check_ref(ref);
    const QString property = resolved.startsWith(QLatin1Char('/')) ? QStringLiteral("ecm:path")
                                                                   : QStringLiteral("ecm:uuid");
    QStringList conditions { property + QStringLiteral(" = '") + escape(resolved)
        + QLatin1Char('\'') };
    if (use_trash)
        conditions << trash_condition();
    conditions << QStringLiteral("ecm:isVersion = 0");
    return has_answers(
        QStringLiteral("SELECT * FROM Document WHERE ") + conditions.join(QLatin1String(" AND ")));
}

bool Remote::exists_in_parent(const QString& parent_ref, const QString& name, bool folderish)
{
    const QStringList conditions {
        QStringLiteral("ecm:parentId = '") + escape(parent_ref) + QLatin1Char('\''),
        QStringLiteral("dc:title = '") + escape(name) + QLatin1Char('\''),
        folderish ? QStringLiteral("ecm:mixinType = 'Folderish'")
                  : QStringLiteral("ecm:mixinType <> 'Folderish'"),
        QStringLiteral("ecm:isProxy = 0"),
        QStringLiteral("ecm:isVersion = 0"),
        QStringLiteral("ecm:isTrashed = 0"),
    };
    return has_answers(
        QStringLiteral("SELECT * FROM Document WHERE ") + conditions.join(QLatin1String(" AND ")));
}

QJsonObject Remote::lock(const QString& ref)
{
    quarmo::ExecuteOptions options;
    options.input_obj = QStringLiteral("doc:") + check_ref(ref);
    return execute(QStringLiteral("Document.Lock"), options).object();
}

void Remote::unlock(const QString& ref, const Metrics& metrics)
{
    quarmo::ExecuteOptions options;
    options.input_obj = QStringLiteral("doc:") + check_ref(ref);
    if (!metrics.isEmpty())
        options.headers.set(
            QString::fromLatin1(metrics::REQUEST_METRICS), metrics_header_value(metrics));
    execute(QStringLiteral("Document.Unlock"), options);
}

QByteArray Remote::get_note(const QString& ref, const QString& file_out)
{
    const QJsonObject doc = fetch(ref);
    const QString note = doc.value(QLatin1String("properties"))
                             .toObject()
                             .value(QLatin1String("note:note"))
                             .toString();
    const QByteArray content
        = note.isEmpty() ? QByteArray() : QUrl::fromPercentEncoding(note.toUtf8()).toUtf8();
    if (!file_out.isEmpty()) {
        QFile file(file_out);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
            || file.write(content) != content.size() || !file.flush())
            throw OSError(EIO,
                QStringLiteral("Cannot write %1: %2").arg(file_out, file.errorString()), file_out);
    }
    return content;
}

QByteArray Remote::get_blob(const QuarmoDocumentInfo& doc, const BlobOptions& options)
{
    if (doc.doc_type == QStringLiteral("Note"))
        return get_note(doc.uid, options.file_out);
    return get_blob(doc.uid, options);
}

QByteArray Remote::get_blob(const QString& ref, const BlobOptions& blob)
{
    quarmo::ExecuteOptions options;
    options.input_obj = QStringLiteral("doc:") + ref;
    options.params = blob.params;
    options.json = false;
    options.file_out = blob.file_out;
    options.callback = blob.callback;
    options.action = blob.action;
    const quarmo::OperationResult result = execute(QStringLiteral("Blob.Get"), options);
    if (!blob.digest.isEmpty() && !blob.file_out.isEmpty())
        check_integrity_simple(blob.digest, blob.file_out);
    return result.bytes();
}

void Remote::undelete(const QString& uid)
{
    documents().untrash(uid);
}

QJsonObject Remote::move2(const QString& fs_item_id, const QString& parent_ref, const QString& name)
{
    const QString parent_uid = uid_of(parent_ref);
    if (parent_uid.isEmpty()) {
        logger()->info("Parent's UID is empty, not performing move2().");
        return {};
    }
    return documents().move(uid_of(fs_item_id), parent_uid, name).json();
}

quarmo::Document Remote::personal_space()
{
    return quarmo::Document(execute(QStringLiteral("UserWorkspace.Get")).object());
}

QJsonObject Remote::upload_folder(const QString& parent, const QJsonObject& params,
    const Metrics& metrics, const quarmo::Headers& headers)
{
    quarmo::ExecuteOptions options;
    options.input_obj = parent;
    options.params = params;
    options.headers.update(headers);
    if (!metrics.isEmpty())
        options.headers.set(
            QString::fromLatin1(metrics::REQUEST_METRICS), metrics_header_value(metrics));
    return execute(QStringLiteral("FileManager.CreateFolder"), options).object();
}

QJsonObject Remote::upload_folder_type(
    const QString& parent, const QJsonObject& params, const quarmo::Headers& headers)
{
    quarmo::RequestOptions request;
    request.json = params;
    request.headers = headers;
    request.ssl_verify = m_verify;
    // Each segment of the parent's path percent-encoded.
    const QString path
        = client().api_path() + QStringLiteral("/path") + quarmo::encode_path(parent);
    return client().request("POST", path, request).json().toObject();
}

QStringList Remote::get_doc_enricher(
    const QString& parent, const QString& enricher_type, bool is_folderish)
{
    const QJsonObject doc
        = fetch(parent, quarmo::Headers { { QStringLiteral("enrichers.document"), enricher_type } },
            QStringList { enricher_type });
    const SubTypeEnricher enricher = SubTypeEnricher::from_dict(doc, is_folderish);
    if (is_folderish)
        return enricher.facets;

    const QJsonObject types = get_config_types();
    if (!types.contains(QLatin1String("doctypes")))
        throw KeyError(QStringLiteral("'doctypes'"));
    const QJsonObject doctypes = types.value(QLatin1String("doctypes")).toObject();
    QStringList result;
    for (const QString& type : enricher.facets) {
        const QJsonArray schemas
            = doctypes.value(type).toObject().value(QLatin1String("schemas")).toArray();
        if (schemas.contains(QJsonValue(QStringLiteral("file"))))
            result << type;
    }
    return result;
}

void Remote::cancel_batch(const QJsonObject& batch_details)
{
    if (batch_details.value(QLatin1String("batchId")).toString().isEmpty())
        return;
    try {
        quarmo::Batch::from_dict(client(), batch_details).cancel();
    } catch (const std::exception& e) {
        logger()->debug("Cannot cancel the batch {}: {}",
            text(batch_details.value(QLatin1String("batchId")).toString()), text(error_text(e)));
    }
}

// ----------------------------------------------------------------- uploads

RemoteFileInfo Remote::stream_file(const QString& parent_id, const QString& file_path,
    const std::optional<QString>& filename, bool overwrite, UploadOptions options)
{
    options.params.insert(QStringLiteral("parentId"), parent_id);
    options.params.insert(QStringLiteral("overwrite"), overwrite);
    return RemoteFileInfo::from_dict(
        upload(file_path, QStringLiteral("QuarmoFerrow.CreateFile"), filename, std::move(options)));
}

RemoteFileInfo Remote::stream_update(const QString& fs_item_id, const QString& file_path,
    const std::optional<QString>& parent_fs_item_id, const std::optional<QString>& filename,
    const QString& engine_uid, std::function<void()> before_linking)
{
    UploadOptions options;
    options.engine_uid = engine_uid;
    options.before_linking = std::move(before_linking);
    options.params.insert(QStringLiteral("id"), fs_item_id);
    if (parent_fs_item_id)
        options.params.insert(QStringLiteral("parentId"), *parent_fs_item_id);
    return RemoteFileInfo::from_dict(
        upload(file_path, QStringLiteral("QuarmoFerrow.UpdateFile"), filename, std::move(options)));
}

QJsonObject Remote::upload(const QString& file_path, const QString& command,
    const std::optional<QString>& filename, UploadOptions options)
{
    return SyncUploader(*this, reporter()).upload(file_path, command, filename, std::move(options));
}

QJsonObject Remote::direct_transfer(
    const QString& file_path, const DocPair& pair, const QString& engine_uid, bool store_item)
{
    return DirectTransferUploader(*this, reporter()).upload(file_path, pair, engine_uid, store_item);
}

// ----------------------------------------------------------------- other calls

QJsonObject Remote::rest_get_json(const QString& path)
{
    quarmo::RequestOptions request;
    request.ssl_verify = get_verify();
    const QJsonValue value = client().request("GET", client().api_path() + path, request).json();
    if (!value.isObject())
        throw ValueError(QStringLiteral("The answer is not a JSON object"));
    return value.toObject();
}

QJsonObject Remote::get_server_configuration(std::exception_ptr* error)
{
    if (error)
        *error = nullptr;
    try {
        return rest_get_json(QStringLiteral("/ferrow/configuration"));
    } catch (const std::exception& e) {
        logger()->warn("Error getting server configuration: {}", text(error_text(e)));
        if (error)
            *error = std::current_exception();
        return {};
    }
}

QJsonObject Remote::get_config_types()
{
    try {
        return rest_get_json(QStringLiteral("/config/types"));
    } catch (const std::exception& e) {
        logger()->warn("Error getting server configuration: {}", text(error_text(e)));
        return {};
    }
}

void Remote::reload_global_headers()
{
    const Options& opts = options();
    const auto flag = [](bool on) { return on ? 1 : 0; };
    Metrics global {
        { QString::fromLatin1(metrics::INSTALLATION_TYPE),
            opts.get_bool(QStringLiteral("system_wide")) ? QStringLiteral("system")
                                                         : QStringLiteral("user") },
        { QString::fromLatin1(metrics::EXEC_SESSION_UID),
            opts.get_text(QStringLiteral("session_uid")) },
        { QString::fromLatin1(metrics::METRICS_CUSTOM),
            flag(opts.get_bool(QStringLiteral("custom_metrics"))) },
        { QString::fromLatin1(metrics::METRICS_GA),
            flag(opts.get_bool(QStringLiteral("use_analytics"))) },
        { QString::fromLatin1(metrics::METRICS_SENTRY),
            flag(opts.get_bool(QStringLiteral("use_sentry"))) },
        { QString::fromLatin1(metrics::UPDATER_CHANNEL), opts.get_text(QStringLiteral("channel")) },
        { QString::fromLatin1(metrics::EXEC_LOCALE), opts.get_text(QStringLiteral("locale")) },
        { QString::fromLatin1(metrics::OS_MACHINE), os_machine() },
        { QString::fromLatin1(metrics::OS_LOCALE), get_current_locale() },
    };
    const Feature& features = feature();
    for (const QString& name : Feature::names())
        global.insert(QStringLiteral("feature.") + name, flag(features.get(name)));
    client().set_header(QString::fromLatin1(metrics::GLOBAL_METRICS), metrics_header_value(global));
}

std::optional<Token> Remote::request_token()
{
    if (!m_adapter) {
        const QString token
            = client().request_auth_token(m_device_id, QString::fromLatin1(TOKEN_PERMISSION),
                QString::fromLatin1(APP_NAME), current_os(true), m_verify);
        std::lock_guard<std::mutex> guard(m_token_mutex);
        m_token = Token(token);
        return m_token;
    }
    return m_adapter->get_token(client());
}

void Remote::revoke_token()
{
    try {
        if (m_adapter) {
            m_adapter->revoke_token(client());
        } else {
            client().request_auth_token(m_device_id, QString::fromLatin1(TOKEN_PERMISSION),
                QString::fromLatin1(APP_NAME), current_os(true), m_verify, true);
        }
    } catch (const quarmo::HTTPError&) {
        // The token is gone already, or the server cannot revoke it: nothing to do.
    } catch (const std::exception& e) {
        logger()->warn("Unable to revoke the token ({})", text(error_text(e)));
    }
}

void Remote::update_token(const Token& token)
{
    if (m_adapter)
        m_adapter->set_token(token);
}

void Remote::set_proxy(const std::shared_ptr<const Proxy>& proxy)
{
    if (!proxy)
        return;
    try {
        client().set_proxies(proxy->settings(m_url));
    } catch (const std::exception& e) {
        logger()->warn("Bad proxy settings. As a result, NO proxy is currently in use. ({})",
            text(error_text(e)));
    }
}

// ----------------------------------------------------------------- local helpers

QString Remote::check_ref(const QString& ref) const
{
    if (!ref.startsWith(QLatin1Char('/')) || !m_base_folder_path)
        return ref;
    const QString& base = *m_base_folder_path;
    return base.endsWith(QLatin1Char('/')) ? base + ref.mid(1) : base + ref;
}

bool Remote::is_sync_root(const RemoteFileInfo& item)
{
    return item.parent_uid == QString::fromLatin1(SYNC_ROOT).mid(1);
}

bool Remote::is_filtered(const QString& path, bool filtered) const
{
    if (!filtered || !m_dao)
        return false;
    // The Filters table as it is; EngineDAO::is_filter (an in-memory copy)
    // replaces this read once the account database has it.
    const QString folder = path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
    auto cursor = m_dao->read_cursor();
    for (const dao::Row& row :
        cursor.execute(QStringLiteral("SELECT path FROM Filters")).fetchall()) {
        if (folder.startsWith(row.text(QStringLiteral("path"))))
            return true;
    }
    return false;
}

QString Remote::escape(const QString& text)
{
    QString result = text;
    result.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    result.replace(QLatin1Char('\''), QLatin1String("\\'"));
    return escapeCarriageReturn(result);
}

QString Remote::escapeCarriageReturn(const QString& text)
{
    QString result = text;
    result.replace(QLatin1Char('\n'), QLatin1String("\\\\n"));
    result.replace(QLatin1Char('\r'), QLatin1String("\\\\r"));
    return result;
}

} // namespace qferrow
