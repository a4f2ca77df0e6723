// The value of one option: null, a boolean, an integer, a decimal number, a
// text, a path or a text list. Options keep their kind; the conversions the
// table applies (text to integer, lists merged ...) live in options.cpp.
#pragma once

#include <optional>
#include <type_traits>
#include <variant>

#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace qferrow {

class Value
{
public:
    enum class Kind { Null, Bool, Int, Decimal, Text, Path, TextList, Other };

    Value() = default;
    Value(std::nullopt_t) { }
    Value(bool value)
        : m_data(value)
    { }
    template <typename T,
        std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
    Value(T number)
        : m_data(static_cast<qint64>(number))
    { }
    Value(double number)
        : m_data(number)
    { }
    Value(const QString& text)
        : m_data(text)
    { }
    Value(const char* text)
        : m_data(QString::fromUtf8(text))
    { }
    // Bytes are taken as UTF-8 text.
    Value(const QByteArray& bytes)
        : m_data(QString::fromUtf8(bytes))
    { }

    static Value path(const QString& path);
    // A list as the server delivers arrays: setting it merges its items into
    // the option's current ones.
    static Value list(const QStringList& items);
    // A fixed sequence: setting it replaces the option's items.
    static Value tuple(const QStringList& items);
    // A text typed by get_value(), remembering the text: an option that holds
    // text takes the text itself (so a locale "no" stays "no", not false).
    static Value from_text(const QString& text);
    // Values of a kind no option can hold (a mapping, a list of numbers) give
    // Kind::Other, which every option refuses as a kind mismatch.
    static Value from_json(const QJsonValue& json);
    static Value from_variant(const QVariant& variant);
    // A value of a kind no option holds, named as the errors show it (a
    // registry value stored as "REG_DWORD").
    static Value unsupported(const QString& type_name);

    Kind kind() const;
    bool is_null() const { return kind() == Kind::Null; }
    bool is_bool() const { return kind() == Kind::Bool; }
    bool is_int() const { return kind() == Kind::Int; }
    bool is_decimal() const { return kind() == Kind::Decimal; }
    bool is_text() const { return kind() == Kind::Text; }
    bool is_path() const { return kind() == Kind::Path; }
    bool is_list() const { return kind() == Kind::TextList; }
    // A list that merges into the current items (see list()).
    bool is_merging_list() const;

    // Each throws TypeError when the value is of another kind.
    bool to_bool() const;
    qint64 to_int() const;
    double to_decimal() const; // an integer converts
    QString to_text() const; // a text or a path
    QStringList to_list() const;

    // The text this value was typed from (from_text()), if any.
    const std::optional<QString>& source_text() const { return m_source_text; }
    Value without_source_text() const;

    // The name of the kind, as error texts show it.
    QString kind_name() const;
    static QString kind_name(Kind kind);
    // The quoted form of messages: texts in single quotes, None, True, False,
    // 10.0, ('a', 'b').
    QString repr() const;
    // As config.ini writes it: True/False, decimal numbers, paths as their text,
    // a list one item per line.
    QString to_config_text() const;
    QVariant to_variant() const;

    // Same kind and same content; lists compare their items only.
    bool operator==(const Value& other) const;
    bool operator!=(const Value& other) const { return !(*this == other); }

private:
    struct PathValue
    {
        QString path;
    };
    struct ListValue
    {
        QStringList items;
        bool merge = false;
    };
    struct OtherValue
    {
        QString type_name;
    };
    using Data = std::variant<std::monostate, bool, qint64, double, QString, PathValue, ListValue,
        OtherValue>;
    explicit Value(Data data)
        : m_data(std::move(data))
    { }

    Data m_data;
    std::optional<QString> m_source_text;
};

} // namespace qferrow
