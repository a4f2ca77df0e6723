/*
 * Turns the error codes of a RegistryBackend into plain results: true, false or an optional, with
 * the failure text going to the log. Public calls pass their key to the backend by path each time,
 * so no handle or other state is kept between them. Missing keys count as success when deleting
 * but as failure when reading. Operations of several steps are not undone when a later step fails.
 */
#include "qferrow/osi/windows/registry.h"

#include "qferrow/logger.h"
#include "qferrow/repr.h"

namespace qferrow {

namespace {

const auto log = get_logger("qferrow.osi.windows.registry");

QString joined(const QString& key, const QString& sub)
{
    return key + QLatin1Char('\\') + sub;
}

// Gives the pairs as one {name: data, name: data} text for the log; repr() keeps the empty name of
// the default value visible.
QString shown(const RegistryTexts& content)
{
    QStringList parts;
    for (const auto& [name, data] : content)
        parts << repr(name) + QStringLiteral(": ") + repr(data);
    return QLatin1Char('{') + parts.join(QStringLiteral(", ")) + QLatin1Char('}');
}

} // namespace

QString RegistryData::type_name() const
{
    switch (type) {
    case Type::String:
        return QStringLiteral("REG_SZ");
    case Type::ExpandString:
        return QStringLiteral("REG_EXPAND_SZ");
    case Type::MultiString:
        return QStringLiteral("REG_MULTI_SZ");
    case Type::Dword:
        return QStringLiteral("REG_DWORD");
    case Type::Qword:
        return QStringLiteral("REG_QWORD");
    case Type::Binary:
        return QStringLiteral("REG_BINARY");
    // Other stands for whichever types have no enumerator, so it shares the fallback name below.
    case Type::Other:
        break;
    }
    return QStringLiteral("REG_NONE");
}

// The type counts too: a String and an ExpandString with the same text differ. Text is compared
// with regard to case, unlike key and value names.
bool RegistryData::operator==(const RegistryData& other) const
{
    return type == other.type && text == other.text && texts == other.texts
        && number == other.number && bytes == other.bytes;
}

// The fallback for a backend without system messages: code 5 gives "[WinError 5]".
QString RegistryBackend::error_text(long code) const
{
    return QStringLiteral("[WinError %1]").arg(code);
}

QString Registry::failure(long code) const
{
    return m_backend.error_text(code);
}

bool Registry::create(const QString& key)
{
    const long code = m_backend.create_key(key);
    if (code != WIN32_SUCCESS) {
        log->error("Could not create the registry key {}: {}", u8(key), u8(failure(code)));
        return false;
    }
    log->info("Created the registry key {}", u8(key));
    return true;
}

bool Registry::delete_key(const QString& key)
{
    // Opening with full access first means a refused key is reported before any of its sub-keys is
    // touched.
    long code = m_backend.open_key(key, RegistryBackend::Access::Full);
    if (code == WIN32_FILE_NOT_FOUND)
        return true;
    if (code != WIN32_SUCCESS) {
        log->error("Could not open the registry key {}: {}", u8(key), u8(failure(code)));
        return false;
    }
    // The registry deletes only keys without sub-keys: the tree goes from
    // the bottom, always the first remaining sub-key.
    QString previous;
    // The names are listed afresh each round because every deletion changes them. For a key with
    // sub-keys B and C, the rounds see B and C, then C, then none, and only then is the key itself
    // deleted. The recursion goes as deep as the tree, and a failure below stops it all, leaving
    // the sub-keys already removed deleted.
    for (;;) {
        QStringList names;
        code = m_backend.list_subkeys(key, names);
        if (code == WIN32_FILE_NOT_FOUND)
            return true; // deleted meanwhile
        if (code != WIN32_SUCCESS) {
            log->error("Could not list the sub-keys of {}: {}", u8(key), u8(failure(code)));
            return false;
        }
        if (names.isEmpty())
            break;
        // A sub-key reported deleted that is still listed would loop for ever.
        if (names.first().compare(previous, Qt::CaseInsensitive) == 0 && !previous.isEmpty())
            return false;
        if (!delete_key(joined(key, names.first())))
            return false;
        previous = names.first();
    }
    code = m_backend.delete_empty_key(key);
    // A key that vanished between the last listing and this call counts as deleted.
    if (code != WIN32_SUCCESS && code != WIN32_FILE_NOT_FOUND) {
        log->error("Could not delete the registry key {}: {}", u8(key), u8(failure(code)));
        return false;
    }
    log->info("Deleted the registry key {}", u8(key));
    return true;
}

bool Registry::delete_value(const QString& key, const QString& name)
{
    long code = m_backend.open_key(key, RegistryBackend::Access::SetValue);
    // The code of either step reaches the same test below, so a missing key and a missing value
    // both give true.
    if (code == WIN32_SUCCESS)
        code = m_backend.delete_value(key, name);
    if (code == WIN32_SUCCESS || code == WIN32_FILE_NOT_FOUND)
        return true;
    log->error("Could not delete the registry value {} of {}: {}", u8(repr(name)), u8(key),
        u8(failure(code)));
    return false;
}

// False means that the key could not be opened for reading, which includes a refused access as
// well as a missing key.
bool Registry::exists(const QString& key)
{
    return m_backend.open_key(key, RegistryBackend::Access::Read) == WIN32_SUCCESS;
}

std::optional<RegistryValues> Registry::read(const QString& key)
{
    RegistryValues values;
    long code = m_backend.open_key(key, RegistryBackend::Access::Read);
    // Values gathered before a failed listing are thrown away, so a result is always complete. A
    // key without values gives an empty list, not nullopt.
    if (code == WIN32_SUCCESS)
        code = m_backend.list_values(key, values);
    if (code != WIN32_SUCCESS) {
        log->warn("Couldn't read {} values: {}", u8(key), u8(failure(code)));
        return std::nullopt;
    }
    return values;
}

bool Registry::write(const QString& key, const QString& default_value)
{
    return write(key, RegistryTexts { { QString(), default_value } });
}

bool Registry::write(const QString& key, const RegistryTexts& content)
{
    long code = m_backend.create_key(key);
    // The first failure ends the loop and leaves the values before it written. With empty content
    // only the key is created, and that counts as success.
    for (auto it = content.begin(); code == WIN32_SUCCESS && it != content.end(); ++it)
        code = m_backend.set_string(key, it->first, it->second);
    if (code != WIN32_SUCCESS) {
        log->error("Could not write {} in the registry key {}: {}", u8(shown(content)), u8(key),
            u8(failure(code)));
        return false;
    }
    log->info("Wrote {} in the registry key {}", u8(shown(content)), u8(key));
    return true;
}

} // namespace qferrow
