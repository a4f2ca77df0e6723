// Masking of secrets in texts about HTTP traffic (libcurl's trace, error texts):
// credential headers, cookies, OAuth2 codes and tokens, passwords and the
// signature parameters of signed URLs never reach a log.
#pragma once

#include <QRegularExpression>
#include <QString>
#include <QVector>

namespace quarmo {

// One masking rule: every match of `pattern` is replaced by `replacement`
// (which may refer to the pattern's captures as \1, \2...).
struct Redaction
{
    QRegularExpression pattern;
    QString replacement;
};

// What replaces a secret.
constexpr char MASK[] = "********";

// The rules, in the order they are applied; the logging set-up reuses them.
const QVector<Redaction>& http_redactions();

// `text` with every secret that the rules find masked.
QString redact(const QString& text);

} // namespace quarmo
