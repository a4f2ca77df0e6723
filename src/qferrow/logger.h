// How every module of the application gets its named logger:
//     static const auto log = qferrow::get_logger("qferrow.engine.queue_manager");
// The outputs, levels and masking behind it are set up by logging_config.
#pragma once

#include <memory>
#include <string>

#include <spdlog/logger.h>

namespace qferrow {

std::shared_ptr<spdlog::logger> get_logger(const std::string& name);

} // namespace qferrow
