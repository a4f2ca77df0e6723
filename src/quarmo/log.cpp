#include "quarmo/log.h"

#include <algorithm>

#include <atomic>
#include <mutex>

#include <spdlog/spdlog.h>

namespace quarmo::log {

void SharedSink::add_sink(std::shared_ptr<spdlog::sinks::sink> sink)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    auto next = std::make_shared<Sinks>(*m_sinks);
    next->push_back(std::move(sink));
    m_sinks = std::move(next);
}

void SharedSink::remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    auto next = std::make_shared<Sinks>(*m_sinks);
    next->erase(std::remove(next->begin(), next->end(), sink), next->end());
    m_sinks = std::move(next);
}

std::shared_ptr<const SharedSink::Sinks> SharedSink::sinks() const
{
    // A list being replaced stays whole for the records still going through it.
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_sinks;
}

void SharedSink::log(const spdlog::details::log_msg& msg)
{
    for (const auto& sink : *sinks()) {
        if (sink->should_log(msg.level))
            sink->log(msg);
    }
}

void SharedSink::flush()
{
    for (const auto& sink : *sinks())
        sink->flush();
}

std::shared_ptr<SharedSink> shared_sink()
{
    static const auto sink = std::make_shared<SharedSink>();
    return sink;
}

std::shared_ptr<spdlog::logger> get(const std::string& name)
{
    static std::mutex mutex;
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
