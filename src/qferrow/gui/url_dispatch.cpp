/*
 * Takes the application's own URLs and carries out the command each one names. URLs from the local
 * listener arrive at handle_url, which works on one at a time and queues those that come in
 * meanwhile. dispatch parses a URL and passes it to the manager, to Direct Edit, to the login
 * object or to Direct Transfer. The boolean results tell whether a URL was accepted or passed on,
 * not whether the action behind it succeeded.
 */
#include "qferrow/gui/url_dispatch.h"

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QLabel>
#include <QMetaMethod>
#include <QRegularExpression>
#include <QUrl>
#include <QVBoxLayout>

#include "qferrow/engine/engine.h"
#include "qferrow/exceptions.h"
#include "qferrow/feature.h"
#include "qferrow/gui/api.h"
#include "qferrow/gui/application.h"
#include "qferrow/gui/prompts.h"
#include "qferrow/launch.h"
#include "qferrow/logger.h"
#include "qferrow/manager.h"
#include "qferrow/path_utils.h"
#include "qferrow/protocol_url.h"
#include "qferrow/repr.h"

namespace qferrow {

namespace {

const auto log = get_logger("qferrow.gui.url_dispatch");

// One fixed length, so that a log line does not reveal how long the hidden value is.
const QString MASK = QStringLiteral("*********");

QString app_name()
{
    return QString::fromLatin1(APP_NAME);
}

// The parsed mapping as a log line may show it: the login results are
// secrets, and any address may carry signed parameters.
QString loggable(const ProtocolCommand& parsed)
{
    // The command decides how much is hidden: for "authorize" every other value is masked whole,
    // while elsewhere only "token" is and the rest goes through mask_url_secrets.
    const QString command = parsed.value(QStringLiteral("command"));
    QStringList items;
    for (auto it = parsed.cbegin(); it != parsed.cend(); ++it) {
        QString value = it.value();
        if (it.key() != QLatin1String("command")
            && (command == QLatin1String("authorize") || it.key() == QLatin1String("token")))
            value = MASK;
        else
            value = mask_url_secrets(value);
        items << repr(it.key()) + QStringLiteral(": ") + repr(value);
    }
    return QLatin1Char('{') + items.join(QStringLiteral(", ")) + QLatin1Char('}');
}

// The plus signs must be replaced before the percent decoding, or an encoded plus would turn into
// a space too: "a+b%2Bc" gives "a b+c".
QString form_decode(const QString& text)
{
    QString spaced = text;
    spaced.replace(QLatin1Char('+'), QLatin1Char(' '));
    return QUrl::fromPercentEncoding(spaced.toUtf8());
}

} // namespace

UrlDispatcher::UrlDispatcher(Application& application)
    : QObject(nullptr)
    , m_application(application)
{ }

UrlDispatcher::~UrlDispatcher() = default;

void UrlDispatcher::init_listener()
{
    m_listener = std::make_unique<ProtocolUrlListener>();
    const QString name = m_listener->server_name();
    // Failing to listen is not fatal: the listener is dropped and the application runs on without
    // receiving calls this way.
    if (!m_listener->listen()) {
        log->warn("Unable to start local server on {}", u8(name));
        m_listener.reset();
        return;
    }
    log->info("Listening for qmferrow:// calls on {}", u8(name));
    // Queued: the listener's slot ends before a box opens for its URL.
    connect(
        m_listener.get(), &ProtocolUrlListener::urlReceived, this,
        [this](const QString& url) { handle_url(url); }, Qt::QueuedConnection);
    // Closes the server as the application quits, so that no new call is taken during shutdown.
    connect(&m_application, &QCoreApplication::aboutToQuit, m_listener.get(),
        &ProtocolUrlListener::close);
}

// ----------------------------------------------------------------- paths

QString UrlDispatcher::url_local_path(const QString& filepath)
{
    // The query and fragment are cut off before decoding, so that an encoded "?" or "#" in a file
    // name survives: "/docs/a%23b.txt?x=1" becomes "/docs/a#b.txt".
    QString component = filepath;
    const int end = component.indexOf(QRegularExpression(QStringLiteral("[?#]")));
    if (end >= 0)
        component.truncate(end);
    return normalized_path(form_decode(component));
}

// Slashes stay as they are and all other reserved characters are encoded, a plus included, so
// form_decode restores the path: "/my docs/a+b" becomes "/my%20docs/a%2Bb". The result is plain
// ASCII, which makes the Latin-1 conversion lossless.
QString UrlDispatcher::encode_local_path(const QString& path)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(path, "/"));
}

// Strictly below: a folder is not below itself, and an empty argument gives false. Both sides are
// normalised and cleaned first, so that a trailing slash or a ".." does not affect the comparison.
bool UrlDispatcher::is_below(const QString& path, const QString& folder)
{
    if (path.isEmpty() || folder.isEmpty())
        return false;
    const QString inner = QDir::cleanPath(normalized_path(path));
    QString outer = QDir::cleanPath(normalized_path(folder));
    if (inner == outer)
        return false;
    // Without the closing slash "/data/files2" would count as below "/data/files". The root
    // already ends in one and must not get a second.
    if (!outer.endsWith(QLatin1Char('/')))
        outer += QLatin1Char('/');
    return inner.startsWith(outer);
}

// ----------------------------------------------------------------- dispatch

bool UrlDispatcher::handle_url(const QString& url)
{
    if (m_busy) {
        // A box or a wait of the URL before it runs a nested loop.
        log->debug("A URL is being handled: {} waits its turn", u8(mask_url_secrets(url)));
        m_waiting.enqueue(url);
        // True means only that the URL was queued; it has not been parsed yet.
        return true;
    }
    m_busy = true;
    bool result = false;
    try {
        // The caller gets the result of its own URL. Those of the queued ones are dropped, though
        // dispatch still logs the URLs it cannot parse or does not know.
        result = dispatch(url);
        // Still busy at this point, so a URL arriving while the queue is worked off joins its end
        // and is handled in turn by this same loop.
        while (!m_waiting.isEmpty())
            dispatch(m_waiting.dequeue());
    } catch (...) {
        // If the flag stayed set after an exception, every later URL would be queued and none
        // handled. The URLs still waiting are given up.
        m_busy = false;
        m_waiting.clear();
        throw;
    }
    m_busy = false;
    return result;
}

bool UrlDispatcher::dispatch(const QString& url)
{
    std::optional<ProtocolCommand> parsed;
    try {
        parsed = parse_protocol_url(url);
    } catch (const ValueError& error) {
        log->error("Unsupported URL {}: {}", u8(mask_url_secrets(url)), error.what());
        return false;
    }
    // A URL that yields no command without being an error is refused without a log line.
    if (!parsed)
        return false;

    const QString command = parsed->value(QStringLiteral("command"));
    const QString filepath = parsed->value(QStringLiteral("filepath"));
    const QString path = url_local_path(filepath);
    log->info("Event URL={}, info={}, path={}", u8(repr(mask_url_secrets(url))),
        u8(loggable(*parsed)), u8(repr(path)));

    Manager& manager = m_application.manager();
    // The presence of remote_path, even if empty, marks a URL about a folder on the server, for
    // which the local path has no meaning.
    const bool web_folder = parsed->contains(QStringLiteral("remote_path"));
    if (command == QLatin1String("access-online") && !web_folder) {
        manager.ctx_access_online(path);
    } else if (command == QLatin1String("copy-share-link") && !web_folder) {
        manager.ctx_copy_share_link(path);
    } else if (command == QLatin1String("edit-metadata") && !web_folder) {
        manager.ctx_edit_metadata(path);
    } else if (command == QLatin1String("direct-transfer") && !web_folder) {
        ctx_direct_transfer(path);
    } else if (command == QLatin1String("direct-transfer")) {
        // No local path goes along: the server folder is the target, and what to send is still
        // open.
        ctx_direct_transfer(std::nullopt, parsed->value(QStringLiteral("remote_path")), true);
    } else if (command.contains(QLatin1String("edit"))) {
        // Takes any command containing "edit" that the branches above left over, so the test for
        // "edit-metadata" has to stay ahead of it.
        return dispatch_edit(*parsed);
    } else if (command == QLatin1String("authorize")) {
        // Everything except the command itself goes to the login as the query, whatever keys the
        // parser delivered.
        QVariantMap query;
        for (auto it = parsed->cbegin(); it != parsed->cend(); ++it) {
            if (it.key() != QLatin1String("command"))
                query.insert(it.key(), it.value());
        }
        return hand_to_login(QStringLiteral("continue_oauth2_flow"), query);
    } else if (command == QLatin1String("token")) {
        return hand_to_login(QStringLiteral("handle_token"), parsed->value(QStringLiteral("token")),
            parsed->value(QStringLiteral("username")));
    } else {
        log->warn("Unknown event URL={}, info={}, path={}", u8(repr(mask_url_secrets(url))),
            u8(loggable(*parsed)), u8(repr(path)));
        return false;
    }
    // Also reached when ctx_direct_transfer refused, as it returns nothing and informs the user
    // itself.
    return true;
}

// Two conditions can stop the edit, each with its own message: no server configuration, or a
// pending restart. Otherwise the work is left to whoever is connected to the manager's directEdit
// signal, and a key missing from the URL goes out as an empty string.
bool UrlDispatcher::dispatch_edit(const QMap<QString, QString>& parsed)
{
    Manager& manager = m_application.manager();
    if (!manager.wait_for_server_config()) {
        m_application.prompts().display_warning(QStringLiteral("Direct Edit - ") + app_name(),
            QStringLiteral("DIRECT_EDIT_NOT_POSSIBLE"));
        return false;
    }
    if (manager.restart_needed()) {
        m_application.prompts().show_msgbox_restart_needed();
        return false;
    }
    Q_EMIT manager.directEdit(parsed.value(QStringLiteral("server_url")),
        parsed.value(QStringLiteral("doc_id")), parsed.value(QStringLiteral("user")),
        parsed.value(QStringLiteral("download_url")));
    return true;
}

// Finds the login method by name at run time, so this class needs no declaration of it. Three
// parameter lists are understood: a variant map, a string map, or two strings. Any other overload
// is passed over.
bool UrlDispatcher::hand_to_login(
    const QString& method, const QVariant& first, const QVariant& second)
{
    QObject& api = m_application.api();
    const QMetaObject* meta = api.metaObject();
    // Starting at methodOffset leaves out inherited methods: only those declared by the object's
    // own class are considered.
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
        const QMetaMethod candidate = meta->method(i);
        if (QString::fromLatin1(candidate.name()) != method)
            continue;
        // The argument types are checked here: invoke() passes them blindly.
        const QList<QByteArray> types = candidate.parameterTypes();
        bool called = false;
        if (types == QList<QByteArray> { "QVariantMap" }) {
            const QVariantMap query = first.toMap();
            // A direct call finishes before invoke returns, so the local map outlives its use. The
            // same holds for the branches below.
            called = candidate.invoke(&api, Qt::DirectConnection, Q_ARG(QVariantMap, query));
        } else if (types == QList<QByteArray> { "QMap<QString,QString>" }) {
            // invoke converts nothing, so the values are copied into a map of exactly the type the
            // method declares. Q_ARG cannot be used for it, since the comma in the type name would
            // split the macro's arguments.
            QMap<QString, QString> query;
            const QVariantMap map = first.toMap();
            for (auto it = map.cbegin(); it != map.cend(); ++it)
                query.insert(it.key(), it.value().toString());
            called = candidate.invoke(
                &api, Qt::DirectConnection, QGenericArgument("QMap<QString,QString>", &query));
        } else if (types == QList<QByteArray> { "QString", "QString" }) {
            called = candidate.invoke(&api, Qt::DirectConnection, Q_ARG(QString, first.toString()),
                Q_ARG(QString, second.toString()));
        }
        // A failed invoke does not end the search: another overload of the same name may still
        // take the result.
        if (called)
            return true;
    }
    log->warn("No login takes the result of {} in this application", u8(method));
    return false;
}

// ----------------------------------------------------------------- Direct Transfer

void UrlDispatcher::refuse_transfer(const QString& key, const QStringList& values)
{
    m_application.prompts().display_warning(
        QStringLiteral("Direct Transfer - ") + app_name(), key, values);
}

// Runs a series of checks, each refusal showing its own message, and only then emits
// directTransferRequested. The feature is looked up after the wait for the server configuration,
// not before it. The signal carries either a local path or, for a call from the web, an empty list
// with the server folder.
void UrlDispatcher::ctx_direct_transfer(
    const std::optional<QString>& path, const std::optional<QString>& folder_path, bool from_web)
{
    Manager& manager = m_application.manager();
    if (!manager.wait_for_server_config()) {
        refuse_transfer(QStringLiteral("DIRECT_TRANSFER_NOT_POSSIBLE"));
        return;
    }
    if (!feature().get(QStringLiteral("direct_transfer"))) {
        refuse_transfer(QStringLiteral("DIRECT_TRANSFER_NOT_ENABLED"));
        return;
    }
    const auto engines = manager.engine_list();
    if (!from_web && path) {
        // A file inside any account's local folder is refused, not just one in the folder of the
        // account chosen later.
        for (const auto& engine : engines) {
            if (is_below(*path, engine->local_folder())) {
                refuse_transfer(QStringLiteral("DIRECT_TRANSFER_NOT_ALLOWED"), { *path });
                return;
            }
        }
        log->info("Direct Transfer of {}", u8(repr(*path)));
    }

    // The user is asked only when there is a choice to make; a single account is taken without a
    // question.
    std::optional<QString> uid;
    if (engines.size() > 1)
        uid = select_account(engines);
    else if (engines.size() == 1)
        uid = engines.front()->uid();
    // Covers no account at all and a cancelled chooser alike. The engine is looked up again
    // because the chooser runs an event loop, during which the account may have gone.
    if (!uid || !manager.get_engine(*uid)) {
        refuse_transfer(QStringLiteral("DIRECT_TRANSFER_NO_ACCOUNT"));
        return;
    }
    QStringList paths;
    if (path && !from_web)
        paths << *path;
    Q_EMIT directTransferRequested(*uid, paths, folder_path.value_or(QString()));
}

std::optional<QString> UrlDispatcher::select_account(
    const std::vector<std::shared_ptr<Engine>>& engines)
{
    // The dialog lives on the stack and takes over the widgets through its layout, so all of them
    // are freed on return.
    QDialog dialog;
    dialog.setObjectName(QStringLiteral("accountChooser"));
    dialog.setWindowTitle(
        m_application.translate(QStringLiteral("DIRECT_TRANSFER_WINDOW_TITLE"), { app_name() }));
    dialog.setWindowIcon(m_application.icon());
    auto* layout = new QVBoxLayout(&dialog);
    auto* label = new QLabel(m_application.translate(QStringLiteral("SELECT_ACCOUNT")));
    // Keeps any markup-like characters in the translated text from being read as rich text.
    label->setTextFormat(Qt::PlainText);
    auto* accounts = new QComboBox;
    accounts->setObjectName(QStringLiteral("accounts"));
    // Filled in step with the combo box, so that an index in one is the same account in the other.
    // Sorting or filtering the box alone would pick the wrong account.
    QStringList uids;
    for (const auto& engine : engines) {
        uids << engine->uid();
        accounts->addItem(engine->get_user_full_name(engine->remote_user()) + QStringLiteral(" • ")
            + engine->server_url());
    }
    // Only logs: the choice itself is read after the dialog closes, so an untouched box still
    // yields its first entry.
    connect(accounts, qOverload<int>(&QComboBox::activated), &dialog, [&uids](int index) {
        if (index >= 0 && index < uids.size())
            log->debug("Account picked: {}", u8(uids[index]));
    });
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(label);
    layout->addWidget(accounts);
    layout->addWidget(buttons);

    // Only OK chooses: Cancel, Escape and the close button all cancel.
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    // The index is -1 when the box has no entry, which counts as no choice.
    const int index = accounts->currentIndex();
    if (index < 0 || index >= uids.size())
        return std::nullopt;
    return uids[index];
}

} // namespace qferrow
