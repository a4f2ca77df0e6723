// Named loggers that all write into one distributing sink, so that the
// application can add, remove or reconfigure outputs without touching callers.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

namespace quarmo::log {

// Hands each record to every output, without a lock of its own: each output
// keeps its own, so that threads format their lines side by side and only
// their writes take turns. Outputs are added and removed from any thread.
class SharedSink final : public spdlog::sinks::sink
{
public:
    void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
    void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

    void log(const spdlog::details::log_msg& msg) override;
    void flush() override;
    void set_pattern(const std::string&) override { }
    void set_formatter(std::unique_ptr<spdlog::formatter>) override { }

private:
    using Sinks = std::vector<std::shared_ptr<spdlog::sinks::sink>>;
    std::shared_ptr<const Sinks> sinks() const;

    mutable std::mutex m_mutex; // the changes, and the copy of the list
    std::shared_ptr<const Sinks> m_sinks = std::make_shared<const Sinks>();
};

// The process-wide sink every named logger writes to; outputs are added to it.
std::shared_ptr<SharedSink> shared_sink();

// The logger called `name` (created on first use, shared afterwards).
std::shared_ptr<spdlog::logger> get(const std::string& name);

} // namespace quarmo::log
