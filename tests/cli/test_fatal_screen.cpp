// The fatal-error screen of the built program without a display: the
// fallback text on standard error, the masked trace in the crash marker,
// exit code 1, and a password given on the command line nowhere.
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include "cli_fixture.h"

namespace qferrow::testing {
namespace {

using FatalScreen = CliFixture;

TEST_F(FatalScreen, WithoutADisplayTheTextGoesToStandardError)
{
    // The option in the second line is unknown to the program, so the start fails on it; both the
    // error text and the crash marker must quote that name.
    write_config(app_home(), "delay = 45\nno_such_option = 1\n");
    // Only this copy of the fixture's environment loses the variables. Without them Qt finds
    // neither an X11 nor a Wayland display, and no platform plugin is forced on it.
    QProcessEnvironment env = environment();
    for (const char* name : { "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM" })
        env.remove(QString::fromLatin1(name));
    QProcess process;
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(work());
    process.start(QStringLiteral(QFERROW_BIN),
        { "bind-server", "Administrator", "http://127.0.0.1:9/quarmo", "--password", "s3cret",
            "--local-folder", QDir(home()).filePath("Sync") });
    // The exit code means something only after a normal exit, so both conditions are asserted
    // before it is compared.
    ASSERT_TRUE(process.waitForFinished(60000));
    ASSERT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 1);
    // Reading drains the streams, so each is kept in a string for the password checks further
    // down.
    const QString err = QString::fromUtf8(process.readAllStandardError());
    const QString out = QString::fromUtf8(process.readAllStandardOutput());
    EXPECT_TRUE(err.contains("Quarmo Ferrow cannot start, the entire installation is broken.\n\n"
                             "Original error:\n"))
        << err.toStdString();
    EXPECT_TRUE(err.contains("'no_such_option' is not a recognized parameter."))
        << err.toStdString();
    EXPECT_TRUE(err.contains("\nDetails:\nNo display")) << err.toStdString();

    QFile marker(QDir(app_home()).filePath("crash.state"));
    ASSERT_TRUE(marker.open(QIODevice::ReadOnly));
    const QString trace = QString::fromUtf8(marker.readAll());
    EXPECT_TRUE(trace.contains("'no_such_option' is not a recognized parameter."))
        << trace.toStdString();
    EXPECT_TRUE(trace.contains("Raised:\n")) << trace.toStdString();

    EXPECT_FALSE(err.contains("s3cret"));
    EXPECT_FALSE(out.contains("s3cret"));
    // Hidden makes the walk enter dot folders as well as list dot files.
    QDirIterator files(home(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        // QFile::fileName() gives the whole path, hence the comparison of its end; config.ini
        // stays outside this search.
        if (file.fileName().endsWith("config.ini") || !file.open(QIODevice::ReadOnly))
            continue;
        EXPECT_FALSE(file.readAll().contains("s3cret")) << file.fileName().toStdString();
    }
}

} // namespace
} // namespace qferrow::testing
