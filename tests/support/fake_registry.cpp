/*
 * Keeps a registry tree in memory, as nodes that each own their values and sub-keys, and answers
 * registry calls with Win32 status codes. A path is split at backslashes and walked from an
 * unnamed root, one case-blind match per part. The calls that return a status test the refused
 * keys first, then look the key up, so a refused key reports access denied even when it does not
 * exist. The helpers that read for a test skip the refusal check and see the tree as it is.
 * Changes made through the status calls are counted in m_writes.
 */
#include "support/fake_registry.h"

#include <algorithm>
#include <functional>
#include <vector>

namespace qferrow::testing {

// Children are held by pointer, so a Key* stays valid while its siblings' vector grows. Names keep
// the case they were created with, as lookups fold case only to compare.
struct FakeRegistry::Key
{
    QString name;
    RegistryValues values;
    std::vector<std::unique_ptr<Key>> children;

    Key* child(const QString& wanted) const
    {
        for (const auto& c : children) {
            if (c->name.compare(wanted, Qt::CaseInsensitive) == 0)
                return c.get();
        }
        return nullptr;
    }

    // Gives values.end() when no name matches. The iterator must be used before the values change.
    RegistryValues::iterator value(const QString& wanted)
    {
        return std::find_if(values.begin(), values.end(),
            [&](const auto& item) { return item.first.compare(wanted, Qt::CaseInsensitive) == 0; });
    }
};

namespace {

// Empty parts are dropped, so "\A\\B\" gives A and B, and an empty path gives no parts, which
// find() takes as the root.
QStringList parts_of(const QString& key)
{
    return key.split(QLatin1Char('\\'), Qt::SkipEmptyParts);
}

} // namespace

FakeRegistry::FakeRegistry()
    : m_root(std::make_unique<Key>())
{ }

// Defined here because destroying m_root needs the complete Key, which the header only declares.
FakeRegistry::~FakeRegistry() = default;

FakeRegistry::Key* FakeRegistry::find(const QString& key) const
{
    Key* node = m_root.get();
    for (const QString& part : parts_of(key)) {
        node = node->child(part);
        if (!node)
            return nullptr;
    }
    return node;
}

bool FakeRegistry::denied(const QString& key) const
{
    const QString folded = key.toCaseFolded();
    for (const QString& refused : m_denied) {
        // The added backslash stops the match at a whole part: refusing "a\b" covers "a\b\c" but
        // not "a\bc".
        if (folded == refused || folded.startsWith(refused + QLatin1Char('\\')))
            return true;
    }
    return false;
}

long FakeRegistry::open_key(const QString& key, Access)
{
    if (denied(key))
        return WIN32_ACCESS_DENIED;
    return find(key) ? WIN32_SUCCESS : WIN32_FILE_NOT_FOUND;
}

long FakeRegistry::create_key(const QString& key)
{
    if (denied(key))
        return WIN32_ACCESS_DENIED;
    Key* node = m_root.get();
    for (const QString& part : parts_of(key)) {
        Key* next = node->child(part);
        if (!next) {
            node->children.push_back(std::make_unique<Key>());
            next = node->children.back().get();
            next->name = part;
            // Counted per new node, not per call: creating "A\B\C" when only A exists adds two,
            // and repeating it adds none.
            ++m_writes;
        }
        node = next;
    }
    return WIN32_SUCCESS;
}

long FakeRegistry::list_values(const QString& key, RegistryValues& values)
{
    if (denied(key))
        return WIN32_ACCESS_DENIED;
    const Key* node = find(key);
    if (!node)
        return WIN32_FILE_NOT_FOUND;
    // A copy, so later changes to the key do not reach the caller; on failure the caller's list is
    // left untouched.
    values = node->values;
    return WIN32_SUCCESS;
}

long FakeRegistry::list_subkeys(const QString& key, QStringList& names)
{
    if (denied(key))
        return WIN32_ACCESS_DENIED;
    const Key* node = find(key);
    if (!node)
        return WIN32_FILE_NOT_FOUND;
    names.clear();
    for (const auto& c : node->children)
        names << c->name;
    return WIN32_SUCCESS;
}

long FakeRegistry::set_string(const QString& key, const QString& name, const QString& data)
{
    if (denied(key))
        return WIN32_ACCESS_DENIED;
    Key* node = find(key);
    if (!node)
        return WIN32_FILE_NOT_FOUND;
    // Counted even when the data stays the same. An existing value keeps its place and its name's
    // first spelling, while its type becomes string.
    ++m_writes;
    const auto found = node->value(name);
    if (found != node->values.end())
        found->second = RegistryData::string(data);
    else
        node->values.emplace_back(name, RegistryData::string(data));
    return WIN32_SUCCESS;
}

long FakeRegistry::delete_value(const QString& key, const QString& name)
{
    if (denied(key))
        return WIN32_ACCESS_DENIED;
    Key* node = find(key);
    if (!node)
        return WIN32_FILE_NOT_FOUND;
    const auto found = node->value(name);
    if (found == node->values.end())
        return WIN32_FILE_NOT_FOUND;
    node->values.erase(found);
    ++m_writes;
    return WIN32_SUCCESS;
}

long FakeRegistry::delete_empty_key(const QString& key)
{
    if (denied(key))
        return WIN32_ACCESS_DENIED;
    const QStringList parts = parts_of(key);
    if (parts.isEmpty())
        return WIN32_ACCESS_DENIED; // the hive itself
    // For a single part such as "A" the parent path is empty, and find() then gives the root.
    Key* parent = find(QStringList(parts.mid(0, parts.size() - 1)).join(QLatin1Char('\\')));
    Key* node = parent ? parent->child(parts.last()) : nullptr;
    if (!node)
        return WIN32_FILE_NOT_FOUND;
    // RegDeleteKey refuses a key that has sub-keys.
    if (!node->children.empty())
        return WIN32_ACCESS_DENIED;
    // Erasing the owning pointer frees the node along with any values it still holds; only
    // sub-keys prevent deletion.
    parent->children.erase(std::find_if(parent->children.begin(), parent->children.end(),
        [node](const auto& c) { return c.get() == node; }));
    ++m_writes;
    return WIN32_SUCCESS;
}

void FakeRegistry::put(const QString& key, const QString& name, const RegistryData& data)
{
    // Keys added here count as writes, but storing the value below does not.
    create_key(key);
    Key* node = find(key);
    const auto found = node->value(name);
    if (found != node->values.end())
        found->second = data;
    else
        node->values.emplace_back(name, data);
}

std::optional<RegistryData> FakeRegistry::value(const QString& key, const QString& name) const
{
    Key* node = find(key);
    if (!node)
        return std::nullopt;
    const auto found = node->value(name);
    if (found == node->values.end())
        return std::nullopt;
    return found->second;
}

std::optional<QString> FakeRegistry::text(const QString& key, const QString& name) const
{
    const auto data = value(key, name);
    if (!data || data->type != RegistryData::Type::String)
        return std::nullopt;
    return data->text;
}

bool FakeRegistry::has_key(const QString& key) const
{
    return find(key) != nullptr;
}

QStringList FakeRegistry::value_names(const QString& key) const
{
    QStringList names;
    if (const Key* node = find(key)) {
        for (const auto& [name, data] : node->values)
            names << name;
    }
    return names;
}

QStringList FakeRegistry::keys_below(const QString& key) const
{
    QStringList keys;
    const Key* node = find(key);
    if (!node)
        return keys;
    // A std::function, since the lambda must call itself by name. Parents come before their
    // children: "a" holding B, which holds C, gives "a", "a\B", "a\B\C", with the first part
    // spelled as the caller wrote it.
    std::function<void(const Key&, const QString&)> walk = [&](const Key& k, const QString& path) {
        keys << path;
        for (const auto& c : k.children)
            walk(*c, path + QLatin1Char('\\') + c->name);
    };
    walk(*node, key);
    return keys;
}

} // namespace qferrow::testing
