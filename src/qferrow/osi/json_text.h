// JSON text written byte for byte as the file-manager add-ons and the
// Explorer overlay settings expect it: ", " between members and elements,
// ": " after a key, members in their order, and only ASCII out (every other
// character as a lower-case \uXXXX, a surrogate pair above U+FFFF).
// QJsonDocument writes neither the blanks nor the escapes.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include <QString>
#include <QStringList>

namespace qferrow {

// An object's text members, in the order they are written.
using JsonMembers = std::vector<std::pair<QString, QString>>;

// The text between double quotes, with the quote, the backslash, the control
// characters and every non-ASCII character escaped.
QString json_quote(const QString& text);
// {"a": "1", "b": "2"}; no object gives null.
QString json_object_text(const std::optional<JsonMembers>& members);
// ["a", "b"]
QString json_array_text(const QStringList& items);

} // namespace qferrow
