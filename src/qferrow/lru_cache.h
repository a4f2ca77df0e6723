// A bounded least-recently-used map, safe to share between threads, for the
// memoised pure helpers. Values are computed outside the lock: two threads may
// compute the same entry at once, which is harmless for pure functions.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include <QHash>

namespace qferrow {

// Lets Qt value types (QString, QByteArray, QStringList...) key std::unordered_map.
template <typename K>
struct QtHasher
{
    std::size_t operator()(const K& key) const { return static_cast<std::size_t>(qHash(key)); }
};

template <typename K, typename V, typename Hash = QtHasher<K>>
class LruCache
{
public:
    explicit LruCache(std::size_t capacity)
        : m_capacity(capacity ? capacity : 1)
    { }

    std::optional<V> get(const K& key)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        const auto it = m_index.find(key);
        if (it == m_index.end())
            return std::nullopt;
        m_order.splice(m_order.begin(), m_order, it->second);
        return it->second->second;
    }

    void put(const K& key, const V& value)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        const auto it = m_index.find(key);
        if (it != m_index.end()) {
            it->second->second = value;
            m_order.splice(m_order.begin(), m_order, it->second);
            return;
        }
        m_order.emplace_front(key, value);
        m_index.emplace(key, m_order.begin());
        if (m_order.size() > m_capacity) {
            m_index.erase(m_order.back().first);
            m_order.pop_back();
        }
    }

    // The cached value, or compute(), stored for the next call.
    V get_or_compute(const K& key, const std::function<V()>& compute)
    {
        if (auto hit = get(key))
            return *hit;
        V value = compute();
        put(key, value);
        return value;
    }

    void clear()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_index.clear();
        m_order.clear();
    }

    std::size_t size() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_order.size();
    }

    std::size_t capacity() const { return m_capacity; }

private:
    using Entry = std::pair<K, V>;
    const std::size_t m_capacity;
    mutable std::mutex m_mutex;
    std::list<Entry> m_order; // most recent first
    std::unordered_map<K, typename std::list<Entry>::iterator, Hash> m_index;
};

} // namespace qferrow
