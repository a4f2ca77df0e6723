// Shared by the record tests: the JSON fixture files and a scoped time zone.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <QFile>
#include <QJsonDocument>
#include <QString>

#include <gtest/gtest.h>
#include "source_dirs.h"

namespace qferrow::testing {

inline QJsonDocument read_fixture(const char* name)
{
    QFile file(
        QStringLiteral(QFERROW_TESTS_DIR "/qferrow/objects/fixtures/") + QLatin1String(name));
    if (!file.open(QIODevice::ReadOnly))
        ADD_FAILURE() << "cannot read fixture " << name;
    QJsonParseError error {};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError)
        ADD_FAILURE() << name << ": " << error.errorString().toStdString();
    return doc;
}

// Puts the process in a POSIX time zone ("XXX-3" is three hours east of UTC)
// and restores the previous one.
class ScopedTimeZone
{
public:
    explicit ScopedTimeZone(const char* tz)
    {
        if (const char* old = std::getenv("TZ"))
            m_old = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ScopedTimeZone()
    {
        if (m_old)
            setenv("TZ", m_old->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<std::string> m_old;
};

} // namespace qferrow::testing
