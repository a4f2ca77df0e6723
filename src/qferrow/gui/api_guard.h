// The bridge's rule that no error reaches the QML: a slot's work runs
// guarded, its failure logged under the slot's name.
#pragma once

#include <exception>

#include "qferrow/logger.h"

namespace qferrow::gui {

// Runs `work`; any error is logged and gives `empty`.
template <typename Result, typename Work>
Result guarded(const char* slot, Result empty, Work&& work)
{
    static const auto log = get_logger("qferrow.gui.api");
    try {
        return work();
    } catch (const std::exception& error) {
        log->error("{} failed: {}", slot, error.what());
    } catch (...) {
        log->error("{} failed with an unknown error", slot);
    }
    return empty;
}

template <typename Work>
void guarded(const char* slot, Work&& work)
{
    guarded<bool>(slot, false, [&] {
        work();
        return true;
    });
}

} // namespace qferrow::gui
