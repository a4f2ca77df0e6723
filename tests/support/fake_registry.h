// A registry hive in memory that behaves as HKEY_CURRENT_USER does for the
// integration's calls: keys and value names compare without regard to case
// and keep the case they were created with, a key with sub-keys cannot be
// deleted, missing keys and values give ERROR_FILE_NOT_FOUND, and keys can
// be made to refuse access.
#pragma once

#include <map>
#include <memory>
#include <optional>

#include <QSet>
#include <QString>

#include "qferrow/osi/windows/registry.h"

namespace qferrow::testing {

class FakeRegistry : public RegistryBackend
{
public:
    FakeRegistry();
    ~FakeRegistry() override;

    long open_key(const QString& key, Access access) override;
    long create_key(const QString& key) override;
    long list_values(const QString& key, RegistryValues& values) override;
    long list_subkeys(const QString& key, QStringList& names) override;
    long set_string(const QString& key, const QString& name, const QString& data) override;
    long delete_value(const QString& key, const QString& name) override;
    long delete_empty_key(const QString& key) override;

    // ----- for the tests
    // Stores a value of any type, creating the keys.
    void put(const QString& key, const QString& name, const RegistryData& data);
    std::optional<RegistryData> value(const QString& key, const QString& name) const;
    // The text of a REG_SZ value; nothing for a missing value or another type.
    std::optional<QString> text(const QString& key, const QString& name) const;
    bool has_key(const QString& key) const;
    // Value names of a key, in their order.
    QStringList value_names(const QString& key) const;
    // Every key below `key` (itself included), as full paths.
    QStringList keys_below(const QString& key) const;
    // Every access to the key (and below it) gives ERROR_ACCESS_DENIED.
    void deny(const QString& key) { m_denied.insert(key.toCaseFolded()); }
    // Calls that changed something (create of a new key, set, delete).
    int writes() const { return m_writes; }

private:
    struct Key;
    Key* find(const QString& key) const;
    bool denied(const QString& key) const;

    std::unique_ptr<Key> m_root;
    QSet<QString> m_denied;
    int m_writes = 0;
};

} // namespace qferrow::testing
