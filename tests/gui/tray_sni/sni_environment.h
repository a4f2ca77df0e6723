// What the tray's D-Bus tests run in, set up once per process by their main()
// before any Qt application exists: an Xvfb display, a private session bus
// and the watcher program, so that Qt finds a StatusNotifierWatcher with a
// host at its first look (it looks once per process).
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

namespace qferrow::testing {

struct SniEnvironment
{
    static SniEnvironment& instance()
    {
        static SniEnvironment environment;
        return environment;
    }

    QString failure; // empty when everything runs
    QString bus_address;
    QProcess* watcher = nullptr;
    QByteArray watcher_output;

    // The item services registered so far, oldest first.
    QStringList registered()
    {
        if (watcher) {
            // Made before the application: its pipe is read here, not by the loop.
            watcher->waitForReadyRead(10);
            watcher_output += watcher->readAllStandardOutput();
        }
        QStringList items;
        for (const QByteArray& line : watcher_output.split('\n')) {
            if (line.startsWith("registered "))
                items << QString::fromUtf8(line.mid(11).trimmed());
        }
        return items;
    }
};

} // namespace qferrow::testing
