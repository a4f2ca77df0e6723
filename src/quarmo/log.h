// Named loggers that all write into one distributing sink, so that the
// application can add, remove or reconfigure outputs without touching callers.
#pragma once

#include <memory>
#include <string>

#include <spdlog/logger.h>
#include <spdlog/sinks/dist_sink.h>

namespace quarmo::log {

// The process-wide sink every named logger writes to; outputs are added to it.
std::shared_ptr<spdlog::sinks::dist_sink_mt> shared_sink();

// The logger called `name` (created on first use, shared afterwards).
std::shared_ptr<spdlog::logger> get(const std::string& name);

} // namespace quarmo::log
