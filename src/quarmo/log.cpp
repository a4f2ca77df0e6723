/*
 * Creates named spdlog loggers on first request, all feeding one distributing sink, and relies on
 * spdlog's own registry to find them again.
 */
#include "quarmo/log.h"

#include <atomic>
#include <mutex>

#include <spdlog/spdlog.h>

namespace quarmo::log {

std::shared_ptr<spdlog::sinks::dist_sink_mt> shared_sink()
{
    static const auto sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
    return sink;
}

std::shared_ptr<spdlog::logger> get(const std::string& name)
{
    static std::mutex mutex;
    // Lookup and registration must be one step: register_logger() throws when a racing thread has
    // already taken the name.
    std::lock_guard<std::mutex> guard(mutex);
    if (auto existing = spdlog::get(name))
        return existing;
    auto logger = std::make_shared<spdlog::logger>(name, shared_sink());
    // Levels are filtered per output, so every logger passes everything on.
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::warn);
    spdlog::register_logger(logger);
    return logger;
}

} // namespace quarmo::log
