// An exit request: raised where the process must end with a given code, and
// turned into that exit code by the start script (after the fatal-error screen
// unless the code is 0 or the user was told the reason). The command-line
// parser raises it for --help, --version (0) and usage errors (2, told); the
// manager for a failed migration (0).
#pragma once

#include <exception>
#include <string>

#include <QString>

namespace qferrow {

class SystemExit : public std::exception
{
public:
    // `told`: the user has read why already (a usage error): no screen.
    explicit SystemExit(int code, const QString& message = {}, bool told = false)
        : m_code(code)
        , m_message(message.toStdString())
        , m_told(told)
    { }

    int code() const { return m_code; }
    bool told() const { return m_told; }
    const char* what() const noexcept override
    {
        return m_message.empty() ? "SystemExit" : m_message.c_str();
    }

private:
    int m_code;
    std::string m_message;
    bool m_told;
};

} // namespace qferrow
