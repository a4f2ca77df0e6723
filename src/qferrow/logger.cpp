#include "qferrow/logger.h"

#include "quarmo/log.h"

namespace qferrow {

std::shared_ptr<spdlog::logger> get_logger(const std::string& name)
{
    return quarmo::log::get(name);
}

} // namespace qferrow
