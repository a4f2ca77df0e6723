/*
 * Keeps headers in a list searched from the front, so that order and repeats survive. set() leaves
 * one header of a name, add() may leave several, and get() returns the first, on which contains()
 * and value() rest.
 */
#include "quarmo/headers.h"

namespace quarmo {

Headers::Headers(std::initializer_list<std::pair<QString, QString>> items)
{
    for (const auto& item : items)
        set(item.first, item.second);
}

void Headers::set(const QString& name, const QString& value)
{
    bool placed = false;
    for (int i = 0; i < m_items.size();) {
        if (m_items[i].first.compare(name, Qt::CaseInsensitive) != 0) {
            ++i;
        } else if (!placed) {
            m_items[i] = qMakePair(name, value);
            placed = true;
            ++i;
        } else {
            // The next item moves into this place, so the index stays.
            m_items.remove(i);
        }
    }
    if (!placed)
        m_items.append(qMakePair(name, value));
}

void Headers::add(const QString& name, const QString& value)
{
    m_items.append(qMakePair(name, value));
}

void Headers::remove(const QString& name)
{
    // Backwards, so that a removal shifts only items already checked.
    for (int i = m_items.size() - 1; i >= 0; --i) {
        if (m_items[i].first.compare(name, Qt::CaseInsensitive) == 0)
            m_items.remove(i);
    }
}

void Headers::update(const Headers& other)
{
    // Since set() replaces, a name repeated in the other list ends up here once, with its last
    // value.
    for (const auto& item : other.items())
        set(item.first, item.second);
}

bool Headers::contains(const QString& name) const
{
    return get(name).has_value();
}

std::optional<QString> Headers::get(const QString& name) const
{
    for (const auto& item : m_items) {
        if (item.first.compare(name, Qt::CaseInsensitive) == 0)
            return item.second;
    }
    return std::nullopt;
}

QString Headers::value(const QString& name, const QString& fallback) const
{
    return get(name).value_or(fallback);
}

} // namespace quarmo
