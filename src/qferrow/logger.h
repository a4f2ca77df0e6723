// How every module of the application gets its named logger:
//     static const auto log = qferrow::get_logger("qferrow.engine.queue_manager");
// The outputs, levels and masking behind it are set up by logging_config.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <QString>

#include <spdlog/logger.h>

namespace qferrow {

std::shared_ptr<spdlog::logger> get_logger(const std::string& name);

// UTF-8 text with its control characters written out ("\n", "\r", "\x1b",
// "\u009b"...), so that a name, path or server text cannot forge a log line
// nor drive the terminal that shows the console output. `keep_line_breaks`
// leaves "\n" (and tabs) as they are, for whole records whose later lines are
// an error trace. Backslashes are not doubled.
std::string escape_control_characters(std::string_view utf8, bool keep_line_breaks = false);

// UTF-8 text for log arguments, control characters escaped; a missing text
// logs as empty. Every logged value that comes from outside goes through here
// or through the outputs' own escaping of whole records (logging_config).
inline std::string u8(const QString& text)
{
    return escape_control_characters(text.toUtf8().toStdString());
}

inline std::string u8(const std::optional<QString>& text)
{
    return u8(text.value_or(QString()));
}

} // namespace qferrow
