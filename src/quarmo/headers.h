// HTTP header lists: ordered, names compared without regard to letter case.
#pragma once

#include <initializer_list>
#include <optional>
#include <utility>

#include <QPair>
#include <QString>
#include <QVector>

namespace quarmo {

class Headers
{
public:
    Headers() = default;
    Headers(std::initializer_list<std::pair<QString, QString>> items);

    // Replaces every header of that name by this one (kept at the first one's place).
    void set(const QString& name, const QString& value);
    // Adds one more header of that name (answers may repeat a header).
    void add(const QString& name, const QString& value);
    void remove(const QString& name);
    // Each header of `other` replaces those of the same name here.
    void update(const Headers& other);

    bool contains(const QString& name) const;
    // The first value of that name.
    std::optional<QString> get(const QString& name) const;
    QString value(const QString& name, const QString& fallback = {}) const;

    const QVector<QPair<QString, QString>>& items() const noexcept { return m_items; }
    bool empty() const noexcept { return m_items.isEmpty(); }
    int size() const noexcept { return m_items.size(); }

private:
    QVector<QPair<QString, QString>> m_items;
};

} // namespace quarmo
