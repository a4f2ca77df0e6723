// A local client on a fresh temporary folder ("root" inside a temporary home),
// with the options table of that home. Skips the test where the volume keeps
// no user extended attributes.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>

#include "qferrow/client/local/local_client.h"
#include "qferrow/options.h"
#include "support/temp_home.h"

namespace qferrow::testing {

inline unsigned mode_of(const QString& path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777u) : 0u;
}

// The raw value of an attribute as the system's tools see it; no value when missing.
inline std::optional<QByteArray> raw_xattr(const QString& path, const char* key)
{
    char buffer[4096];
    const ssize_t size
        = ::getxattr(QFile::encodeName(path).constData(), key, buffer, sizeof buffer);
    if (size < 0)
        return std::nullopt;
    return QByteArray(buffer, static_cast<int>(size));
}

inline bool volume_keeps_user_xattrs(const QString& folder)
{
    const QByteArray path = QFile::encodeName(folder);
    if (::setxattr(path.constData(), "user.ferrow-fs-test", "1", 1, 0) != 0)
        return false;
    ::removexattr(path.constData(), "user.ferrow-fs-test");
    return true;
}

inline QByteArray read_all(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class LocalClientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!volume_keeps_user_xattrs(home.path()))
            GTEST_SKIP() << "the temporary folder's volume keeps no user extended attributes";
    }

    QString root() const { return home.file("root"); }
    QString path(const QString& ref) const { return root() + "/" + ref; }
    QString write(const QString& ref, const QByteArray& content = "data") const
    {
        return home.write("root/" + ref, content);
    }
    QString mkdir(const QString& ref) const
    {
        QDir().mkpath(path(ref));
        return path(ref);
    }

    TempHome home;
    Options::Scoped scoped_options { [this] {
        Options::Environment environment;
        environment.home = home.path();
        return environment;
    }() };
    bool root_made = QDir().mkpath(root());
    LocalClient client { root() };
};

} // namespace qferrow::testing
