// The desktop around a test of the OS integration: private D-Bus buses (GVfs's
// metadata daemon may be activated on one) and an Xvfb display, each with
// folders of its own, so that no test reaches the machine's session.
#pragma once

#include <memory>

#include <QByteArray>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include "support/wait_until.h"

namespace qferrow::testing {

// A dbus-daemon of its owner's own, ended with it: its own rules, its socket
// and its daemons' homes in a folder of its own, and a service folder holding
// only the services asked for. The machine's service folders are never read:
// a daemon installed there (a notification server) would be activated on the
// bus and answer in a test's place.
class PrivateBus
{
public:
    // The names of the machine's session services it may activate (their
    // files are copied), none by default.
    explicit PrivateBus(const QStringList& services = {})
    {
        m_failure = start(services);
    }
    ~PrivateBus()
    {
        if (m_daemon.state() != QProcess::NotRunning) {
            m_daemon.terminate();
            if (!m_daemon.waitForFinished(10000))
                m_daemon.kill();
            m_daemon.waitForFinished(10000);
        }
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // Empty once it runs.
    QString failure() const { return m_failure; }
    QString address() const { return m_address; }

private:
    QString start(const QStringList& services)
    {
        if (!m_dir.isValid())
            return QStringLiteral("no temporary folder for the bus");
        const QString config = m_dir.filePath(QStringLiteral("session.conf"));
        const QString failure = write_config(config, services);
        if (!failure.isEmpty())
            return failure;
        QDir().mkpath(m_dir.filePath(QStringLiteral("runtime")));
        QFile::setPermissions(m_dir.filePath(QStringLiteral("runtime")),
            QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The daemons it activates keep their stores here, not in the user's home.
        env.insert(QStringLiteral("HOME"), m_dir.path());
        env.insert(QStringLiteral("XDG_DATA_HOME"), m_dir.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), m_dir.filePath(QStringLiteral("cache")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.filePath(QStringLiteral("runtime")));
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        m_daemon.setProcessEnvironment(env);
        // Kept aside: it says so when it may not raise its limit of files, and
        // the daemons it starts write there too.
        const QString errors = m_dir.filePath(QStringLiteral("errors.txt"));
        m_daemon.setStandardErrorFile(errors);
        const auto said = [&errors] {
            QFile file(errors);
            return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed()
                                                  : QString();
        };
        m_daemon.start(QStringLiteral("dbus-daemon"),
            { QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                QStringLiteral("--print-address=1") });
        if (!m_daemon.waitForStarted(30000))
            return QStringLiteral("dbus-daemon did not start: ") + m_daemon.errorString() + ' '
                + said();
        QDeadlineTimer deadline(30000);
        while (!m_daemon.canReadLine() && m_daemon.state() == QProcess::Running
            && !deadline.hasExpired())
            m_daemon.waitForReadyRead(200);
        m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
        if (m_address.isEmpty())
            return QStringLiteral("dbus-daemon gave no address: ") + said();
        return {};
    }

    // The session bus's own rules, with a service folder of its own.
    QString write_config(const QString& path, const QStringList& services) const
    {
        const QString folder = m_dir.filePath(QStringLiteral("services"));
        if (!QDir().mkpath(folder))
            return QStringLiteral("cannot make ") + folder;
        for (const QString& name : services) {
            const QString file = name + QStringLiteral(".service");
            const QString installed = QStringLiteral("/usr/share/dbus-1/services/") + file;
            if (!QFile::copy(installed, QDir(folder).filePath(file)))
                return QStringLiteral("no session service ") + installed;
        }
        QFile out(path);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return QStringLiteral("cannot write ") + path;
        const QString config = QStringLiteral(
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n"
            "  <type>session</type>\n"
            "  <keep_umask/>\n"
            "  <listen>unix:tmpdir=%1</listen>\n"
            "  <auth>EXTERNAL</auth>\n"
            "  <servicedir>%2</servicedir>\n"
            "  <policy context=\"default\">\n"
            "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
            "    <allow eavesdrop=\"true\"/>\n"
            "    <allow own=\"*\"/>\n"
            "  </policy>\n"
            "</busconfig>\n")
                                   .arg(m_dir.path().toHtmlEscaped(), folder.toHtmlEscaped());
        if (out.write(config.toUtf8()) <= 0 || !out.flush())
            return QStringLiteral("cannot write ") + path;
        return {};
    }

    QTemporaryDir m_dir;
    QProcess m_daemon;
    QString m_failure;
    QString m_address;
};

// The process's session bus, a private one that DBUS_SESSION_BUS_ADDRESS
// names. One per process: the GIO library keeps its first connection for the
// process's life. Started on first use, ended when the process exits (GVfs's
// daemons leave with their bus).
class SessionBus
{
public:
    enum class Services {
        NONE,
        // GVfs's daemons, for the file managers' metadata.
        GVFS,
    };

    // The running bus, or null with the reason why none could start. The
    // first call chooses the services.
    static SessionBus* get(QString* reason = nullptr, Services services = Services::NONE)
    {
        static std::unique_ptr<SessionBus> bus;
        static QString failure;
        if (!bus && failure.isEmpty()) {
            auto candidate = std::unique_ptr<SessionBus>(new SessionBus(services));
            failure = candidate->m_bus.failure();
            if (failure.isEmpty()) {
                bus = std::move(candidate);
                qputenv("DBUS_SESSION_BUS_ADDRESS", bus->address().toUtf8());
            }
        }
        if (reason)
            *reason = failure;
        return bus.get();
    }

    QString address() const { return m_bus.address(); }

private:
    explicit SessionBus(Services services)
        : m_bus(services == Services::GVFS
                  ? QStringList { QStringLiteral("org.gtk.vfs.Daemon"),
                        QStringLiteral("org.gtk.vfs.Metadata") }
                  : QStringList())
    {
    }

    PrivateBus m_bus;
};

// An X display for the test that owns it; DISPLAY names it while it lives.
class XDisplay
{
public:
    explicit XDisplay(const QString& screen = QStringLiteral("640x480x24"))
    {
        m_previous = qgetenv("DISPLAY");
        m_had_previous = qEnvironmentVariableIsSet("DISPLAY");
        m_server.start(QStringLiteral("Xvfb"),
            { QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"),
                QStringLiteral("tcp"), QStringLiteral("-screen"), QStringLiteral("0"), screen });
        if (!m_server.waitForStarted(30000)) {
            m_failure = QStringLiteral("Xvfb cannot start: ") + m_server.errorString();
            return;
        }
        // It writes its display number once it accepts clients.
        QByteArray number;
        while (!number.contains('\n') && m_server.waitForReadyRead(30000))
            number += m_server.readAllStandardOutput();
        if (!number.contains('\n')) {
            m_failure = QStringLiteral("Xvfb gave no display number");
            return;
        }
        m_display = QStringLiteral(":") + QString::fromLatin1(number.trimmed());
        qputenv("DISPLAY", m_display.toLatin1());
    }
    ~XDisplay()
    {
        if (m_had_previous)
            qputenv("DISPLAY", m_previous);
        else
            qunsetenv("DISPLAY");
        if (m_server.state() != QProcess::NotRunning) {
            m_server.terminate();
            if (!m_server.waitForFinished(10000))
                m_server.kill();
            m_server.waitForFinished(5000);
        }
    }
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

    // Empty once it runs.
    QString failure() const { return m_failure; }
    QString display() const { return m_display; }

private:
    QProcess m_server;
    QString m_failure;
    QString m_display;
    QByteArray m_previous;
    bool m_had_previous = false;
};

// Sets an environment variable for the scope, then restores it.
class ScopedEnv
{
public:
    ScopedEnv(const char* name, const QByteArray& value, bool unset = false)
        : m_name(name)
        , m_had(qEnvironmentVariableIsSet(name))
        , m_previous(qgetenv(name))
    {
        if (unset)
            qunsetenv(name);
        else
            qputenv(name, value);
    }
    ~ScopedEnv()
    {
        if (m_had)
            qputenv(m_name, m_previous);
        else
            qunsetenv(m_name);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    static std::unique_ptr<ScopedEnv> unset(const char* name)
    {
        return std::make_unique<ScopedEnv>(name, QByteArray(), true);
    }

private:
    const char* m_name;
    bool m_had;
    QByteArray m_previous;
};

// The desktop's opener: an xdg-open first on PATH that notes each thing it
// was given (a page, a document), one per line; and its clipboard, an xclip
// that keeps what it was given.
class DesktopOpener
{
public:
    DesktopOpener()
        : m_path("PATH", m_tools.path().toLocal8Bit() + ':' + qgetenv("PATH"))
    {
        m_record = QDir(m_tools.path()).filePath(QStringLiteral("opened.txt"));
        QFile tool(QDir(m_tools.path()).filePath(QStringLiteral("xdg-open")));
        tool.open(QIODevice::WriteOnly);
        tool.write("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + m_record.toUtf8() + "'\n");
        tool.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        m_clipboard = QDir(m_tools.path()).filePath(QStringLiteral("clipboard.txt"));
        QFile xclip(QDir(m_tools.path()).filePath(QStringLiteral("xclip")));
        xclip.open(QIODevice::WriteOnly);
        xclip.write("#!/bin/sh\ncase \"$*\" in *-o*) cat '" + m_clipboard.toUtf8()
            + "' ;; *) cat > '" + m_clipboard.toUtf8() + "' ;; esac\n");
        xclip.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    // What was last copied.
    QString copied() const
    {
        QFile clipboard(m_clipboard);
        return clipboard.open(QIODevice::ReadOnly) ? QString::fromUtf8(clipboard.readAll())
                                                   : QString();
    }
    QStringList opened() const
    {
        QFile record(m_record);
        if (!record.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(record.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    // What was opened last, once `count` things were.
    QString wait_opened(int count)
    {
        wait_until([&] { return opened().size() >= count; });
        const QStringList all = opened();
        return all.size() >= count ? all.at(count - 1) : QString();
    }

private:
    QTemporaryDir m_tools;
    ScopedEnv m_path;
    QString m_record;
    QString m_clipboard;
};

} // namespace qferrow::testing
