// qmfake-server: the fake Quarmo server on its own, for manual runs.
//   qmfake-server --port N [--host 127.0.0.1] [--user NAME:PASSWORD]... [--seed FILE]
// Prints its base URL on the first line, then serves until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <iostream>

#include <pthread.h>

#include "fake_server.h"

namespace {

int usage(const char* why)
{
    std::cerr << "qmfake-server: " << why << "\n"
              << "usage: qmfake-server --port N [--host 127.0.0.1] [--user NAME:PASSWORD]... "
                 "[--seed FILE] [--https]\n";
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    qmfake::Options options;
    bool users_given = false;
    bool port_given = false;
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        const bool has_value = i + 1 < argc;
        if (arg == QLatin1String("--https")) {
            options.https = true;
            continue;
        }
        if (!has_value)
            return usage("missing value");
        const QString value = QString::fromLocal8Bit(argv[++i]);
        if (arg == QLatin1String("--port")) {
            bool ok = false;
            options.port = value.toInt(&ok);
            if (!ok || options.port < 0 || options.port > 65535)
                return usage("invalid port");
            port_given = true;
        } else if (arg == QLatin1String("--host")) {
            options.host = value;
        } else if (arg == QLatin1String("--user")) {
            const int colon = value.indexOf(QLatin1Char(':'));
            if (colon <= 0)
                return usage("--user takes NAME:PASSWORD");
            if (!users_given)
                options.users.clear();
            users_given = true;
            options.users.emplace_back(value.left(colon), value.mid(colon + 1));
        } else if (arg == QLatin1String("--seed")) {
            options.seed_file = value;
        } else {
            return usage("unknown argument");
        }
    }
    if (!port_given)
        return usage("--port is required (0 for any free port)");

    // The server's threads inherit this mask, so only sigwait below sees the signals.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    try {
        qmfake::FakeServer server(options);
        std::cout << server.url().toStdString() << std::endl;
        if (options.https)
            std::cout << "CA bundle: " << server.ca_bundle_path().toStdString() << std::endl;
        int received = 0;
        sigwait(&stop_signals, &received);
        server.stop();
    } catch (const std::exception& e) {
        std::cerr << "qmfake-server: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
