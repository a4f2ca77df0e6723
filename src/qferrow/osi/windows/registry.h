// The current user's registry hive (HKEY_CURRENT_USER) as the Windows
// integration uses it: six functions that never raise (false, or nothing for
// read(), and a log line), over a narrow backend that the Win32 layer
// implements on Windows and a typed tree implements in the tests.
//
// Key paths are relative to HKEY_CURRENT_USER, with backslashes. Key and
// value names compare without regard to case, as the registry does.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace qferrow {

// The Win32 error codes the logic tells apart (<windows.h> stays out of
// shared headers: its ERROR and DELETE macros clash with our names).
constexpr long WIN32_SUCCESS = 0;
constexpr long WIN32_FILE_NOT_FOUND = 2;
constexpr long WIN32_ACCESS_DENIED = 5;
constexpr long WIN32_NO_ASSOCIATION = 1155;

// One value's data as stored, with its registry type.
struct RegistryData
{
    enum class Type { String, ExpandString, MultiString, Dword, Qword, Binary, Other };

    Type type = Type::String;
    QString text; // String, ExpandString
    QStringList texts; // MultiString
    quint64 number = 0; // Dword, Qword
    QByteArray bytes; // Binary, Other

    static RegistryData string(const QString& text) { return { Type::String, text, {}, 0, {} }; }
    static RegistryData dword(quint32 number) { return { Type::Dword, {}, {}, number, {} }; }

    bool is_text() const { return type == Type::String || type == Type::ExpandString; }
    // "REG_SZ", "REG_DWORD" ...
    QString type_name() const;
    bool operator==(const RegistryData& other) const;
    bool operator!=(const RegistryData& other) const { return !(*this == other); }
};

// Value name to data, in the key's order; the default value has the empty name.
using RegistryValues = std::vector<std::pair<QString, RegistryData>>;
// Value name (empty: the key's default value) to the text written as REG_SZ.
using RegistryTexts = std::vector<std::pair<QString, QString>>;

// The registry services the functions need. Each call gives WIN32_SUCCESS or
// the Win32 error code of its failure.
class RegistryBackend
{
public:
    enum class Access { Read, SetValue, Full };

    virtual ~RegistryBackend() = default;

    // Whether the key opens with that access (it is closed again).
    virtual long open_key(const QString& key, Access access) = 0;
    // Creates the key with the missing keys above it, or opens it.
    virtual long create_key(const QString& key) = 0;
    virtual long list_values(const QString& key, RegistryValues& values) = 0;
    // The names of the key's direct sub-keys.
    virtual long list_subkeys(const QString& key, QStringList& names) = 0;
    virtual long set_string(const QString& key, const QString& name, const QString& data) = 0;
    virtual long delete_value(const QString& key, const QString& name) = 0;
    // Deletes a key that has no sub-keys (the registry refuses the others).
    virtual long delete_empty_key(const QString& key) = 0;
    // The system's message for an error code.
    virtual QString error_text(long code) const;
};

class Registry
{
public:
    explicit Registry(RegistryBackend& backend)
        : m_backend(backend)
    { }

    // Creates the key or opens it when it exists.
    bool create(const QString& key);
    // Deletes the key and everything below it; a missing key is deleted.
    bool delete_key(const QString& key);
    // A missing key or value counts as deleted.
    bool delete_value(const QString& key, const QString& name);
    bool exists(const QString& key);
    // Every value of the key; nothing (after a warning) when it cannot be read.
    std::optional<RegistryValues> read(const QString& key);
    // Sets the key's default value, or each named value, as REG_SZ; the key
    // and the keys above it are created when missing.
    bool write(const QString& key, const QString& default_value);
    bool write(const QString& key, const RegistryTexts& content);

private:
    QString failure(long code) const;

    RegistryBackend& m_backend;
};

} // namespace qferrow
