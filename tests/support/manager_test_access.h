// What tests reach of the manager's private state: the started flag (set by
// start(), for tests of what waits on it) and the VERSION file writer.
#pragma once

#include "qferrow/manager.h"

namespace qferrow {

class ManagerTestAccess
{
public:
    static void set_started(Manager& manager, bool started) { manager.m_started = started; }
    static void write_version_file(Manager& manager) { manager.write_version_file(); }
};

} // namespace qferrow
