/*
 * Keeps one atomic flag per feature; a name's position in names() is its index into both the flags
 * and their defaults. Lookups by name go through index_of, so an unknown name throws KeyError
 * before an array is touched. Option values arrive through CallableFeatureHandler, which turns
 * them into a bool for store.
 */
#include "qferrow/feature.h"

#include "qferrow/exceptions.h"
#include "qferrow/options.h"
#include "qferrow/repr.h"
#include "qferrow/value.h"

namespace qferrow {

namespace {

// Same order as names() and the Index enum: position 2, direct_edit, starts on.
constexpr bool DEFAULTS[] = { false, false, true, true, false, false, false };

} // namespace

const QStringList Beta;
const QStringList DisabledFeatures;

const QStringList& Feature::names()
{
    static const QStringList names { QStringLiteral("auto_update"),
        QStringLiteral("synchronization"), QStringLiteral("direct_edit"),
        QStringLiteral("direct_transfer"), QStringLiteral("document_type_selection"),
        QStringLiteral("tasks_management"), QStringLiteral("s3") };
    return names;
}

bool Feature::has(const QString& name)
{
    return names().contains(name);
}

int Feature::index_of(const QString& name)
{
    const int index = names().indexOf(name);
    if (index < 0)
        throw KeyError(repr(name) + QStringLiteral(" is not a feature"));
    return index;
}

bool Feature::default_of(const QString& name)
{
    return DEFAULTS[index_of(name)];
}

Feature::Feature()
{
    for (int i = 0; i < Count; ++i)
        m_flags[i].store(DEFAULTS[i]);
}

bool Feature::get(const QString& name) const
{
    return m_flags[index_of(name)].load();
}

bool Feature::store(const QString& name, bool value)
{
    // exchange sets the flag and reads the old one in a single atomic step, so a concurrent change
    // cannot slip between comparison and write.
    return m_flags[index_of(name)].exchange(value) != value;
}

Feature& feature()
{
    return Options::instance().feature();
}

bool CallableFeatureHandler::operator()(const Value& value) const
{
    // Null switches the flag off; a value that is neither null nor a bool switches it on.
    return m_feature->store(m_name, value.is_bool() ? value.to_bool() : !value.is_null());
}

} // namespace qferrow
