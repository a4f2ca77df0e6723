#include "qferrow/logging_filter_patterns.h"

#include <stdexcept>

namespace qferrow {

namespace {

// Already masked values are left alone, so that the rules do not chew on each
// other's output.
#define NOT_MASKED R"((?!\*{9}))"

// A value in single or double quotes, also with the quotes escaped as in a
// printed JSON text: the secret is everything up to the same closing quote.
#define QUOTED_VALUE R"((?<q>\\?['"]))" NOT_MASKED R"((?<s>(?:(?!\k<q>)[^\r\n])+)\k<q>)"
// A bare value: up to a blank, a quote or a separator of URLs and mappings.
#define BARE_VALUE NOT_MASKED R"((?<s2>[^\s'"&,;}\])<>]+))"
// Authentication schemes kept in front of a masked Authorization value.
// Atomic, so that an already masked value cannot be taken again with its scheme.
#define AUTH_SCHEME R"((?>(?:(?:basic|bearer|digest|negotiate|ntlm|token|aws4-hmac-sha256)\s+)?))"
#define UUID_FORM R"(([0-9a-f]{8}-[0-9a-f]{4}-[0-5][0-9a-f]{3}-[089ab][0-9a-f]{3}-[0-9a-f]{12}))"

MaskRule literal(const char* pattern, const char* replacement, QStringList triggers)
{
    MaskRule rule;
    rule.regex = QRegularExpression(QString::fromLatin1(pattern));
    rule.replacement = QString::fromLatin1(replacement);
    rule.triggers = std::move(triggers);
    return rule;
}

MaskRule secret(const char* pattern, QStringList triggers, const char* mask = MASK)
{
    MaskRule rule;
    rule.regex = QRegularExpression(
        QString::fromLatin1(pattern), QRegularExpression::CaseInsensitiveOption);
    rule.mask = QString::fromLatin1(mask);
    rule.triggers = std::move(triggers);
    return rule;
}

std::vector<MaskRule> checked(std::vector<MaskRule> rules)
{
    for (auto& rule : rules) {
        if (!rule.regex.isValid())
            throw std::logic_error("invalid masking pattern " + rule.regex.pattern().toStdString()
                + ": " + rule.regex.errorString().toStdString());
        rule.regex.optimize();
    }
    return rules;
}

QString apply(const QString& text, const MaskRule& rule)
{
    QRegularExpressionMatchIterator it = rule.regex.globalMatch(text);
    if (!it.hasNext())
        return text;
    QStringList names;
    if (!rule.replacement)
        names = rule.regex.namedCaptureGroups();
    QString out;
    out.reserve(text.size());
    int last = 0;
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        if (rule.replacement) {
            out += text.midRef(last, match.capturedStart() - last);
            out += *rule.replacement;
            last = match.capturedEnd();
            continue;
        }
        for (int group = 1; group < names.size(); ++group) {
            const int start = match.capturedStart(group);
            if (!names[group].startsWith(QLatin1Char('s')) || start < last)
                continue;
            out += text.midRef(last, start - last);
            out += rule.mask;
            last = match.capturedEnd(group);
        }
    }
    out += text.midRef(last);
    return out;
}

} // namespace

const std::vector<MaskRule>& patterns()
{
    static const std::vector<MaskRule> rules = checked({
        literal(R"(token\/)" UUID_FORM, "token/*********", { "token/" }),
        literal(R"(token\W:\s\W)" UUID_FORM, "token': '*********", { "token" }),
        literal(R"(extraInfo': \{(.*?)\})", "extraInfo': {}", { "extrainfo" }),
        literal(R"(X-Amz-Security-Token=(.*?)&)", "X-Amz-Security-Token=*********&",
            { "x-amz-security-token=" }),
        literal(R"(X-Amz-Credential=(.*?)\})",
            "X-Amz-Credential=*********&X-Amz-Signature=*********", { "x-amz-credential=" }),
        literal(R"(Set-Cookie': '(.*?)')", "Set-Cookie': '*********", { "set-cookie" }),
    });
    return rules;
}

const std::vector<MaskRule>& extra_patterns()
{
    static const std::vector<MaskRule> rules = checked({
        // Authorization, Proxy-Authorization, Cookie and Set-Cookie: a bare
        // value runs to the end of the line (header lines of a wire trace).
        secret(R"((?<![\w-])(?:proxy-)?(?:authorization|set-cookie|cookie)(?:\\?['"])?\s*[:=]\s*)"
               R"((?:(?<q>\\?['"]))" AUTH_SCHEME NOT_MASKED
               R"((?<s>(?:(?!\k<q>)[^\r\n])+)\k<q>|)" AUTH_SCHEME NOT_MASKED
               R"((?<s2>[^\s'"][^\r\n'"]*)))",
            { "authorization", "cookie" }),
        // "--password secret" and "'--password', 'secret'" in a printed argument list.
        secret(R"((?<![\w-])--password(?:\\?['"])?(?:\s*,\s*|\s+)(?:)" QUOTED_VALUE "|" BARE_VALUE
               ")",
            { "--password" }),
        // Keys naming a token, password or secret, in any quoting, as a header,
        // mapping entry, keyword argument, option listing or URL parameter:
        // token, access_token, refresh_token, X-Authentication-Token,
        // oauth2_client_secret, password, awsSecretAccessKey...
        secret(R"((?<![\w-])[\w-]*(?:token|password|passwd|secret|secretkeyid|secretaccesskey|)"
               R"(secret_access_key|accesskeyid|access_key_id|code_verifier)(?:\[\w+\])?)"
               R"((?:\\?['"])?\s*[:=]\s*(?:)" QUOTED_VALUE "|" BARE_VALUE ")",
            { "token", "password", "passwd", "secret", "keyid", "key_id", "code_verifier" }),
        // OAuth2 authorisation codes: a URL or form parameter ...
        secret(R"((?:(?<=[?&#;])code=)" NOT_MASKED R"((?<s>[^&\s'"#]+)|)"
               R"((?<![\w.?&#;-])code=)" NOT_MASKED R"((?<s2>[^&\s'"#]{8,})))",
            { "code=" }),
        // ... or a quoted "code" key or keyword argument with a quoted value.
        secret(R"((?:(?<k>\\?['"])code\k<k>\s*:|(?<![\w.-])code\s*=)\s*)" QUOTED_VALUE, { "code" }),
        // Signed-URL parameters (S3, Google Cloud Storage, CloudFront, Azure)
        // and session ids in URL path parameters.
        secret(R"((?:(?<![\w-])(?:x-amz-signature|x-amz-credential|x-amz-security-token|)"
               R"(x-goog-signature|x-goog-credential|signature|credential|awsaccesskeyid)|)"
               R"((?<=[?&])(?:sig|policy|key-pair-id)|(?<=;)jsessionid)=)" NOT_MASKED
               R"((?<s>[^&\s'"#,;}]+))",
            { "signature", "credential", "awsaccesskeyid",
                "sig=", "policy=", "key-pair-id=", "jsessionid=" }),
        // Passwords in URLs: scheme://user:password@host.
        secret(R"([a-z][a-z0-9+.-]*://[^\s/:@'"]*:)" NOT_MASKED R"((?<s>[^\s/@'"]+)@)", { "://" }),
        // A token in a path, as in "qmferrow://token/<token>/user/<name>", of any form.
        secret(
            R"((?<![\w-])token/)" NOT_MASKED R"((?<s>[a-z0-9][a-z0-9._~+=-]{15,}))", { "token/" }),
        // The S3 credentials of an upload batch in any quoting.
        secret(R"((?<![\w-])extrainfo(?:\\?['"])?\s*[:=]\s*\{(?<s>[^{}]+)\})", { "extrainfo" }, ""),
    });
    return rules;
}

const std::vector<MaskRule>& all_patterns()
{
    static const std::vector<MaskRule> rules = [] {
        std::vector<MaskRule> all = patterns();
        const auto& extra = extra_patterns();
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    }();
    return rules;
}

QString mask_with(const QString& text, const std::vector<MaskRule>& rules)
{
    QString current = text;
    QString lower = current.toLower();
    for (const MaskRule& rule : rules) {
        bool possible = rule.triggers.isEmpty();
        for (const QString& trigger : rule.triggers) {
            if (lower.contains(trigger)) {
                possible = true;
                break;
            }
        }
        if (!possible)
            continue;
        QString next = apply(current, rule);
        if (next != current) {
            current = std::move(next);
            lower = current.toLower();
        }
    }
    return current;
}

QString mask_secrets(const QString& text)
{
    return mask_with(text, all_patterns());
}

std::string mask_secrets(std::string_view utf8)
{
    const QString text = QString::fromUtf8(utf8.data(), static_cast<int>(utf8.size()));
    return mask_secrets(text).toStdString();
}

} // namespace qferrow
