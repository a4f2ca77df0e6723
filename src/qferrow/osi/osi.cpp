/*
 * Connects the public desktop operations to the protected do_* hooks that each OS variant
 * overrides, and chooses the variant. get() prefers a factory set by the program and otherwise
 * builds the one class compiled in for this OS. Operations on the OS's settings hand their hook as
 * a lambda to if_frozen and return its answer, while opening a file calls its hook directly. The
 * hooks at the end do nothing, so a variant implements just what its OS offers.
 */
#include "qferrow/osi/osi.h"

#include <QSysInfo>

#include "qferrow/constants.h"
#include "qferrow/exceptions.h"
#include "qferrow/options.h"
#include "qferrow/repr.h"

#if defined(Q_OS_LINUX)
#include "qferrow/osi/linux/linux_integration.h"
#elif defined(Q_OS_MACOS)
#include "qferrow/osi/darwin/darwin_integration.h"
#elif defined(Q_OS_WIN)
#include "qferrow/osi/windows/windows_integration.h"
#endif

namespace qferrow {

namespace {

// The static is built at first use, so the order in which other static objects start does not
// matter. Reads and assignments through the reference take no lock: set the factory before other
// threads call get().
OSIntegrationFactory& factory_override()
{
    static OSIntegrationFactory factory;
    return factory;
}

} // namespace

AbstractOSIntegration::AbstractOSIntegration(Manager* manager)
    : m_manager(manager)
{ }

AbstractOSIntegration::~AbstractOSIntegration() = default;

std::unique_ptr<AbstractOSIntegration> AbstractOSIntegration::get(Manager* manager)
{
    // An empty std::function tests false and leads to the built-in variant. This is a reference,
    // not a copy, so a factory must not replace itself while it runs.
    if (const auto& factory = factory_override())
        return factory(manager);
        // Only the running OS's variant is compiled in: each needs its OS's libraries.
#if defined(Q_OS_LINUX)
    return std::make_unique<LinuxIntegration>(manager);
#elif defined(Q_OS_MACOS)
    return std::make_unique<DarwinIntegration>(manager, native_darwin_layers());
#elif defined(Q_OS_WIN)
    return std::make_unique<WindowsIntegration>(manager, native_windows_layers());
#else
    // An unsupported OS still compiles and fails only here, when get() is called without a factory
    // set.
    throw RuntimeError(QStringLiteral("OS not supported: %1").arg(repr(QSysInfo::kernelType())));
#endif
}

void set_os_integration_factory(OSIntegrationFactory factory)
{
    factory_override() = std::move(factory);
}

void set_os_integration_factory(std::function<std::unique_ptr<AbstractOSIntegration>()> factory)
{
    // Wrapped in the lambda below, an empty function would make a non-empty override that throws
    // std::bad_function_call in get(); it is passed on as empty instead.
    if (!factory) {
        factory_override() = {};
        return;
    }
    factory_override() = [factory = std::move(factory)](Manager*) { return factory(); };
}

// ----------------------------------------------------------------- every build

void AbstractOSIntegration::open_local_file(const QString& path, bool select)
{
    do_open_local_file(path, select);
}

// The results are dropped, so a step that returns false does not keep the next from running. The
// bare application name serves as the path because removal goes by the last name.
void AbstractOSIntegration::uninstall()
{
    unregister_startup();
    unregister_folder_link(QString::fromLatin1(APP_NAME));
    unregister_contextual_menu();
}

// ----------------------------------------------------------------- packaged builds only

bool AbstractOSIntegration::startup_enabled()
{
    // This lambda returns the hook's answer, so false means either not registered or not a
    // packaged build.
    return if_frozen([this] { return do_startup_enabled(); });
}

bool AbstractOSIntegration::register_startup()
{
    return if_frozen([this] { do_register_startup(); });
}

bool AbstractOSIntegration::unregister_startup()
{
    return if_frozen([this] { do_unregister_startup(); });
}

// True does not prove that the handler is in place: the Linux hook logs its failures and returns
// normally, also when it finds no AppImage path.
bool AbstractOSIntegration::register_protocol_handlers()
{
    return if_frozen([this] { do_register_protocol_handlers(); });
}

// The lambda borrows `folder` by reference, so it has to run before this method returns; a
// deferred call would need a copy. The same holds for the other operations with parameters.
bool AbstractOSIntegration::watch_folder(const QString& folder)
{
    return if_frozen([&] { do_watch_folder(folder); });
}

bool AbstractOSIntegration::unwatch_folder(const QString& folder)
{
    return if_frozen([&] { do_unwatch_folder(folder); });
}

bool AbstractOSIntegration::send_sync_status(const DocPair& pair, const QString& path)
{
    return if_frozen([&] { do_send_sync_status(pair, path); });
}

// LinuxIntegration has no override for this hook, so there the empty base version runs.
bool AbstractOSIntegration::send_content_sync_status(const DocPairs& pairs, const QString& folder)
{
    return if_frozen([&] { do_send_content_sync_status(pairs, folder); });
}

bool AbstractOSIntegration::register_contextual_menu()
{
    return if_frozen([this] { do_register_contextual_menu(); });
}

bool AbstractOSIntegration::unregister_contextual_menu()
{
    return if_frozen([this] { do_unregister_contextual_menu(); });
}

bool AbstractOSIntegration::register_folder_link(const QString& folder)
{
    return if_frozen([&] { do_register_folder_link(folder); });
}

bool AbstractOSIntegration::unregister_folder_link(const QString& path)
{
    return if_frozen([&] { do_unregister_folder_link(path); });
}

bool AbstractOSIntegration::init()
{
    return if_frozen([this] { do_init(); });
}

bool AbstractOSIntegration::cleanup()
{
    return if_frozen([this] { do_cleanup(); });
}

// ----------------------------------------------------------------- the do-nothing base

void AbstractOSIntegration::do_open_local_file(const QString& path, bool select)
{
    Q_UNUSED(path)
    Q_UNUSED(select)
}

void AbstractOSIntegration::do_cb_set(const QString& text)
{
    Q_UNUSED(text)
}

void AbstractOSIntegration::do_watch_folder(const QString& folder)
{
    Q_UNUSED(folder)
}

void AbstractOSIntegration::do_unwatch_folder(const QString& folder)
{
    Q_UNUSED(folder)
}

void AbstractOSIntegration::do_send_sync_status(const DocPair& pair, const QString& path)
{
    Q_UNUSED(pair)
    Q_UNUSED(path)
}

void AbstractOSIntegration::do_send_content_sync_status(
    const DocPairs& pairs, const QString& folder)
{
    Q_UNUSED(pairs)
    Q_UNUSED(folder)
}

void AbstractOSIntegration::do_register_folder_link(const QString& folder)
{
    Q_UNUSED(folder)
}

void AbstractOSIntegration::do_unregister_folder_link(const QString& path)
{
    Q_UNUSED(path)
}

} // namespace qferrow
