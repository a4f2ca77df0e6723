// The file-manager extensions' requests, as a local peer could send them:
// each listener's framing, decoding and command table over arbitrary bytes.
// A manager without accounts stands behind them, so a path resolves to none.
#include "fuzz_common.h"
#include "qferrow/manager.h"
#include "qferrow/osi/darwin/darwin_extension_listener.h"
#include "qferrow/osi/windows/windows_extension_listener.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <memory>

namespace {

struct Listeners
{
    Listeners()
    {
        static int argc = 1;
        static char name[] = "fuzz_extension_request";
        static char* argv[] = { name, nullptr };
        app = std::make_unique<QCoreApplication>(argc, argv);
        home.setAutoRemove(true);
        manager = std::make_unique<qferrow::Manager>(home.filePath(".quarmo-ferrow"));
        windows = std::make_unique<qferrow::WindowsExtensionListener>(*manager, 0);
        darwin = std::make_unique<qferrow::DarwinExtensionListener>(*manager, 0);
    }

    std::unique_ptr<QCoreApplication> app;
    QTemporaryDir home;
    std::unique_ptr<qferrow::Manager> manager;
    std::unique_ptr<qferrow::WindowsExtensionListener> windows;
    std::unique_ptr<qferrow::DarwinExtensionListener> darwin;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Listeners listeners;
    const QByteArray request = fuzzing::bytes(data, size);
    for (qferrow::ExtensionListener* listener :
        { static_cast<qferrow::ExtensionListener*>(listeners.windows.get()),
            static_cast<qferrow::ExtensionListener*>(listeners.darwin.get()) }) {
        fuzzing::expect_clean([&] {
            listener->line_end(request);
            listener->is_complete(request);
            listener->handle_request(request);
        });
    }
    return 0;
}
