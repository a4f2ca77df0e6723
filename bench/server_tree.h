// The tree that the benchmarks running the program bring down: folders of a
// hundred files of 1 KiB under one synchronised root of the fake server,
// each file's first bytes its number, so that no two share a digest.
#pragma once

#include <chrono>

#include <QByteArray>
#include <QString>

#include "fakeserver/fake_server.h"

namespace bench {

constexpr int FILES_PER_FOLDER = 100;
constexpr int FILE_SIZE = 1024;
inline const QString WS = QStringLiteral("/default-domain/workspaces/ws");

inline double now_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline void make_tree(qmfake::FakeServer& server, int files, const QString& user)
{
    server.create_folder(WS);
    QByteArray content(FILE_SIZE, 'x');
    for (int folder = 0; folder * FILES_PER_FOLDER < files; ++folder) {
        const QString dir = WS + QStringLiteral("/folder%1").arg(folder, 4, 10, QLatin1Char('0'));
        server.create_folder(dir);
        for (int i = 0; i < FILES_PER_FOLDER && folder * FILES_PER_FOLDER + i < files; ++i) {
            content.replace(
                0, 16, QByteArray::number(folder * FILES_PER_FOLDER + i).rightJustified(16));
            server.create_file(dir + QStringLiteral("/file%1.txt").arg(i), content);
        }
    }
    server.register_root(WS, user);
}

} // namespace bench
