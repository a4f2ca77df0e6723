// A running qferrow leaves no core dump, which would hold its tokens in
// clear, even where the shell allows cores; the fatal-signal trace file tells
// the crash instead. `--debug` gives the cores back to a developer. What the
// kernel holds for the process is read back from /proc.
#include <csignal>
#include <string>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli_fixture.h"

namespace qferrow::testing {
namespace {

constexpr uid_t NOBODY = 65534;

// The soft "Max core file size" of `pid` as /proc/<pid>/limits writes it.
std::string core_soft_limit(qint64 pid)
{
    QFile limits(QStringLiteral("/proc/%1/limits").arg(pid));
    if (!limits.open(QIODevice::ReadOnly))
        return "(unreadable)";
    for (const QString& line : QString::fromUtf8(limits.readAll()).split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("Max core file size")))
            return line.mid(QStringLiteral("Max core file size").size())
                .simplified()
                .section(QLatin1Char(' '), 0, 0)
                .toStdString();
    }
    return "(none)";
}

// The owner of /proc/<pid>/status: the kernel gives the files of a process
// that is not dumpable to root, whoever runs it (its folders stay the user's).
uid_t proc_owner(qint64 pid)
{
    struct stat info {};
    if (::stat(QStringLiteral("/proc/%1/status").arg(pid).toLocal8Bit().constData(), &info) != 0)
        return static_cast<uid_t>(-1);
    return info.st_uid;
}

class CoreDumps : public CliFixture
{
protected:
    void SetUp() override
    {
        rlimit limit {};
        ASSERT_EQ(::getrlimit(RLIMIT_CORE, &limit), 0);
        if (limit.rlim_max == 0 && ::geteuid() != 0)
            GTEST_SKIP() << "the hard core size limit is 0 and cannot be raised here";
        write_config(app_home(), QStringLiteral("delay = 1\n"));
    }

    void TearDown() override
    {
        if (m_console && m_console->state() != QProcess::NotRunning) {
            m_console->kill();
            m_console->waitForFinished(10000);
        }
    }

    // `qferrow console` from a shell that allows core dumps of any size, as
    // `user` (root: as the tests run), once it says that it started.
    qint64 start_console(const QStringList& more = {}, uid_t user = 0)
    {
        // What an earlier run logged must not be taken for this one's start.
        QFile::remove(QDir(app_home()).filePath(QStringLiteral("logs/qmferrow.log")));
        QString setup = QStringLiteral(
            "ulimit -c unlimited 2>/dev/null || ulimit -S -c \"$(ulimit -H -c)\"");
        if (user != 0)
            setup += QStringLiteral("\nchown -R %1:%1 '%2'\nexec setpriv --reuid=%1 --regid=%1 "
                                    "--clear-groups \"$0\" \"$@\"")
                         .arg(user)
                         .arg(home());
        m_console = start_in_namespace({}, setup, QStringList { QStringLiteral("console") } + more);
        if (!wait_for_log(QStringLiteral("Starting Quarmo Ferrow in console mode"), 60000)) {
            ADD_FAILURE() << "the console did not start\n"
                          << m_console->readAllStandardError().toStdString()
                          << log_text().right(3000).toStdString();
            return 0;
        }
        return m_console->processId();
    }

    std::unique_ptr<QProcess> m_console;
};

TEST_F(CoreDumps, AreOffForTheRunningProgramAndTheTraceFileTellsTheCrash)
{
    const qint64 pid = start_console();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(core_soft_limit(pid), "0");
    EXPECT_TRUE(log_text().contains(QStringLiteral("Core dumps are off")));

    ::kill(static_cast<pid_t>(pid), SIGSEGV);
    ASSERT_TRUE(m_console->waitForFinished(60000));
    EXPECT_EQ(m_console->exitStatus(), QProcess::CrashExit);
    QFile trace(QDir(app_home()).filePath(QStringLiteral("logs/segfault.log")));
    ASSERT_TRUE(trace.open(QIODevice::ReadOnly));
    EXPECT_TRUE(QString::fromUtf8(trace.readAll()).contains(QStringLiteral("Fatal signal SIGSEGV")));
    // Where the kernel writes cores as files in the working folder, none is there.
    QFile pattern(QStringLiteral("/proc/sys/kernel/core_pattern"));
    if (pattern.open(QIODevice::ReadOnly)) {
        const QString name = QString::fromUtf8(pattern.readAll()).trimmed();
        if (!name.startsWith(QLatin1Char('|')) && !name.contains(QLatin1Char('/'))) {
            EXPECT_EQ(QDir(work()).entryList(QDir::Files).join(' ').toStdString(), "")
                << "core pattern " << name.toStdString();
        }
    }
}

TEST_F(CoreDumps, TheDebugOptionAllowsThem)
{
    const qint64 pid = start_console({ QStringLiteral("--debug") });
    ASSERT_GT(pid, 0);
    EXPECT_EQ(core_soft_limit(pid), "unlimited");
    EXPECT_TRUE(log_text().contains(QStringLiteral("core dumps are allowed")));
}

// A program run by a normal user: the kernel gives /proc/<pid>/* to root while
// the process is not dumpable, which also keeps other processes of that user
// from reading its memory.
TEST_F(CoreDumps, TheProcessIsNotDumpableUnlessTheDebugOptionAsksForIt)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the program as another user";
    if (QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
        GTEST_SKIP() << "no setpriv";
    {
        const qint64 pid = start_console({}, NOBODY);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(proc_owner(pid), 0u);
        EXPECT_EQ(core_soft_limit(pid), "0");
        TearDown();
    }
    const qint64 pid = start_console({ QStringLiteral("--debug") }, NOBODY);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(proc_owner(pid), NOBODY);
}

} // namespace
} // namespace qferrow::testing
