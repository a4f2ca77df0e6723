// The command-line tools of macOS as the integration sees them: every run
// and start is recorded; a tool answers with the exit code set for it (0 by
// default), and pbcopy and pbpaste share one clipboard.
#pragma once

#include <map>

#include <QStringList>

#include "qferrow/exceptions.h"
#include "qferrow/osi/darwin/tool_runner.h"

namespace qferrow::testing {

class FakeToolRunner : public ToolRunner
{
public:
    Result run(const QString& program, const QStringList& arguments,
        const QByteArray* input = nullptr) override
    {
        const QString call = (QStringList { program } + arguments).join(QLatin1Char(' '));
        runs << call;
        const auto failing = exit_codes.find(call);
        if (failing != exit_codes.end())
            return { failing->second, {}, QByteArrayLiteral("refused") };
        if (program == QLatin1String("pbcopy") && input)
            clipboard = *input;
        if (program == QLatin1String("pbpaste"))
            return { 0, clipboard, {} };
        return {};
    }

    void start_detached(const QString& program, const QStringList& arguments) override
    {
        started << (QStringList { program } + arguments).join(QLatin1Char(' '));
    }

    QStringList runs;
    QStringList started;
    // Exit code by whole command line ("pluginkit -a /x").
    std::map<QString, int> exit_codes;
    QByteArray clipboard;
};

} // namespace qferrow::testing
