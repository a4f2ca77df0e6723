// What the log outputs and the crash reports hide: tokens, passwords,
// Authorization and token headers, OAuth2 codes, signed-URL parameters,
// cookies and S3 credentials. Every written, shown or exported line and every
// crash-report text goes through mask_secrets().
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QRegularExpression>
#include <QString>
#include <QStringList>

namespace qferrow {

// What a hidden value is replaced with.
constexpr char MASK[] = "*********";

// One masking rule. A rule with a `replacement` replaces each whole match with
// it; a rule without one replaces only the capture groups whose names start
// with "s" (the secret itself) with `mask`, keeping keys, quotes and schemes.
struct MaskRule
{
    QRegularExpression regex;
    std::optional<QString> replacement;
    QString mask = QString::fromLatin1(MASK);
    // Lower-case texts of which one must occur in the line for the rule to be
    // able to match at all; they spare running every rule on every line.
    QStringList triggers;
};

// The historical patterns, applied first and in this order, matched with
// regard to case (token of UUID form after "token/" or as a printed "token"
// value, "extraInfo" contents, X-Amz-Security-Token, X-Amz-Credential,
// printed Set-Cookie values).
const std::vector<MaskRule>& patterns();

// The further rules, in any letter case and quoting: token, password and
// secret keys, Authorization/Cookie headers, "--password" arguments, OAuth2
// codes, signed-URL parameters, passwords in URLs, "token/..." paths and S3
// credential mappings. Applied after patterns().
const std::vector<MaskRule>& extra_patterns();

// patterns() followed by extra_patterns(): what every output uses.
const std::vector<MaskRule>& all_patterns();

// Applies `rules` in order, each to every match.
QString mask_with(const QString& text, const std::vector<MaskRule>& rules);

// The text with every secret of all_patterns() masked. Thread-safe (compiled
// expressions may be shared between threads).
QString mask_secrets(const QString& text);
// The same for UTF-8 text.
std::string mask_secrets(std::string_view utf8);

} // namespace qferrow
