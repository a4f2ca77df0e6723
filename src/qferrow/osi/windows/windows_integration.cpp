#include "qferrow/osi/windows/windows_integration.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

#include "qferrow/config_file.h"
#include "qferrow/constants.h"
#include "qferrow/engine/engine.h"
#include "qferrow/logger.h"
#include "qferrow/manager.h"
#include "qferrow/options.h"
#include "qferrow/osi/json_text.h"
#include "qferrow/osi/windows/windows_extension_listener.h"
#include "qferrow/repr.h"
#include "qferrow/translator.h"

namespace qferrow {

namespace {

const auto log = get_logger("qferrow.osi.windows");

const QString CASCADE = QStringLiteral("shell\\") + QString::fromUtf8(APP_NAME);
// Both cascades take their items from the "*" class.
const QString FILES_CASCADE = QStringLiteral("Software\\Classes\\*\\") + CASCADE;
const QString FOLDERS_CASCADE = QStringLiteral("Software\\Classes\\directory\\") + CASCADE;

struct MenuItem
{
    const char* label;
    const char* command;
    const char* icon;
};

const MenuItem MENU_ITEMS[] = {
    { "CONTEXT_MENU_1", "access-online", "shell32.dll,17" },
    { "CONTEXT_MENU_2", "copy-share-link", "shell32.dll,134" },
    { "CONTEXT_MENU_3", "edit-metadata", "imageres.dll,289" },
    { "CONTEXT_MENU_4", "direct-transfer", "imageres.dll,277" },
};

// A Windows path with forward slashes, whatever system runs the logic.
QString slashed(const QString& path)
{
    return QDir::cleanPath(QString(path).replace(QLatin1Char('\\'), QLatin1Char('/')));
}

// Windows paths compare without regard to case or separator form.
QString comparable(const QString& path)
{
    QString clean = slashed(path);
    while (clean.size() > 1 && clean.endsWith(QLatin1Char('/')))
        clean.chop(1);
    return clean.toCaseFolded();
}

bool same_folder(const QString& a, const QString& b)
{
    return comparable(a) == comparable(b);
}

// "C:\x", "\\server\share", "/x": a folder; anything else is a bare name.
bool is_absolute(const QString& path)
{
    static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:[\\\\/]"));
    return path.startsWith(QLatin1Char('/')) || path.startsWith(QLatin1Char('\\'))
        || drive.match(path).hasMatch();
}

QString last_name(const QString& path)
{
    const QString clean = slashed(path);
    return clean.mid(clean.lastIndexOf(QLatin1Char('/')) + 1);
}

} // namespace

WindowsIntegration::WindowsIntegration(Manager* manager, WindowsLayers layers)
    : AbstractOSIntegration(manager)
    , m_backend(std::move(layers.registry))
    , m_shell(std::move(layers.shell))
    , m_registry(*m_backend)
    , m_executable(layers.executable.isEmpty()
              ? QDir::toNativeSeparators(QCoreApplication::applicationFilePath())
              : layers.executable)
{ }

QString WindowsIntegration::executable_folder() const
{
    return QFileInfo(QDir::fromNativeSeparators(m_executable)).absolutePath();
}

// ----------------------------------------------------------------- overlays

void WindowsIntegration::enable_overlay()
{
    m_registry.write(QString::fromLatin1(OVERLAYS_REGISTRY_KEY),
        RegistryTexts { { QStringLiteral("EnableOverlay"), QStringLiteral("1") } });
}

void WindowsIntegration::disable_overlay()
{
    m_registry.write(QString::fromLatin1(OVERLAYS_REGISTRY_KEY),
        RegistryTexts { { QStringLiteral("EnableOverlay"), QStringLiteral("0") } });
}

void WindowsIntegration::set_filter_folders(const QStringList& paths)
{
    m_registry.write(QString::fromLatin1(OVERLAYS_REGISTRY_KEY),
        RegistryTexts { { QStringLiteral("FilterFolders"), json_array_text(paths) } });
}

void WindowsIntegration::update_explorer(const QString& path)
{
    m_shell->notify_updated(QDir::toNativeSeparators(path));
}

void WindowsIntegration::refresh_files(const QStringList& paths)
{
    for (const QString& path : paths)
        update_explorer(path);
}

QStringList WindowsIntegration::account_folders() const
{
    QStringList folders;
    if (manager()) {
        for (const auto& [uid, engine] : manager()->engines())
            folders << QDir::toNativeSeparators(engine->local_folder());
    }
    return folders;
}

void WindowsIntegration::write_filter_folders(QStringList folders)
{
    // A set: one entry per folder, in a stable order.
    folders.removeDuplicates();
    folders.sort(Qt::CaseInsensitive);
    set_filter_folders(folders);
}

void WindowsIntegration::do_init()
{
    const QStringList folders = account_folders();
    if (folders.isEmpty())
        return;
    write_filter_folders(folders);
    enable_overlay();
}

void WindowsIntegration::do_cleanup()
{
    disable_overlay();
}

void WindowsIntegration::do_watch_folder(const QString& folder)
{
    if (!manager())
        return;
    log->debug("Adding {} to the overlay folders", u8(folder));
    QStringList folders = account_folders();
    folders << QDir::toNativeSeparators(folder);
    write_filter_folders(folders);
    log->info("Explorer now badges {}", u8(folder));
}

void WindowsIntegration::do_unwatch_folder(const QString& folder)
{
    if (!manager())
        return;
    log->debug("Removing {} from the overlay folders", u8(folder));
    QStringList folders;
    for (const QString& kept : account_folders()) {
        if (!same_folder(kept, folder))
            folders << kept;
    }
    write_filter_folders(folders);
    log->info("Explorer no longer badges {}", u8(folder));
}

void WindowsIntegration::do_send_sync_status(const DocPair& pair, const QString& path)
{
    Q_UNUSED(pair)
    // Explorer then asks the add-on, which asks the listener ("getFileIconId").
    try {
        update_explorer(path);
    } catch (const std::exception& error) {
        log->error("Could not refresh the badge of {}: {}", u8(path), error.what());
    }
}

// ----------------------------------------------------------------- context menu

void WindowsIntegration::register_contextual_menu_entry(
    const QString& label, const QString& command_line, const QString& icon, int n)
{
    const QString key = FILES_CASCADE + QStringLiteral("\\shell\\item%1").arg(n);
    m_registry.write(key,
        RegistryTexts { { QStringLiteral("MUIVerb"), label }, { QStringLiteral("Icon"), icon } });
    m_registry.write(key + QStringLiteral("\\command"), command_line);
}

void WindowsIntegration::do_register_contextual_menu()
{
    log->info("Registering contextual menu");
    const QString quoted = QLatin1Char('"') + m_executable + QLatin1Char('"');
    const RegistryTexts cascade { { QStringLiteral("Icon"), quoted + QStringLiteral(",0") },
        { QStringLiteral("MUIVerb"), QString::fromUtf8(APP_NAME) },
        { QStringLiteral("ExtendedSubCommandsKey"),
            QStringLiteral("*\\") + CASCADE + QLatin1Char('\\') } };
    m_registry.write(FILES_CASCADE, cascade);
    m_registry.write(FOLDERS_CASCADE, cascade);
    int n = 0;
    for (const MenuItem& item : MENU_ITEMS) {
        ++n;
        const QString command_line = quoted + QLatin1Char(' ') + QString::fromLatin1(item.command)
            + QStringLiteral(" --file \"%1\"");
        register_contextual_menu_entry(Translator::get(QString::fromLatin1(item.label)),
            command_line, QString::fromLatin1(item.icon), n);
    }
}

void WindowsIntegration::do_unregister_contextual_menu()
{
    log->info("Unregistering contextual menu");
    m_registry.delete_key(FILES_CASCADE);
    m_registry.delete_key(FOLDERS_CASCADE);
}

// ----------------------------------------------------------------- start at log-in

QString WindowsIntegration::startup_command() const
{
    // Quoted: with a blank in the path, Windows would try its prefixes first.
    return QLatin1Char('"') + m_executable + QLatin1Char('"');
}

std::optional<QString> WindowsIntegration::recorded_startup()
{
    const auto values = m_registry.read(QString::fromLatin1(RUN_REGISTRY_KEY));
    if (!values)
        return std::nullopt;
    for (const auto& [name, data] : *values) {
        if (name.compare(QString::fromUtf8(APP_NAME), Qt::CaseInsensitive) == 0)
            return data.is_text() ? data.text : QString();
    }
    return std::nullopt;
}

bool WindowsIntegration::do_startup_enabled()
{
    return recorded_startup().has_value();
}

void WindowsIntegration::do_register_startup()
{
    // Rewritten when it starts another program (the executable moved, or
    // the older unquoted form), so the setting never reads on in vain.
    if (recorded_startup() == startup_command())
        return;
    m_registry.write(QString::fromLatin1(RUN_REGISTRY_KEY),
        RegistryTexts { { QString::fromUtf8(APP_NAME), startup_command() } });
}

void WindowsIntegration::do_unregister_startup()
{
    if (!do_startup_enabled())
        return;
    m_registry.delete_value(QString::fromLatin1(RUN_REGISTRY_KEY), QString::fromUtf8(APP_NAME));
}

// ----------------------------------------------------------------- favourites

QString WindowsIntegration::link_name(const QString& folder)
{
    const QString name = last_name(folder);
    return name.isEmpty() || name == QLatin1String(".") ? QString::fromUtf8(APP_NAME) : name;
}

QString WindowsIntegration::links_folder() const
{
    return QDir(options().get_text(QStringLiteral("home"))).filePath(QStringLiteral("Links"));
}

QStringList WindowsIntegration::link_files(const QString& name) const
{
    const QRegularExpression ours(
        QStringLiteral("^%1( \\(\\d+\\))?\\.lnk$").arg(QRegularExpression::escape(name)),
        QRegularExpression::CaseInsensitiveOption);
    QStringList files;
    const QDir links(links_folder());
    for (const QString& entry : links.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        if (ours.match(entry).hasMatch())
            files << links.filePath(entry);
    }
    return files;
}

void WindowsIntegration::do_register_folder_link(const QString& folder)
{
    // Ours is the shortcut whose target is the folder: another account's
    // folder of the same name keeps its own, and this one takes "<name> (2)".
    const QString name = link_name(folder);
    QString path;
    for (int n = 1; n < 100 && path.isEmpty(); ++n) {
        const QString candidate
            = QDir(links_folder())
                  .filePath(n == 1 ? name + QStringLiteral(".lnk")
                                   : QStringLiteral("%1 (%2).lnk").arg(name).arg(n));
        if (!QFileInfo::exists(candidate)) {
            path = candidate;
            break;
        }
        const auto target = m_shell->shortcut_target(QDir::toNativeSeparators(candidate));
        if (target && same_folder(*target, folder))
            return;
    }
    if (path.isEmpty()) {
        log->warn("Could not create the favorite for {}: no free shortcut name", u8(folder));
        return;
    }
    try {
        QDir().mkpath(links_folder());
        const QString native = QDir::toNativeSeparators(folder);
        m_shell->create_shortcut({ QDir::toNativeSeparators(path), native,
            QDir::toNativeSeparators(QFileInfo(QDir::fromNativeSeparators(folder)).absolutePath()),
            native });
        log->info("Created the favorite {} for {}", u8(path), u8(folder));
    } catch (const std::exception& error) {
        log->warn("Could not create the favorite for {}: {}", u8(folder), error.what());
    }
}

void WindowsIntegration::do_unregister_folder_link(const QString& path)
{
    // An account's folder removes the shortcuts that point at it; a bare
    // name (uninstall: APP_NAME) those whose target has that last name.
    const QString name = link_name(path);
    const bool by_folder = is_absolute(path);
    for (const QString& file : link_files(name)) {
        const auto target = m_shell->shortcut_target(QDir::toNativeSeparators(file));
        if (!target)
            continue;
        const bool ours = by_folder ? same_folder(*target, path)
                                    : last_name(*target).compare(name, Qt::CaseInsensitive) == 0;
        if (!ours)
            continue;
        if (QFile::remove(file))
            log->info("Removed the favorite {}", u8(file));
        else if (QFileInfo::exists(file))
            log->warn("Could not remove the favorite {}", u8(file));
    }
}

// ----------------------------------------------------------------- add-ons

bool WindowsIntegration::do_addons_installed()
{
    return options().get_bool(QStringLiteral("system_wide"))
        || QFileInfo::exists(
            QDir(executable_folder()).filePath(QStringLiteral("addons-installed.txt")));
}

bool WindowsIntegration::do_install_addons()
{
    const QString installer
        = QDir(executable_folder()).filePath(QStringLiteral("quarmo-ferrow-addons.exe"));
    if (!QFileInfo::exists(installer)) {
        log->warn("Addons installer {} not found.", u8(installer));
        return false;
    }
    log->info("Installing addons from {} ...", u8(installer));
    try {
        // Its exit code tells nothing: the marker file does.
        m_shell->run_and_wait(QDir::toNativeSeparators(installer));
    } catch (const std::exception& error) {
        log->error("Could not run the addons installer {}: {}", u8(installer), error.what());
        return false;
    }
    return do_addons_installed();
}

// ----------------------------------------------------------------- every build

std::vector<std::pair<QString, Value>> WindowsIntegration::do_get_system_configuration()
{
    const QString key = QString::fromLatin1(CONFIG_REGISTRY_KEY);
    std::vector<std::pair<QString, Value>> config;
    if (!m_registry.exists(key))
        return config;
    // Only the key's own values: sub-keys such as "Overlays" are not options.
    for (const auto& [name, data] : m_registry.read(key).value_or(RegistryValues())) {
        QString option = name.toLower();
        option.replace(QLatin1Char('-'), QLatin1Char('_'));
        // Data that is no text is no option's kind: the options table
        // refuses it, which stops the start with the fatal-error screen.
        config.emplace_back(option,
            data.is_text() ? Value::from_text(data.text) : Value::unsupported(data.type_name()));
    }
    return config;
}

ExtensionListener* WindowsIntegration::do_get_extension_listener()
{
    return manager() ? new WindowsExtensionListener(*manager()) : nullptr;
}

void WindowsIntegration::do_open_local_file(const QString& path, bool select)
{
    const QString native = QDir::toNativeSeparators(path);
    if (select)
        m_shell->open_selected(native);
    else
        m_shell->open(native);
}

QString WindowsIntegration::do_cb_get()
{
    return m_shell->clipboard();
}

void WindowsIntegration::do_cb_set(const QString& text)
{
    m_shell->set_clipboard(text);
}

} // namespace qferrow
