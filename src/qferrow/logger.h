// How every module of the application gets its named logger:
//     static const auto log = qferrow::get_logger("qferrow.engine.queue_manager");
// The outputs, levels and masking behind it are set up by logging_config.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <QString>

#include <spdlog/logger.h>

namespace qferrow {

std::shared_ptr<spdlog::logger> get_logger(const std::string& name);

// UTF-8 text for log arguments; a missing text logs as empty.
inline std::string u8(const QString& text)
{
    return text.toStdString();
}

inline std::string u8(const std::optional<QString>& text)
{
    return text.value_or(QString()).toStdString();
}

} // namespace qferrow
