/*
 * Masks credentials in text by running an ordered list of regular expressions over it. The list is
 * built on first use and shared from then on, and redact hands the output of one rule to the next.
 * Captures put back the name and punctuation around a value, so a masked line still tells which
 * credential it held.
 */
#include "quarmo/redact.h"

namespace quarmo {

namespace {

// Turns "?code=abc&state=x" into "?code=********&state=x", as a parameter's value stops at the
// ampersand. A JSON value may contain escaped quotes or be empty, and is masked in both cases.
QVector<Redaction> build_redactions()
{
    // Multiline lets ^ match after a line break, so a header is also found in the middle of a
    // longer text.
    const auto options
        = QRegularExpression::CaseInsensitiveOption | QRegularExpression::MultilineOption;
    const QString mask = QString::fromLatin1(MASK);
    QVector<Redaction> rules;
    // Header lines: the whole value goes, whatever the scheme.
    rules.push_back(
        { QRegularExpression(
              QStringLiteral("^(\\s*(?:authorization|proxy-authorization|"
                             "x-authentication-token|x-auth-token|x-api-key|cookie|"
                             "set-cookie|x-amz-security-token)\\s*:[ \\t]*)(\\S[^\\r\\n]*)"),
              options),
            QStringLiteral("\\1") + mask });
    // Query and form parameters, in URLs and bodies.
    rules.push_back(
        { QRegularExpression(
              QStringLiteral(
                  "(^|[?&;\\s])((?:access_|refresh_|id_|device_)?token|code|code_verifier|"
                  "client_secret|password|passwd|pwd|secret|signature|sig|"
                  "x-amz-signature|x-amz-credential|x-amz-security-token|"
                  "awsaccesskeyid|policy|key-pair-id|jsessionid)=([^&\\s#\"';,]+)"),
              options),
            QStringLiteral("\\1\\2=") + mask });
    // JSON members.
    rules.push_back(
        { QRegularExpression(QStringLiteral("(\"(?:access_token|refresh_token|id_token|token|"
                                            "password|client_secret|code|code_verifier|secret)\""
                                            "\\s*:\\s*\")((?:[^\"\\\\]|\\\\.)*)(\")"),
              options),
            QStringLiteral("\\1") + mask + QStringLiteral("\\3") });
    // The password of user information in a URL (proxy addresses).
    rules.push_back(
        { QRegularExpression(
              QStringLiteral("(\\b[a-z][a-z0-9+.-]*://[^/\\s:@]*:)([^@\\s/]+)(@)"), options),
            QStringLiteral("\\1") + mask + QStringLiteral("\\3") });
    return rules;
}

} // namespace

const QVector<Redaction>& http_redactions()
{
    // Initialised once, even when several threads arrive here first together.
    static const QVector<Redaction> rules = build_redactions();
    return rules;
}

QString redact(const QString& text)
{
    QString result = text;
    for (const Redaction& rule : http_redactions())
        result.replace(rule.pattern, rule.replacement);
    return result;
}

} // namespace quarmo
