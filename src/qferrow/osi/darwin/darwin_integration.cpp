/*
 * Turns the base class's do_ hooks into calls on two shared layers: m_cocoa for notifications,
 * favourites, defaults and the URL handler, m_commands for command-line tools. The constructor
 * fixes the executable, bundle and plug-in paths once; the log-in agent and the plug-in
 * registration build on them. do_init enables the extension and sets m_loaded, without which
 * do_cleanup does nothing. Folder, status and menu data leave through post as distributed
 * notifications. A failing pluginkit, favourite or URL handler call is logged, while failures of
 * the clipboard tools, of open and of the log-in agent's file reach the caller as OSError.
 */
#include "qferrow/osi/darwin/darwin_integration.h"

#include <cerrno>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QUrl>

#include "qferrow/constants.h"
#include "qferrow/exceptions.h"
#include "qferrow/logger.h"
#include "qferrow/options.h"
#include "qferrow/osi/darwin/darwin_extension_listener.h"
#include "qferrow/osi/extension.h"
#include "qferrow/repr.h"
#include "qferrow/translator.h"

namespace qferrow {

namespace {

const auto log = get_logger("qferrow.osi.darwin");

// The agent's label and file name, the extension's identifier and the notification names derive
// from this, so changing the constant detaches an agent file that is already installed.
QString bundle_id()
{
    return QString::fromLatin1(BUNDLE_IDENTIFIER);
}

// Gives "exit code 3: no match" when the tool wrote to its error stream, and plain "exit code 3"
// when that is empty or blank.
QString details(const ToolRunner::Result& result)
{
    const QString errors = QString::fromUtf8(result.errors).trimmed();
    return QStringLiteral("exit code %1%2")
        .arg(result.exit_code)
        .arg(errors.isEmpty() ? QString() : QStringLiteral(": ") + errors);
}

// The folder a favourite's URL points at, in a form that compares.
QString url_folder(const QString& url)
{
    // toLocalFile also undoes the percent-encoding, and gives an empty string for a URL that is
    // not a local file; callers see that as "points at no folder".
    const QString path = QUrl(url).toLocalFile();
    if (path.isEmpty())
        return {};
    // An accented letter can be stored as one code point or as a letter plus a combining mark. NFC
    // brings both to one spelling, so equal folders compare equal.
    QString clean = QDir::cleanPath(path).normalized(QString::NormalizationForm_C);
    while (clean.size() > 1 && clean.endsWith(QLatin1Char('/')))
        clean.chop(1);
    return clean;
}

// The counterpart of url_folder for a plain path: both sides of a comparison need the same
// cleaning and NFC form. "/Users/ann/Drive/" becomes "/Users/ann/Drive".
QString comparable(const QString& folder)
{
    return QDir::cleanPath(folder).normalized(QString::NormalizationForm_C);
}

// Without a slash lastIndexOf gives -1, so mid(0) returns the whole text: a bare name is its own
// last name.
QString last_name(const QString& path)
{
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

QVariantMap status_info(const FormattedStatus& status)
{
    return { { QStringLiteral("value"), status.value() }, { QStringLiteral("path"), status.path } };
}

} // namespace

// Both values are escaped, since an ampersand or angle bracket in the path would break the XML.
// The two-argument arg fills both places in one pass, so a "%1" inside the path is left as it is.
// do_register_startup compares these bytes with the file on disk, so a change of layout here makes
// it rewrite installed agents.
QByteArray launch_agent_plist(const QString& program)
{
    // One line, as launchd has always been given it; the path is XML text.
    const QString text
        = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                         "<!DOCTYPE plist PUBLIC \"-//Apple Computer//DTD PLIST 1.0//EN\" "
                         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">"
                         "<plist version=\"1.0\"><dict>"
                         "<key>Label</key><string>%1.agentlauncher</string>"
                         "<key>RunAtLoad</key><true/>"
                         "<key>Program</key><string>%2</string>"
                         "</dict></plist>")
              .arg(bundle_id().toHtmlEscaped(), program.toHtmlEscaped());
    return text.toUtf8();
}

// Slashes are exempt from the encoding so that the path keeps its structure, while a space becomes
// %20. The encoded text is pure ASCII, which makes the Latin-1 conversion lossless.
QString favorite_url(const QString& folder)
{
    return QStringLiteral("file://")
        + QString::fromLatin1(QUrl::toPercentEncoding(folder, QByteArrayLiteral("/")));
}

DarwinIntegration::DarwinIntegration(Manager* manager, DarwinLayers layers)
    : AbstractOSIntegration(manager)
    , m_cocoa(std::move(layers.cocoa))
    , m_commands(
          layers.commands ? std::move(layers.commands) : std::make_shared<ProcessToolRunner>())
    , m_executable(layers.executable.isEmpty()
              ? QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath()
              : layers.executable)
{
    // For "/Applications/X.app/Contents/MacOS/x" the match is at 15, and left(19) keeps
    // "/Applications/X.app". Without a match the executable's own path stands in for the bundle.
    const int app = m_executable.lastIndexOf(QLatin1String(".app"));
    m_bundle_path = app < 0 ? m_executable : m_executable.left(app + 4);
    m_plugin_path = m_bundle_path + QStringLiteral("/Contents/PlugIns/QuarmoFinderSync.appex/");
}

QString DarwinIntegration::finder_sync_identifier()
{
    return bundle_id() + QStringLiteral(".QuarmoFinderSync");
}

// Built from the "home" option at the time of the call, so the agent's path follows that option
// and is not cached.
QString DarwinIntegration::agent_file() const
{
    return QDir(options().get_text(QStringLiteral("home")))
        .filePath(QStringLiteral("Library/LaunchAgents/") + bundle_id() + QStringLiteral(".plist"));
}

// ----------------------------------------------------------------- Finder Sync

void DarwinIntegration::do_init()
{
    // A repeated call after a success runs no tool; after a failure m_loaded is still false, so
    // the next call runs both commands again.
    if (m_loaded)
        return;
    log->info("Telling plugInKit to use the FinderSync");
    try {
        // The first command elects the extension by identifier, the second adds the plug-in by its
        // path. A non-zero exit ends the sequence, so m_loaded means that both succeeded.
        for (const QStringList& arguments :
            { QStringList { QStringLiteral("-e"), QStringLiteral("use"), QStringLiteral("-i"),
                  finder_sync_identifier() },
                QStringList { QStringLiteral("-a"), m_plugin_path } }) {
            const auto result = m_commands->run(QStringLiteral("pluginkit"), arguments);
            if (result.exit_code != 0) {
                log->error("Error while starting FinderSync: pluginkit {}: {}",
                    u8(arguments.join(QLatin1Char(' '))), u8(details(result)));
                return;
            }
        }
        m_loaded = true;
    } catch (const std::exception& error) {
        log->error("Error while starting FinderSync: {}", error.what());
    }
}

// m_loaded is cleared only when pluginkit reports success. After a failure it stays true, so
// another cleanup tries again and do_init still takes the extension as enabled.
void DarwinIntegration::do_cleanup()
{
    if (!m_loaded)
        return;
    log->info("Telling plugInKit to ignore the FinderSync");
    try {
        const auto result = m_commands->run(QStringLiteral("pluginkit"),
            { QStringLiteral("-e"), QStringLiteral("ignore"), QStringLiteral("-i"),
                finder_sync_identifier() });
        if (result.exit_code == 0)
            m_loaded = false;
        else
            log->warn("Error while stopping FinderSync: {}", u8(details(result)));
    } catch (const std::exception& error) {
        log->warn("Error while stopping FinderSync: {}", error.what());
    }
}

// The suffix brings its own leading dot and is appended to the bundle identifier to form the
// notification's name. The receiver matches on that name, so suffixes and the keys in info are a
// contract with the extension.
void DarwinIntegration::post(const char* suffix, const QVariantMap& info)
{
    m_cocoa->post_distributed_notification(bundle_id() + QString::fromLatin1(suffix), info);
}

void DarwinIntegration::post_statuses(const QVariantList& statuses)
{
    post(".syncStatus", { { QStringLiteral("statuses"), statuses } });
}

void DarwinIntegration::do_watch_folder(const QString& folder)
{
    log->info("FinderSync now watching {}", u8(folder));
    post(".watchFolder",
        { { QStringLiteral("operation"), QStringLiteral("watch") },
            { QStringLiteral("path"), folder } });
}

void DarwinIntegration::do_unwatch_folder(const QString& folder)
{
    log->info("FinderSync now ignoring {}", u8(folder));
    post(".watchFolder",
        { { QStringLiteral("operation"), QStringLiteral("unwatch") },
            { QStringLiteral("path"), folder } });
}

// An item that no longer exists yields no status and nothing is posted. Exceptions end here in the
// log, so a failed badge does not disturb the caller.
void DarwinIntegration::do_send_sync_status(const DocPair& pair, const QString& path)
{
    try {
        const auto status = get_formatted_status(&pair, path);
        if (!status)
            return;
        log->debug("Sending status to FinderSync for {}: {}", u8(path), u8(status->value()));
        post_statuses({ status_info(*status) });
    } catch (const std::exception& error) {
        log->error("Error while trying to send status to FinderSync: {}", error.what());
    }
}

void DarwinIntegration::do_send_content_sync_status(const DocPairs& pairs, const QString& folder)
{
    try {
        // The lower bound of 1 keeps the loop advancing when the option is zero or negative. With
        // a size of 50, 120 pairs go out as items 0-49, 50-99 and 100-119; an empty list posts
        // nothing.
        const int batch_size
            = std::max(1, int(options().get_int(QStringLiteral("findersync_batch_size"))));
        for (int first = 0; first < pairs.size(); first += batch_size) {
            const int end = std::min<int>(pairs.size(), first + batch_size);
            QVariantList statuses;
            for (int i = first; i < end; ++i) {
                const QString path = QDir(folder).filePath(pairs[i].local_name.value_or(QString()));
                if (const auto status = get_formatted_status(&pairs[i], path))
                    statuses << status_info(*status);
            }
            log->debug("Sending statuses to FinderSync for children of {} (items {}-{})",
                u8(folder), first, end - 1);
            // Also when every item of the batch is gone: the extension then
            // knows that there is nothing to badge.
            post_statuses(statuses);
        }
    } catch (const std::exception& error) {
        log->error("Error while trying to send statuses to FinderSync: {}", error.what());
    }
}

void DarwinIntegration::do_register_contextual_menu()
{
    QStringList entries;
    // The extension gets the translated texts as a plain list, so the order of CONTEXT_MENU_1 to
    // CONTEXT_MENU_4 is what tells the entries apart.
    for (int n = 1; n <= 4; ++n)
        entries << Translator::get(QStringLiteral("CONTEXT_MENU_%1").arg(n));
    log->debug(
        "Setting the FinderSync contextual menu: {}", u8(entries.join(QStringLiteral(", "))));
    post(".setConfig", { { QStringLiteral("entries"), entries } });
}

// Creates a new listener at each call and keeps no pointer to it; without a manager there is
// nothing for it to serve and the result is null.
ExtensionListener* DarwinIntegration::do_get_extension_listener()
{
    return manager() ? new DarwinExtensionListener(*manager()) : nullptr;
}

// ----------------------------------------------------------------- start at log-in

bool DarwinIntegration::do_startup_enabled()
{
    // Tests that the file exists, not what it says: an agent for another program still counts as
    // enabled until do_register_startup rewrites it.
    return QFileInfo(agent_file()).isFile();
}

void DarwinIntegration::do_register_startup()
{
    const QByteArray content = launch_agent_plist(m_executable);
    const QString file = agent_file();
    // Rewritten when it starts another program (the executable moved), so the
    // setting never reads on while log-in starts nothing.
    if (QFileInfo(file).isFile()) {
        QFile current(file);
        if (current.open(QIODevice::ReadOnly) && current.readAll() == content)
            return;
    }
    const QString folder = QFileInfo(file).absolutePath();
    if (!QFileInfo(folder).isDir()) {
        log->info("Creating the folder {}", u8(folder));
        if (!QDir().mkpath(folder))
            throw OSError(EACCES, QStringLiteral("Cannot create the folder"), folder);
    }
    // QSaveFile writes to a temporary file and puts it in place at commit, so a failed or short
    // write leaves the previous agent file intact. The conditions run in order, and commit is
    // reached only after a full write.
    QSaveFile out(file);
    if (!out.open(QIODevice::WriteOnly) || out.write(content) != content.size() || !out.commit())
        throw OSError(EIO, out.errorString(), file);
    log->info("Registered {} to start at log-in with {}", u8(m_executable), u8(file));
}

void DarwinIntegration::do_unregister_startup()
{
    // An absent agent is the wanted end state, so it is not an error; a file that exists but
    // cannot be removed is.
    if (!do_startup_enabled())
        return;
    const QString file = agent_file();
    log->info("Removing {}", u8(file));
    QFile agent(file);
    if (!agent.remove())
        throw OSError(EACCES, agent.errorString(), file);
}

void DarwinIntegration::do_register_protocol_handlers()
{
    // An unpackaged run has the runtime's bundle, or none: not ours to register.
    const QString identifier = m_cocoa->main_bundle_identifier();
    if (identifier != bundle_id()) {
        log->info("Skipping the URL scheme registration for the bundle {}", u8(repr(identifier)));
        return;
    }
    const QString scheme = QString::fromLatin1(QMFERROW_SCHEME);
    // A refusal is logged and not raised, so the program goes on without being the scheme's
    // handler. Zero means success.
    const long status = m_cocoa->set_default_url_handler(scheme, identifier);
    if (status != 0)
        log->warn(
            "Could not make {} the handler of {}: OSStatus {}", u8(identifier), u8(scheme), status);
    else
        log->info("Registered bundle {} for URL scheme {}", u8(identifier), u8(scheme));
}

// ----------------------------------------------------------------- favourites

void DarwinIntegration::do_register_folder_link(const QString& folder)
{
    const auto items = m_cocoa->favorites();
    // No list at all means that the favourites could not be read, and nothing is inserted, since a
    // duplicate could not be ruled out. An empty list is a valid answer and goes on to the
    // insertion.
    if (!items) {
        log->warn("Could not fetch the Finder favorite list.");
        return;
    }
    // Ours is the item pointing at the folder; another of the same name
    // (pointing elsewhere) neither blocks it nor is taken for it.
    const QString wanted = comparable(folder);
    for (const FavoriteItem& item : *items) {
        if (url_folder(item.url) == wanted)
            return;
    }
    const QString url = favorite_url(folder);
    // The label is taken from the cleaned path: with a trailing slash, as in "/Users/ann/Drive/",
    // last_name would return an empty name.
    switch (m_cocoa->insert_favorite_first(last_name(comparable(folder)), url)) {
    case CocoaLayer::Insertion::Inserted:
        log->info("Registered new favorite in Finder for: {}", u8(folder));
        break;
    case CocoaLayer::Insertion::BadUrl:
        log->warn("Could not generate valid favorite URL for: {}", u8(folder));
        break;
    case CocoaLayer::Insertion::Failed:
        log->warn("Could not add the Finder favorite for: {}", u8(folder));
        break;
    }
}

void DarwinIntegration::do_unregister_folder_link(const QString& path)
{
    const auto items = m_cocoa->favorites();
    if (!items) {
        log->warn("Could not fetch Finder favorites");
        return;
    }
    // An account's folder removes the items pointing at it; a bare name
    // (uninstall: APP_NAME) those whose folder has that last name.
    const bool by_folder = path.startsWith(QLatin1Char('/'));
    const QString wanted = comparable(path);
    bool found = false;
    for (const FavoriteItem& item : *items) {
        const QString target = url_folder(item.url);
        if (target.isEmpty())
            continue;
        // "/Users/ann/Drive" matches that one folder, while a bare "Drive" matches both
        // "/Users/ann/Drive" and "/Volumes/Drive". A failed removal is logged and the loop goes on
        // to the remaining items.
        if (by_folder ? target != wanted : last_name(target) != last_name(wanted))
            continue;
        found = true;
        const long status = m_cocoa->remove_favorite(item);
        if (status != 0)
            log->error(
                "Could not remove the Finder favorite {}: OSStatus {}", u8(item.name), status);
        else
            log->info("Removed the Finder favorite {} ({})", u8(item.name), u8(target));
    }
    if (!found)
        log->info("No Finder favorite for {}", u8(path));
}

// ----------------------------------------------------------------- every build

void DarwinIntegration::do_open_local_file(const QString& path, bool select)
{
    // "-R" reveals the item in Finder instead of opening it. The call does not wait for the tool,
    // so an error that open meets later is not seen here.
    m_commands->start_detached(QStringLiteral("open"),
        select ? QStringList { QStringLiteral("-R"), path } : QStringList { path });
}

void DarwinIntegration::do_cb_set(const QString& text)
{
    const QByteArray input = text.toUtf8();
    // A pointer is passed even for an empty text, so pbcopy still gets a closed, empty input. The
    // bytes need to live only until run returns, as it waits for the tool.
    const auto result = m_commands->run(QStringLiteral("pbcopy"), {}, &input);
    if (result.exit_code != 0)
        throw OSError(
            EIO, QStringLiteral("pbcopy failed, ") + details(result), QStringLiteral("pbcopy"));
}

QString DarwinIntegration::do_cb_get()
{
    const auto result = m_commands->run(QStringLiteral("pbpaste"), {});
    if (result.exit_code != 0)
        throw OSError(
            EIO, QStringLiteral("pbpaste failed, ") + details(result), QStringLiteral("pbpaste"));
    return QString::fromUtf8(result.output);
}

bool DarwinIntegration::do_dark_mode_in_use()
{
    try {
        // The key is absent in the light appearance, so a missing value reads as not dark, as does
        // a failed lookup.
        return m_cocoa->user_default(QStringLiteral("AppleInterfaceStyle"))
                   .value_or(QString())
                   .toLower()
            == QLatin1String("dark");
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace qferrow
