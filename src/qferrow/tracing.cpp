/*
 * Reports errors to a Sentry server and leaves a trace when a signal kills the process. The log
 * sink and capture_exception() note raw stack addresses on the failing thread and queue a builder;
 * the client's thread later resolves the addresses and asks EventFilter whether to send.
 * setup_sentry() and shutdown_sentry() exchange the shared client and sink under one mutex. For
 * fatal signals, install_fatal_signal_trace() prepares file, handlers and stack in advance, since
 * a handler may do very little. The last part forbids and restores core dumps.
 */
#include "qferrow/tracing.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <typeinfo>
#include <vector>

#include <QDateTime>
#include <QFile>
#include <QJsonArray>

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/sink.h>

#include <backward.hpp>
#include <cxxabi.h>

#ifdef Q_OS_LINUX
#include <sys/prctl.h>
#endif

#ifdef Q_OS_UNIX
#include <csignal>
#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>
#endif

#include "qferrow/constants.h"
#include "qferrow/exceptions.h"
#include "qferrow/logger.h"
#include "qferrow/logging_filter_patterns.h"
#include "qferrow/options.h"
#include "qferrow/repr.h"
#include "qferrow/sentry_client.h"
#include "quarmo/log.h"

// QFERROW_SENTRY_DSN, the build's setting of the same name.
#include "crash_report_address.h"

namespace qferrow {

namespace {

const auto& module_log()
{
    static const auto log = get_logger("qferrow.tracing");
    return log;
}

} // namespace

QString default_sentry_dsn()
{
    return QString::fromLatin1(QFERROW_SENTRY_DSN);
}

// ----------------------------------------------------------------- which events are sent

EventFilter::EventFilter(std::function<bool()> use_sentry)
    : m_use_sentry(std::move(use_sentry))
{ }

std::optional<QJsonObject> EventFilter::before_send(QJsonObject event, const QJsonObject&)
{
    if (should_ignore(event))
        return std::nullopt;
    return event;
}

// The user's choice is asked for each event and comes first: an event it refuses is not
// remembered, so the same error can still be sent once reporting is switched on. After that, only
// the first event with a given fingerprint passes. It is remembered before the request is made, so
// a repeat is dropped whatever became of the first.
bool EventFilter::should_ignore(const QJsonObject& event)
{
    if (m_use_sentry) {
        try {
            if (!m_use_sentry())
                return true;
        } catch (...) {
            return true; // the choice cannot be read: do not send
        }
    }
    const QStringList print = fingerprint(event);
    std::lock_guard<std::mutex> guard(m_mutex);
    return !m_seen.insert(print).second;
}

namespace {

// Looks for the frames that identify an event: those of the first exception, else those of the
// first thread that has some. Exceptions may be a plain array or an object with "values". A
// missing or mistyped step reads as empty, so nothing here fails on an odd event.
QJsonArray frames_of(const QJsonObject& event)
{
    const QJsonValue exception = event.value(QLatin1String("exception"));
    const QJsonArray exceptions = exception.isArray()
        ? exception.toArray()
        : exception.toObject().value(QLatin1String("values")).toArray();
    if (!exceptions.isEmpty()) {
        const QJsonArray frames = exceptions.first()
                                      .toObject()
                                      .value(QLatin1String("stacktrace"))
                                      .toObject()
                                      .value(QLatin1String("frames"))
                                      .toArray();
        if (!frames.isEmpty())
            return frames;
    }
    const QJsonArray threads
        = event.value(QLatin1String("threads")).toObject().value(QLatin1String("values")).toArray();
    for (const QJsonValue& thread : threads) {
        const QJsonArray frames = thread.toObject()
                                      .value(QLatin1String("stacktrace"))
                                      .toObject()
                                      .value(QLatin1String("frames"))
                                      .toArray();
        if (!frames.isEmpty())
            return frames;
    }
    return {};
}

} // namespace

// Events with the same frames count as one, whatever their messages say. Frames at b.cpp:7 and
// a.cpp:12 give the sorted list "a.cpp:12", "b.cpp:7".
QStringList EventFilter::fingerprint(const QJsonObject& event)
{
    QStringList print;
    for (const QJsonValue& value : frames_of(event)) {
        const QJsonObject frame = value.toObject();
        const QString file = frame.value(QLatin1String("filename")).toString();
        if (!file.isEmpty())
            print << file + QLatin1Char(':')
                    + QString::number(frame.value(QLatin1String("lineno")).toInt());
        else // no debug information: the binary and the address stand in
            print << frame.value(QLatin1String("package")).toString() + QLatin1Char(':')
                    + frame.value(QLatin1String("instruction_addr")).toString();
    }
    // Without frames, the logger, the message and each exception's type and value tell events
    // apart. The log sink writes the message as an object with "formatted"; a plain string is read
    // as well.
    if (print.isEmpty()) {
        const QJsonValue message = event.value(QLatin1String("message"));
        print << QLatin1String("logger:") + event.value(QLatin1String("logger")).toString()
              << QLatin1String("message:")
                + (message.isObject()
                        ? message.toObject().value(QLatin1String("formatted")).toString()
                        : message.toString());
        const QJsonValue exception = event.value(QLatin1String("exception"));
        const QJsonArray exceptions = exception.isArray()
            ? exception.toArray()
            : exception.toObject().value(QLatin1String("values")).toArray();
        for (const QJsonValue& item : exceptions)
            print << QLatin1String("exception:")
                    + item.toObject().value(QLatin1String("type")).toString() + QLatin1Char(':')
                    + item.toObject().value(QLatin1String("value")).toString();
    }
    print.sort();
    return print;
}

// ----------------------------------------------------------------- stacks

namespace {

// Collects bare addresses, at most 64, to keep the work on the failing thread small;
// resolve_frames() finds names and lines later.
std::vector<void*> capture_stack()
{
    backward::StackTrace trace;
    trace.load_here(64);
    std::vector<void*> addresses;
    addresses.reserve(trace.size());
    for (std::size_t i = 0; i < trace.size(); ++i)
        addresses.push_back(trace[i].addr);
    return addresses;
}

// Frames of the logging and reporting machinery on top of every captured stack.
bool is_machinery(const QJsonObject& frame)
{
    // A frame without a function name counts as machinery too. resolve_frames() strips only the
    // unbroken run on top, so a match further down is kept.
    const QString function = frame.value(QLatin1String("function")).toString();
    const QString file = frame.value(QLatin1String("filename")).toString();
    return function.isEmpty() || function.contains(QLatin1String("spdlog::"))
        || function.contains(QLatin1String("backward::"))
        || file.contains(QLatin1String("/spdlog/")) || file.contains(QLatin1String("/fmt/"))
        || file.endsWith(QLatin1String("backward.hpp"))
        || file.endsWith(QLatin1String("qferrow/tracing.cpp"));
}

QJsonObject frame_at(const std::string& function, const std::string& file, unsigned line,
    const backward::ResolvedTrace& trace)
{
    QJsonObject frame;
    frame.insert(QLatin1String("function"), QString::fromStdString(function));
    if (!file.empty()) {
        frame.insert(QLatin1String("filename"), QString::fromStdString(file));
        frame.insert(QLatin1String("lineno"), static_cast<int>(line));
    }
    frame.insert(QLatin1String("package"), QString::fromStdString(trace.object_filename));
    frame.insert(QLatin1String("instruction_addr"),
        QStringLiteral("0x%1").arg(reinterpret_cast<quintptr>(trace.addr), 0, 16));
    return frame;
}

// Sentry frames, oldest call first, inlined calls as frames of their own.
// Resolution reads the debugging information of the process once, on the
// reporting thread.
QJsonArray resolve_frames(const std::vector<void*>& addresses)
{
    // One resolver serves every event, so what it has loaded is used again; the mutex lets one
    // thread at a time use it.
    static std::mutex mutex;
    static backward::TraceResolver resolver;
    std::lock_guard<std::mutex> guard(mutex);
    resolver.load_addresses(addresses.data(), static_cast<int>(addresses.size()));
    std::vector<QJsonObject> newest_first;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        if (!addresses[i] || addresses[i] == reinterpret_cast<void*>(~quintptr(0)))
            continue;
        const backward::ResolvedTrace trace
            = resolver.resolve(backward::ResolvedTrace(backward::Trace(addresses[i], i)));
        // inliners[0] is the innermost inlined call; each gives the place of
        // the call in the next outer function.
        const auto& inliners = trace.inliners;
        // The place moves outwards with each step. Say the address lies at a.h:10 in f, which was
        // inlined into g at g.cpp:20: the loop adds f at a.h:10, then file and line become
        // g.cpp:20, and the frame added after the loop is g at that place.
        const std::string* file = &trace.source.filename;
        unsigned line = trace.source.line;
        for (const auto& inlined : inliners) {
            newest_first.push_back(frame_at(inlined.function, *file, line, trace));
            file = &inlined.filename;
            line = inlined.line;
        }
        const std::string& outer
            = trace.object_function.empty() ? trace.source.function : trace.object_function;
        newest_first.push_back(frame_at(outer, *file, line, trace));
    }
    std::size_t first = 0;
    while (first < newest_first.size() && is_machinery(newest_first[first]))
        ++first;
    QJsonArray frames;
    // Walks backwards to put the oldest call first and stops before the machinery. When all frames
    // are machinery the array is empty, and the fingerprint falls back to the message.
    for (std::size_t i = newest_first.size(); i > first; --i)
        frames.append(newest_first[i - 1]);
    return frames;
}

QString iso_time(std::chrono::system_clock::time_point time)
{
    const qint64 ms
        = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs);
}

// typeid of the reference gives the object's dynamic type, not std::exception. The demangled name
// comes from malloc, hence std::free, which accepts null; when demangling fails the raw name is
// used.
QString type_name(const std::exception& error)
{
    const char* mangled = typeid(error).name();
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    const QString name = QString::fromLatin1(status == 0 && demangled ? demangled : mangled);
    std::free(demangled);
    return name;
}

// Errors logged at ERROR or above become events with the logging stack.
class SentryLogSink final : public spdlog::sinks::sink
{
public:
    explicit SentryLogSink(std::shared_ptr<SentryClient> client)
        : m_client(std::move(client))
    {
        set_level(spdlog::level::err);
    }

    void log(const spdlog::details::log_msg& msg) override
    {
        // off is the highest level in spdlog's order, so it would pass the first test.
        if (msg.level < spdlog::level::err || msg.level == spdlog::level::off)
            return;
        try {
            // Everything is copied into owned values here: the message's buffers belong to the
            // logging call, while the builder runs later on the client's thread. The stack, too,
            // can only be taken on the thread that logs.
            std::vector<void*> stack = capture_stack();
            const QString logger = QString::fromUtf8(
                msg.logger_name.data(), static_cast<int>(msg.logger_name.size()));
            const QString message
                = QString::fromUtf8(msg.payload.data(), static_cast<int>(msg.payload.size()));
            const QString level = msg.level == spdlog::level::critical ? QStringLiteral("fatal")
                                                                       : QStringLiteral("error");
            const qint64 thread = static_cast<qint64>(msg.thread_id);
            const QString time = iso_time(msg.time);
            m_client->capture([=] {
                QJsonObject event { { "level", level }, { "logger", logger }, { "timestamp", time },
                    { "message", QJsonObject { { "formatted", message } } } };
                QJsonObject current { { "id", thread }, { "current", true } };
                current.insert(QLatin1String("stacktrace"),
                    QJsonObject { { "frames", resolve_frames(stack) } });
                event.insert(
                    QLatin1String("threads"), QJsonObject { { "values", QJsonArray { current } } });
                return event;
            });
        } catch (...) {
            // Reporting must never break logging.
        }
    }
    void flush() override { }
    void set_pattern(const std::string&) override { }
    void set_formatter(std::unique_ptr<spdlog::formatter>) override { }

private:
    std::shared_ptr<SentryClient> m_client;
};

struct SentryState
{
    std::mutex mutex;
    std::shared_ptr<SentryClient> client;
    std::shared_ptr<SentryLogSink> sink;
};

SentryState& sentry_state()
{
    static SentryState state;
    return state;
}

// The caller gets a reference of its own, so a shutdown on another thread cannot destroy the
// client while it is in use.
std::shared_ptr<SentryClient> current_client()
{
    SentryState& state = sentry_state();
    std::lock_guard<std::mutex> guard(state.mutex);
    return state.client;
}

} // namespace

// ----------------------------------------------------------------- set-up

bool setup_sentry(std::function<bool()> use_sentry)
{
    // An earlier client and sink go first, so that errors are not reported twice. A call that
    // returns false below therefore leaves reporting off.
    shutdown_sentry();
    if (qgetenv("SKIP_SENTRY") == "1")
        return false;
    // SENTRY_DSN counts as soon as it is set: an empty value turns reporting off instead of
    // falling back to the built-in address.
    const QString dsn = qEnvironmentVariableIsSet("SENTRY_DSN") ? qEnvironmentVariable("SENTRY_DSN")
                                                                : default_sentry_dsn();
    if (dsn.isEmpty())
        return false;
    const std::optional<SentryDsn> parsed = SentryDsn::parse(dsn);
    if (!parsed) {
        module_log()->warn("Invalid crash-report address {}, crash reporting is off",
            repr(mask_secrets(dsn)).toStdString());
        return false;
    }
    QString environment = qEnvironmentVariable("SENTRY_ENV");
    if (environment.isEmpty())
        environment = QStringLiteral("production");

    // The filter calls this for each event, so a changed option takes effect without another
    // set-up.
    if (!use_sentry)
        use_sentry = [] { return options().get_bool(QStringLiteral("use_sentry")); };
    auto filter = std::make_shared<EventFilter>(std::move(use_sentry));
    SentryClient::Settings settings;
    settings.dsn = *parsed;
    settings.environment = environment;
    settings.release = QString::fromLatin1(APP_VERSION);
    settings.before_send = [filter](QJsonObject event) { return filter->before_send(event); };
    auto client = std::make_shared<SentryClient>(std::move(settings));
    auto sink = std::make_shared<SentryLogSink>(client);
    {
        SentryState& state = sentry_state();
        std::lock_guard<std::mutex> guard(state.mutex);
        state.client = client;
        state.sink = sink;
    }
    // Comes last, when client and sink are in place: from here on logged errors become events.
    quarmo::log::shared_sink()->add_sink(sink);
    return true;
}

// Takes both out under the mutex but finishes outside it, since destroying the client waits for
// its thread. The sink leaves the logger first, so that it brings no new events, and is released
// before the client because its reference would keep the client alive.
void shutdown_sentry()
{
    std::shared_ptr<SentryClient> client;
    std::shared_ptr<SentryLogSink> sink;
    {
        SentryState& state = sentry_state();
        std::lock_guard<std::mutex> guard(state.mutex);
        client = std::move(state.client);
        sink = std::move(state.sink);
    }
    if (sink)
        quarmo::log::shared_sink()->remove_sink(sink);
    sink.reset();
    client.reset(); // sends what is queued, within its shutdown delay
}

bool sentry_enabled()
{
    return current_client() != nullptr;
}

void set_sentry_context(const QString& name, const QJsonObject& context)
{
    if (auto client = current_client())
        client->set_context(name, context);
}

bool flush_sentry(int timeout_ms)
{
    auto client = current_client();
    return client && client->flush(timeout_ms);
}

// The stack is that of this call, where the error is handled, not that of the throw. Type and text
// are copied at once, as the error object may be gone when the builder runs.
void capture_exception(const std::exception& error)
{
    auto client = current_client();
    if (!client)
        return;
    std::vector<void*> stack = capture_stack();
    const QString type = type_name(error);
    const QString value = QString::fromUtf8(error.what());
    const QString time = iso_time(std::chrono::system_clock::now());
    client->capture([=] {
        QJsonObject exception { { "type", type }, { "value", value } };
        exception.insert(
            QLatin1String("stacktrace"), QJsonObject { { "frames", resolve_frames(stack) } });
        return QJsonObject { { "level", "error" }, { "timestamp", time },
            { "exception", QJsonObject { { "values", QJsonArray { exception } } } } };
    });
}

// ----------------------------------------------------------------- fatal-signal trace

#ifdef Q_OS_UNIX

namespace {

// Shared with the signal handlers. g_trace_fd is -1 until a file is open; g_fatal turns true at
// the first fatal signal and is not cleared again; through g_dump_answered a signalled thread
// tells the crashing one that its stack is written. g_dump_signal is set before the handlers are
// installed, because SIGRTMIN need not be a compile-time constant.
std::atomic<int> g_trace_fd { -1 };
std::atomic<bool> g_fatal { false };
std::atomic<int> g_dump_answered { 0 };
int g_dump_signal = 0;
const int FATAL_SIGNALS[] = { SIGSEGV, SIGFPE, SIGABRT, SIGBUS, SIGILL };

// Only async-signal-safe calls below, up to the symbolised trace.

void write_text(int fd, const char* text)
{
    // A short write goes on with the rest and EINTR is tried again; any other failure ends the
    // text quietly, as a handler has nobody to tell.
    std::size_t size = std::strlen(text);
    while (size > 0) {
        const ssize_t written = ::write(fd, text, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        text += written;
        size -= static_cast<std::size_t>(written);
    }
}

// Fills the buffer from its end: for -42 it stores '2', '4', then '-', and writes "-42". Negating
// as unsigned keeps the lowest long from overflowing, the do loop gives 0 its digit, and 24 bytes
// hold the 19 digits, sign and closing zero of a 64-bit value.
void write_number(int fd, long number)
{
    char buffer[24];
    int at = sizeof buffer;
    buffer[--at] = '\0';
    unsigned long value = number < 0 ? 0UL - static_cast<unsigned long>(number)
                                     : static_cast<unsigned long>(number);
    do {
        buffer[--at] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    if (number < 0)
        buffer[--at] = '-';
    write_text(fd, buffer + at);
}

const char* signal_name(int signal)
{
    switch (signal) {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGFPE:
        return "SIGFPE";
    case SIGABRT:
        return "SIGABRT";
    case SIGBUS:
        return "SIGBUS";
    case SIGILL:
        return "SIGILL";
    default:
        return "signal";
    }
}

long current_tid()
{
#ifdef SYS_gettid
    return static_cast<long>(::syscall(SYS_gettid));
#else
    return static_cast<long>(::getpid());
#endif
}

void write_stack(int fd, long tid, const char* title)
{
    write_text(fd, title);
    write_number(fd, tid);
    write_text(fd, " (most recent call first):\n");
    // On the stack, because a handler must not allocate; backtrace_symbols_fd writes straight to
    // the descriptor for the same reason.
    void* frames[128];
    const int count = ::backtrace(frames, 128);
    ::backtrace_symbols_fd(frames, count, fd);
}

// Runs on a thread signalled by dump_other_threads() and writes that thread's own stack; with no
// crash going on the signal is ignored. The answer follows the stack, so that the next thread is
// signalled only after this trace is complete, and errno is put back because the interrupted code
// may go on.
void dump_handler(int, siginfo_t*, void*)
{
    if (!g_fatal.load())
        return;
    const int saved = errno;
    write_stack(g_trace_fd.load(), current_tid(), "\nThread ");
    g_dump_answered.store(1);
    errno = saved;
}

void dump_other_threads(int fd)
{
#if defined(__linux__) && defined(SYS_getdents64) && defined(SYS_tgkill)
    // Read with raw system calls, since opendir() allocates and the crash may have struck inside
    // the allocator.
    const int folder = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return;
    const long self = current_tid();
    alignas(8) char buffer[4096];
    for (;;) {
        const long size = ::syscall(SYS_getdents64, folder, buffer, sizeof buffer);
        if (size <= 0)
            break;
        for (long offset = 0; offset < size;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + offset);
            offset += entry->d_reclen;
            // "." and ".." start with no digit, so they give 0 and are skipped, as is the crashing
            // thread itself.
            long tid = 0;
            for (const char* c = entry->d_name; *c >= '0' && *c <= '9'; ++c)
                tid = tid * 10 + (*c - '0');
            if (tid <= 0 || tid == self)
                continue;
            // Cleared before the signal goes out, or a quick answer would be lost. The wait is up
            // to 500 turns of 1 ms, about half a second, so that a thread which blocks the signal
            // cannot hold up the rest.
            g_dump_answered.store(0);
            if (::syscall(SYS_tgkill, ::getpid(), tid, g_dump_signal) != 0)
                continue;
            for (int waited = 0; waited < 500 && !g_dump_answered.load(); ++waited) {
                const timespec pause { 0, 1000000 };
                ::nanosleep(&pause, nullptr);
            }
            if (!g_dump_answered.load()) {
                write_text(fd, "\nThread ");
                write_number(fd, tid);
                write_text(fd, ": no answer\n");
            }
        }
    }
    ::close(folder);
#else
    (void)fd;
#endif
}

// Names and source lines of the crashing thread. Not async-signal-safe: it
// runs last, after the plain traces are written, under an alarm so that a
// crash inside the allocator cannot leave the process hanging.
void write_symbolised_stack(int fd, siginfo_t* info, void* context)
{
    write_text(fd, "\nCurrent thread, with symbols:\n");
    ::alarm(10); // debug information of a big binary loads slowly on a busy machine
    backward::StackTrace trace;
    // The trace starts at the instruction that crashed, taken from the saved registers, which
    // leaves out the handler's own frames. Where that address is not known, the stack is taken
    // from here.
    void* error_address = nullptr;
#if defined(__x86_64__) && defined(REG_RIP)
    if (context)
        error_address = reinterpret_cast<void*>(
            static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    if (context)
        error_address = reinterpret_cast<void*>(static_cast<ucontext_t*>(context)->uc_mcontext.pc);
#endif
    if (error_address)
        trace.load_from(error_address, 48, context, info ? info->si_addr : nullptr);
    else
        trace.load_here(48, context, info ? info->si_addr : nullptr);
    backward::Printer printer;
    printer.snippet = false;
    printer.address = true;
    printer.object = true;
    printer.color_mode = backward::ColorMode::never;
    // fclose() closes the duplicate only, so fd stays open for the caller's last line.
    if (std::FILE* out = ::fdopen(::dup(fd), "a")) {
        printer.print(trace, out);
        std::fclose(out);
    }
    ::alarm(0);
}

// Only the first fatal signal writes a trace, as exchange() lets one caller through. The plain
// stacks come before the symbols because they need the least from a damaged process. At the end
// the default action is restored and the signal raised again, so that the process still ends by
// that signal, with a core dump where allowed.
void fatal_handler(int signal, siginfo_t* info, void* context)
{
    const int fd = g_trace_fd.load();
    if (g_fatal.exchange(true) || fd < 0) {
        // Another thread is writing its trace: give it time, then end.
        const timespec pause { 2, 0 };
        if (fd >= 0)
            ::nanosleep(&pause, nullptr);
    } else {
        const long tid = current_tid();
        write_text(fd, "Fatal signal ");
        write_text(fd, signal_name(signal));
        write_text(fd, " (");
        write_number(fd, signal);
        write_text(fd, ") in thread ");
        write_number(fd, tid);
        write_text(fd, "\n\n");
        write_stack(fd, tid, "Current thread ");
        dump_other_threads(fd);
        write_symbolised_stack(fd, info, context);
        write_text(fd, "\n");
    }
    struct sigaction fallback
    {
    };
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    ::raise(signal); // delivered with the default action once this handler returns
}

// Gives the handler room to run after a stack overflow. The vector must not be resized once
// installed, since the kernel keeps its address.
std::vector<char>& alternate_stack()
{
    static std::vector<char> stack(256 * 1024);
    return stack;
}

} // namespace

// May be called again to change the file: the handlers are installed once and read the descriptor
// from g_trace_fd. When the new file cannot be opened, OSError is thrown and the earlier one stays
// in use.
void install_fatal_signal_trace(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        throw OSError(errno, QStringLiteral("Cannot open the fatal-signal trace file"), path);

    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local {};
    localtime_r(&seconds, &local);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    // The part below the second, padded to six digits: 5.000042 s gives 42 and is written as
    // ".000042".
    const long micros = static_cast<long>(
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count()
        % 1000000);
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%06ld", micros);
    write_text(fd, "\n\n\n>>> ");
    write_text(fd, stamp);
    write_text(fd, fraction);
    write_text(fd, "\n");

    // The new descriptor is in place before the old one is closed, so g_trace_fd does not name a
    // closed file.
    const int previous = g_trace_fd.exchange(fd);
    if (previous >= 0)
        ::close(previous);
    module_log()->info("Enabled the fatal-signal trace file {}", repr(path).toStdString());

    static std::once_flag installed;
    std::call_once(installed, [] {
        // backtrace() loads its unwinder on first use: not inside a handler.
        void* warm[4];
        ::backtrace(warm, 4);

        // An alternate stack belongs to the calling thread alone, so the thread that makes the
        // first call gets it.
        stack_t stack {};
        stack.ss_sp = alternate_stack().data();
        stack.ss_size = alternate_stack().size();
        ::sigaltstack(&stack, nullptr);

        g_dump_signal = SIGRTMIN + 4;
        struct sigaction dump
        {
        };
        dump.sa_sigaction = &dump_handler;
        // The signalled threads are healthy: SA_RESTART resumes many of the system calls that the
        // dump interrupts.
        dump.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&dump.sa_mask);
        ::sigaction(g_dump_signal, &dump, nullptr);

        struct sigaction fatal
        {
        };
        fatal.sa_sigaction = &fatal_handler;
        fatal.sa_flags = SA_SIGINFO | SA_ONSTACK;
        // With no further signal blocked, a different fatal signal raised inside the handler
        // enters it again and is caught by the g_fatal test.
        sigemptyset(&fatal.sa_mask);
        for (int signal : FATAL_SIGNALS)
            ::sigaction(signal, &fatal, nullptr);
    });
}

// ----------------------------------------------------------------- core dumps

namespace {

// The values in force before the first forbid_core_dumps(), for allow_core_dumps() to put back.
struct CoreDumpState
{
    bool saved = false;
    rlim_t soft = 0;
    int dumpable = 1;
};

CoreDumpState& core_dump_state()
{
    static CoreDumpState state;
    return state;
}

} // namespace

void forbid_core_dumps()
{
    CoreDumpState& state = core_dump_state();
    rlimit limit {};
    const bool have_limit = ::getrlimit(RLIMIT_CORE, &limit) == 0;
    // Saved once only: a second call would read the zero set by the first and lose the original.
    if (!state.saved) {
        state.soft = have_limit ? limit.rlim_cur : 0;
#ifdef Q_OS_LINUX
        // Reduced to 0 or 1, because reading may also give 2, which PR_SET_DUMPABLE does not
        // accept.
        state.dumpable = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) > 0 ? 1 : 0;
#endif
        state.saved = true;
    }
    if (have_limit) {
        limit.rlim_cur = 0; // the hard limit stays: a developer may raise it again
        ::setrlimit(RLIMIT_CORE, &limit);
    }
#ifdef Q_OS_LINUX
    // A core handed to a pipe (systemd-coredump, apport) ignores a zero limit.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}

// Puts back what forbid_core_dumps() saved, or changes nothing if that never ran, and returns the
// soft limit then in force: bytes, -1 for unlimited, 0 for none or when the limit cannot be read.
long long allow_core_dumps()
{
    const CoreDumpState& state = core_dump_state();
    rlimit limit {};
    if (::getrlimit(RLIMIT_CORE, &limit) != 0)
        return 0;
    if (state.saved) {
        // A soft limit above the hard one would be refused: with 8 MB saved and a hard limit since
        // lowered to 4 MB, 4 MB is set.
        limit.rlim_cur = std::min(state.soft, limit.rlim_max);
        ::setrlimit(RLIMIT_CORE, &limit);
#ifdef Q_OS_LINUX
        ::prctl(PR_SET_DUMPABLE, state.dumpable, 0, 0, 0);
#endif
    }
    ::getrlimit(RLIMIT_CORE, &limit);
    return limit.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long long>(limit.rlim_cur);
}

// Tests both things that forbid_core_dumps() turns off: the soft limit and, on Linux, the dumpable
// flag.
bool core_dumps_allowed()
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_CORE, &limit) != 0 || limit.rlim_cur == 0)
        return false;
#ifdef Q_OS_LINUX
    return ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) > 0;
#else
    return true;
#endif
}

#else

// Only warns and opens no file, so callers need no test of the platform.
void install_fatal_signal_trace(const QString& path)
{
    module_log()->warn("No fatal-signal trace on this system ({})", repr(path).toStdString());
}

void forbid_core_dumps() { }

long long allow_core_dumps() { return 0; }

bool core_dumps_allowed() { return false; }

#endif

} // namespace qferrow
