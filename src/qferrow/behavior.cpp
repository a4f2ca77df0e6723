/*
 * Maps switch names to the flags of one process-wide object; a name listed by names() also needs
 * its branch in get() and set(), which otherwise throw KeyError.
 */
#include "qferrow/behavior.h"

#include "qferrow/exceptions.h"
#include "qferrow/repr.h"

namespace qferrow {

const QStringList& Behavior::names()
{
    static const QStringList names { QStringLiteral("server_deletion") };
    return names;
}

bool Behavior::has(const QString& name)
{
    return names().contains(name);
}

bool Behavior::get(const QString& name) const
{
    if (name == QLatin1String("server_deletion"))
        return server_deletion();
    throw KeyError(repr(name) + QStringLiteral(" is not a behavior"));
}

void Behavior::set(const QString& name, bool value)
{
    if (name != QLatin1String("server_deletion"))
        throw KeyError(repr(name) + QStringLiteral(" is not a behavior"));
    set_server_deletion(value);
}

void Behavior::reset()
{
    // Repeats the member's initial value from the header; the two must stay equal.
    m_server_deletion.store(true);
}

Behavior& behavior()
{
    static Behavior process_wide;
    return process_wide;
}

} // namespace qferrow
