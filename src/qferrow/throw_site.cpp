#include "qferrow/throw_site.h"

#include <cstdlib>
#include <mutex>
#include <typeinfo>

#include <QStringList>

#include <backward.hpp>
#include <dlfcn.h>
#include <execinfo.h>

namespace {

constexpr int MAX_FRAMES = 48;

struct ThrowSite
{
    const void* object = nullptr;
    int count = 0;
    void* frames[MAX_FRAMES];
};

thread_local ThrowSite t_last_throw;

using CxaThrow = void (*)(void*, std::type_info*, void (*)(void*));

} // namespace

// Takes the place of the C++ runtime's throw for the program's own code: it
// notes the stack, then throws as the runtime does. Not marked noreturn:
// <cxxabi.h> declares it first without the attribute, which clang refuses.
extern "C" void __cxa_throw(
    void* object, std::type_info* type, void (*destructor)(void*))
{
    static const CxaThrow real = reinterpret_cast<CxaThrow>(dlsym(RTLD_NEXT, "__cxa_throw"));
    if (!real)
        std::abort(); // a runtime without a throw of its own: nothing could be thrown
    ThrowSite& site = t_last_throw;
    site.object = nullptr;
    site.count = ::backtrace(site.frames, MAX_FRAMES);
    site.object = object;
    real(object, type, destructor);
    __builtin_unreachable();
}

namespace qferrow {

std::vector<void*> throw_site_of(const std::exception& error)
{
    const ThrowSite& site = t_last_throw;
    // The runtime hands the handler the thrown object itself.
    if (!site.object || site.object != dynamic_cast<const void*>(&error))
        return {};
    // The first frame is the throw above.
    return std::vector<void*>(site.frames + 1, site.frames + site.count);
}

std::vector<void*> current_stack()
{
    void* frames[MAX_FRAMES];
    const int count = ::backtrace(frames, MAX_FRAMES);
    return std::vector<void*>(frames + 1, frames + count);
}

QString describe_stack(const std::vector<void*>& addresses)
{
    static std::mutex mutex;
    std::lock_guard<std::mutex> guard(mutex);
    backward::TraceResolver resolver;
    resolver.load_addresses(const_cast<void**>(addresses.data()), int(addresses.size()));
    QStringList lines;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        // Return addresses point after the call.
        const backward::ResolvedTrace trace = resolver.resolve(
            backward::ResolvedTrace(backward::Trace(static_cast<char*>(addresses[i]) - 1, i)));
        const std::string& function
            = trace.source.function.empty() ? trace.object_function : trace.source.function;
        if (!trace.source.filename.empty()) {
            lines << QStringLiteral("  at %1 (%2:%3)")
                         .arg(QString::fromStdString(function),
                             QString::fromStdString(trace.source.filename))
                         .arg(trace.source.line);
        } else {
            lines << QStringLiteral("  at %1 (%2+0x%3)")
                         .arg(QString::fromStdString(function.empty() ? "??" : function),
                             QString::fromStdString(trace.object_filename))
                         .arg(reinterpret_cast<quintptr>(addresses[i]), 0, 16);
        }
    }
    return lines.join(QLatin1Char('\n'));
}

} // namespace qferrow
