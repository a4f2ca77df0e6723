/*
 * Turns texts, JSON and QVariants into one tagged variant, m_data, and hands it out again as typed
 * values, message text, config text or QVariants. The factories choose the alternative, kind()
 * derives the kind from it, and the converters branch on that kind. Input that no kind covers
 * becomes an OtherValue carrying a type name instead of an error; the TypeError comes later, when
 * a to_...() accessor asks for a kind that is not there. The text kept by from_text() sits beside
 * the data and takes no part in comparison or output.
 */
#include "qferrow/value.h"

#include <cmath>

#include <QJsonArray>

#include "quarmo/utils.h"

#include "qferrow/config_file.h"
#include "qferrow/exceptions.h"
#include "qferrow/repr.h"

namespace qferrow {

// The PathValue wrapper is what tells a path from a text; a bare QString would land in the text
// alternative.
Value Value::path(const QString& path)
{
    return Value(Data(PathValue { path }));
}

Value Value::list(const QStringList& items)
{
    return Value(Data(ListValue { items, true }));
}

Value Value::tuple(const QStringList& items)
{
    return Value(Data(ListValue { items, false }));
}

Value Value::from_text(const QString& text)
{
    Value value = get_value(text);
    value.m_source_text = text;
    return value;
}

Value Value::from_json(const QJsonValue& json)
{
    switch (json.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        return {};
    case QJsonValue::Bool:
        return json.toBool();
    case QJsonValue::Double: {
        // JSON has one number type: whole numbers become integers.
        const double number = json.toDouble();
        // Below 9.0e15, which is under 2^53, a double holds whole numbers exactly. The range test
        // has to pass before the result of checked_integer() is dereferenced. So 3.0 becomes
        // integer 3, while 2.5 and 1e16 stay decimals.
        if (std::abs(number) < 9.0e15 && std::trunc(number) == number)
            return *quarmo::checked_integer(number);
        return number;
    }
    case QJsonValue::String:
        return json.toString();
    case QJsonValue::Array: {
        QStringList items;
        for (const QJsonValue& item : json.toArray()) {
            // One item that is no string turns the whole array into an OtherValue: ["a", 1] gives
            // "list", not a list of one. An empty array passes and gives an empty merging list.
            if (!item.isString())
                return Value(Data(OtherValue { QStringLiteral("list") }));
            items << item.toString();
        }
        return list(items);
    }
    case QJsonValue::Object:
        break;
    }
    return Value(Data(OtherValue { QStringLiteral("mapping") }));
}

Value Value::from_variant(const QVariant& variant)
{
    // isNull() can hold for a variant that has a type, so such a variant becomes null too.
    if (!variant.isValid() || variant.isNull())
        return {};
    // The cast lets QMetaType ids be used as cases, since variant.type() returns a different enum.
    // Types without a case, such as an unsigned 64-bit integer, end as an OtherValue named after
    // the type.
    switch (static_cast<int>(variant.type())) {
    case QMetaType::Bool:
        return variant.toBool();
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
        return variant.toLongLong();
    case QMetaType::Double:
    case QMetaType::Float:
        return variant.toDouble();
    case QMetaType::QString:
        return variant.toString();
    case QMetaType::QByteArray:
        return variant.toByteArray();
    case QMetaType::QStringList:
        return list(variant.toStringList());
    case QMetaType::QVariantList: {
        QStringList items;
        for (const QVariant& item : variant.toList()) {
            if (item.type() != QVariant::String)
                return Value(Data(OtherValue { QStringLiteral("list") }));
            items << item.toString();
        }
        return list(items);
    }
    default:
        break;
    }
    return Value(Data(OtherValue { QString::fromLatin1(variant.typeName()) }));
}

Value Value::unsupported(const QString& type_name)
{
    return Value(Data(OtherValue { type_name }));
}

Value::Kind Value::kind() const
{
    // The numbers are positions in the Data variant, from 0 for monostate to 6 for ListValue.
    // Adding or moving an alternative there means renumbering here, or std::get in the converters
    // throws.
    switch (m_data.index()) {
    case 0:
        return Kind::Null;
    case 1:
        return Kind::Bool;
    case 2:
        return Kind::Int;
    case 3:
        return Kind::Decimal;
    case 4:
        return Kind::Text;
    case 5:
        return Kind::Path;
    case 6:
        return Kind::TextList;
    default:
        return Kind::Other;
    }
}

bool Value::is_merging_list() const
{
    const auto* list = std::get_if<ListValue>(&m_data);
    return list && list->merge;
}

namespace {

// Marked noreturn so that the accessors may end with this call and no return. The three-argument
// arg() substitutes in one pass, so a text value that itself contains "%2" is shown unchanged.
[[noreturn]] void wrong_kind(const Value& value, Value::Kind wanted)
{
    throw TypeError(QStringLiteral("%1 is a %2, not a %3")
                        .arg(value.repr(), value.kind_name(), Value::kind_name(wanted)));
}

} // namespace

bool Value::to_bool() const
{
    if (const auto* b = std::get_if<bool>(&m_data))
        return *b;
    wrong_kind(*this, Kind::Bool);
}

qint64 Value::to_int() const
{
    if (const auto* n = std::get_if<qint64>(&m_data))
        return *n;
    wrong_kind(*this, Kind::Int);
}

double Value::to_decimal() const
{
    if (const auto* d = std::get_if<double>(&m_data))
        return *d;
    // Integers widen here, but to_int() does not accept a decimal in return. Beyond 2^53 the
    // converted number may be rounded.
    if (const auto* n = std::get_if<qint64>(&m_data))
        return static_cast<double>(*n);
    wrong_kind(*this, Kind::Decimal);
}

QString Value::to_text() const
{
    if (const auto* t = std::get_if<QString>(&m_data))
        return *t;
    if (const auto* p = std::get_if<PathValue>(&m_data))
        return p->path;
    wrong_kind(*this, Kind::Text);
}

QStringList Value::to_list() const
{
    if (const auto* l = std::get_if<ListValue>(&m_data))
        return l->items;
    wrong_kind(*this, Kind::TextList);
}

// Drops more than the text: the merge flag is cleared too, so a list made by list() comes back as
// one that replaces items, as if made by tuple().
Value Value::without_source_text() const
{
    Value copy(m_data);
    if (auto* list = std::get_if<ListValue>(&copy.m_data))
        list->merge = false;
    return copy;
}

QString Value::kind_name(Kind kind)
{
    switch (kind) {
    case Kind::Null:
        return QStringLiteral("null");
    case Kind::Bool:
        return QStringLiteral("boolean");
    case Kind::Int:
        return QStringLiteral("integer");
    case Kind::Decimal:
        return QStringLiteral("decimal");
    case Kind::Text:
        return QStringLiteral("text");
    case Kind::Path:
        return QStringLiteral("path");
    case Kind::TextList:
        return QStringLiteral("text list");
    case Kind::Other:
        break;
    }
    return QStringLiteral("unsupported value");
}

QString Value::kind_name() const
{
    if (const auto* other = std::get_if<OtherValue>(&m_data))
        return other->type_name;
    return kind_name(kind());
}

QString Value::repr() const
{
    switch (kind()) {
    case Kind::Null:
        return QStringLiteral("None");
    case Kind::Bool:
        // The namespace is spelled out because the member repr() hides the free functions of that
        // name.
        return qferrow::repr(std::get<bool>(m_data));
    case Kind::Int:
        return qferrow::repr(std::get<qint64>(m_data));
    case Kind::Decimal:
        return qferrow::repr(std::get<double>(m_data));
    case Kind::Text:
        return qferrow::repr(std::get<QString>(m_data));
    case Kind::Path:
        return qferrow::repr(std::get<PathValue>(m_data).path);
    case Kind::TextList: {
        QStringList parts;
        for (const QString& item : std::get<ListValue>(m_data).items)
            parts << qferrow::repr(item);
        return QLatin1Char('(') + parts.join(QStringLiteral(", ")) + QLatin1Char(')');
    }
    case Kind::Other:
        break;
    }
    return QLatin1Char('<') + kind_name() + QLatin1Char('>');
}

QString Value::to_config_text() const
{
    switch (kind()) {
    case Kind::Null:
    case Kind::Other:
        return {};
    case Kind::Bool:
        return std::get<bool>(m_data) ? QStringLiteral("True") : QStringLiteral("False");
    case Kind::Text:
        return std::get<QString>(m_data);
    case Kind::Path:
        return std::get<PathValue>(m_data).path;
    case Kind::TextList:
        // A leading line break makes get_value() read the items back as a list.
        return QLatin1Char('\n') + std::get<ListValue>(m_data).items.join(QLatin1Char('\n'));
    // Numbers share their written form with repr().
    case Kind::Int:
    case Kind::Decimal:
        break;
    }
    return repr();
}

// The way back through from_variant() is not exact: a path returns as a text, and a tuple() list
// returns as a merging one.
QVariant Value::to_variant() const
{
    switch (kind()) {
    case Kind::Null:
    case Kind::Other:
        return {};
    case Kind::Bool:
        return std::get<bool>(m_data);
    case Kind::Int:
        return std::get<qint64>(m_data);
    case Kind::Decimal:
        return std::get<double>(m_data);
    case Kind::Text:
        return std::get<QString>(m_data);
    case Kind::Path:
        return std::get<PathValue>(m_data).path;
    case Kind::TextList:
        return std::get<ListValue>(m_data).items;
    }
    return {};
}

bool Value::operator==(const Value& other) const
{
    // Equal indexes are what allow the std::get calls below. There is no conversion between kinds:
    // integer 1 differs from decimal 1.0, and a text differs from a path with the same characters.
    if (m_data.index() != other.m_data.index())
        return false;
    switch (kind()) {
    case Kind::Null:
        return true;
    case Kind::Bool:
        return std::get<bool>(m_data) == std::get<bool>(other.m_data);
    case Kind::Int:
        return std::get<qint64>(m_data) == std::get<qint64>(other.m_data);
    case Kind::Decimal:
        return std::get<double>(m_data) == std::get<double>(other.m_data);
    case Kind::Text:
        return std::get<QString>(m_data) == std::get<QString>(other.m_data);
    case Kind::Path:
        return std::get<PathValue>(m_data).path == std::get<PathValue>(other.m_data).path;
    case Kind::TextList:
        return std::get<ListValue>(m_data).items == std::get<ListValue>(other.m_data).items;
    // Values of this kind compare unequal even when their type names match.
    case Kind::Other:
        break;
    }
    return false;
}

} // namespace qferrow
