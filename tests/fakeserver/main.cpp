// qmfake-server: the fake Quarmo server on its own, for manual runs.
//   qmfake-server --port N [--host 127.0.0.1] [--user NAME:PASSWORD]... [--seed FILE] [--https]
// Prints its base URL on the first line, then serves until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

#include <QStringList>

#include <pthread.h>

#include "fake_server.h"

namespace {

const char USAGE[] = "usage: qmfake-server --port N [--host 127.0.0.1] [--user NAME:PASSWORD]... "
                     "[--seed FILE] [--https]\n";

// Reports a bad command line on stderr and gives exit status 2, which a script can tell from 1, a
// server that failed.
int usage(const std::string& why)
{
    std::cerr << "qmfake-server: " << why << "\n" << USAGE;
    return 2;
}

int help()
{
    std::cout << USAGE
              << "\n"
                 "The fake Quarmo server on its own, for manual runs. Prints its base URL on the\n"
                 "first line (with --https, the path of its CA bundle on the second), then serves\n"
                 "until SIGINT or SIGTERM.\n"
                 "\n"
                 "options:\n"
                 "  -h, --help            Show this help message and exit\n"
                 "  --port N              Port to listen on, 0 for any free port (required)\n"
                 "  --host ADDRESS        Address to listen on (default: 127.0.0.1)\n"
                 "  --user NAME:PASSWORD  A user of the server, instead of\n"
                 "                        Administrator:Administrator; may be given again\n"
                 "  --seed FILE           JSON file of the folders, files and roots to start with\n"
                 "  --https               Serve HTTPS, with certificates made at start\n";
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    qmfake::Options options;
    bool users_given = false;
    bool port_given = false;
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        // Answered as soon as it is met, so help works without --port, but an error in an earlier
        // argument is reported first.
        if (arg == QLatin1String("--help") || arg == QLatin1String("-h"))
            return help();
        const bool has_value = i + 1 < argc;
        if (arg == QLatin1String("--https")) {
            options.https = true;
            continue;
        }
        static const QStringList with_values { QStringLiteral("--port"), QStringLiteral("--host"),
            QStringLiteral("--user"), QStringLiteral("--seed") };
        // Checked before has_value, so an unknown option at the end of the line is called unknown,
        // not short of a value.
        if (!with_values.contains(arg))
            return usage("unknown argument " + arg.toStdString());
        if (!has_value)
            return usage(arg.toStdString() + " needs a value");
        // The ++i steps over the value, so the loop does not read it as an option; a value that
        // begins with "--" is therefore taken as it stands.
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
            // The name must not be empty, but the password may be, and only the first colon
            // splits: "bob:a:b" gives "bob" and "a:b", while ":x" is refused.
            if (colon <= 0)
                return usage("--user takes NAME:PASSWORD");
            // The first --user drops the default Administrator account; later ones add to the
            // list.
            if (!users_given)
                options.users.clear();
            users_given = true;
            options.users.emplace_back(value.left(colon), value.mid(colon + 1));
        } else {
            options.seed_file = value;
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
        // endl flushes, so a program that reads the URL through a pipe gets it before sigwait()
        // blocks.
        std::cout << server.url().toStdString() << std::endl;
        if (options.https)
            std::cout << "CA bundle: " << server.ca_bundle_path().toStdString() << std::endl;
        int received = 0;
        // A stop signal that arrived while the server was starting stayed pending under the mask
        // and is taken here at once.
        sigwait(&stop_signals, &received);
        server.stop();
    } catch (const std::exception& e) {
        // The constructor starts the server, so a failed start also ends up here, with exit status
        // 1.
        std::cerr << "qmfake-server: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
