// The command-line tools the macOS integration runs (pluginkit, open,
// pbcopy, pbpaste), behind a narrow interface that the tests replace.
// ProcessToolRunner is the real one, on QProcess with an argument list.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace qferrow {

class ToolRunner
{
public:
    struct Result
    {
        int exit_code = 0;
        QByteArray output;
        QByteArray errors;
    };

    virtual ~ToolRunner() = default;

    // Runs the program to its end, with `input` on its standard input when
    // given. OSError when it cannot start, crashes or outlives the time-out.
    virtual Result run(
        const QString& program, const QStringList& arguments, const QByteArray* input = nullptr)
        = 0;
    // Starts the program and returns at once. OSError when it cannot start.
    virtual void start_detached(const QString& program, const QStringList& arguments) = 0;
};

class ProcessToolRunner : public ToolRunner
{
public:
    explicit ProcessToolRunner(int timeout_ms = 30000)
        : m_timeout_ms(timeout_ms)
    { }

    Result run(const QString& program, const QStringList& arguments,
        const QByteArray* input = nullptr) override;
    void start_detached(const QString& program, const QStringList& arguments) override;

private:
    int m_timeout_ms;
};

} // namespace qferrow
