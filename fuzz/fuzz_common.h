// What every fuzz target shares: inputs as text, and the rule that our own
// errors are answers, not findings. Anything else escaping is a finding.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <exception>

namespace fuzzing {

inline QByteArray bytes(const uint8_t* data, size_t size)
{
    return QByteArray(reinterpret_cast<const char*>(data), static_cast<int>(size));
}

template <typename F>
void expect_clean(F&& f)
{
    try {
        f();
    } catch (const std::exception&) {
        // A clear error is the expected answer to bad input.
    }
}

} // namespace fuzzing
