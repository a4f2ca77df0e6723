// What tests reach of the manager's private state: the started flag (set by
// start(), for tests of what waits on it), the VERSION file writer and the
// consent choice read at start.
#pragma once

#include "qferrow/manager.h"

namespace qferrow {

class ManagerTestAccess
{
public:
    static void set_started(Manager& manager, bool started) { manager.m_started = started; }
    static void write_version_file(Manager& manager) { manager.write_version_file(); }
    // As if "metrics.state" had been found at start: no consent dialog.
    static void set_metrics_chosen(Manager& manager, bool chosen)
    {
        manager.m_preferences_metrics_chosen = chosen;
    }
};

} // namespace qferrow
