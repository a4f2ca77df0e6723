// How the open-file probes hand their findings to the auto-locker: one
// (process id, path) at a time, while the pass consumes them.
#pragma once

#include <functional>

#include <QString>

namespace qferrow {

// Declared alike beside the auto-locker: a repeated alias of the same type is allowed.
using OpenFileVisitor = std::function<void(qint64 pid, const QString& path)>;

} // namespace qferrow
