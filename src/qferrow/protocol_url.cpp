#include "qferrow/protocol_url.h"

#include <QRegularExpression>
#include <QUrl>

#include "qferrow/constants.h"
#include "qferrow/exceptions.h"
#include "qferrow/logger.h"
#include "qferrow/lru_cache.h"
#include "qferrow/repr.h"

namespace qferrow {

namespace {

const auto log = get_logger("qferrow.utils");

const QString PREFIX = QStringLiteral("qmferrow://");

QRegularExpression form(const QString& pattern)
{
    return QRegularExpression(
        QStringLiteral("\\Aqmferrow://") + pattern, QRegularExpression::CaseInsensitiveOption);
}

QMap<QString, QString> named_fields(const QRegularExpression& re, const QRegularExpressionMatch& m)
{
    QMap<QString, QString> fields;
    // Qt lists an empty name for each group without one, the whole match included; those are
    // skipped.
    for (const QString& name : re.namedCaptureGroups()) {
        if (!name.isEmpty())
            fields.insert(name, m.captured(name));
    }
    return fields;
}

// "+" must become a space before the percent decoding: "a+b%2Bc" gives "a b+c". In the other order
// the decoded plus would be lost as well.
QString form_decode(const QString& text)
{
    QString spaced = text;
    spaced.replace(QLatin1Char('+'), QLatin1Char(' '));
    return QUrl::fromPercentEncoding(spaced.toUtf8());
}

// Being noreturn, it lets parse_uncached end on this call without a return value.
[[noreturn]] void unsupported(const QString& url)
{
    throw ValueError(QStringLiteral("Unsupported command %1 in protocol handler")
                         .arg(repr(mask_url_secrets(url))));
}

// Pairs without "=" or with an empty value are dropped, and the last non-empty value of a repeated
// name wins. Only the first "=" splits, so "code=a=b&state=&x" gives just code "a=b".
ProtocolCommand parse_authorize(const QString& query)
{
    static const QRegularExpression cut(QStringLiteral("[;?#]"));
    const int end = query.indexOf(cut);
    const QString text = end < 0 ? query : query.left(end);
    ProtocolCommand result;
    for (const QString& pair : text.split(QLatin1Char('&'))) {
        const int eq = pair.indexOf(QLatin1Char('='));
        if (eq < 0)
            continue;
        const QString value = form_decode(pair.mid(eq + 1));
        if (!value.isEmpty())
            result.insert(form_decode(pair.left(eq)), value);
    }
    // The query comes from a web page: it must not choose the command.
    result.insert(QStringLiteral("command"), QStringLiteral("authorize"));
    return result;
}

std::optional<ProtocolCommand> parse_uncached(const QString& url)
{
    // Not an error: the caller gets no value and may treat the address as something else.
    if (!url.startsWith(PREFIX))
        return std::nullopt;
    if (url == QLatin1String("qmferrow://trigger-watch")) {
        log->warn(
            "Outdated FinderSync extension is running. Skipping {}.", repr(url).toStdString());
        return std::nullopt;
    }

    // A server web address handed over for a Direct Transfer. Only an
    // address of that command is read this way, so an edit address whose
    // file name holds the words is still read as an edit.
    static const QRegularExpression web_prefix = form(QStringLiteral("direct-transfer/"));
    static const QRegularExpression web_scheme(
        QStringLiteral("/https?/"), QRegularExpression::CaseInsensitiveOption);
    if (web_prefix.match(url).hasMatch() && web_scheme.match(url).hasMatch()) {
        const QString stripped = url.trimmed();
        const int at = stripped.indexOf(QLatin1String("/quarmo"));
        if (at < 0)
            unsupported(url);
        return ProtocolCommand { { QStringLiteral("command"), QStringLiteral("direct-transfer") },
            { QStringLiteral("remote_path"), stripped.mid(at + 7) } };
    }

    // The scheme may be any word or empty here; parse_edit_protocol does the refusing. The file
    // name cannot hold a "/", while the download part takes the rest of the line, slashes
    // included.
    static const QRegularExpression edit = form(QStringLiteral(
        "edit/(?<scheme>\\w*)/(?<server>.*)/user/(?<username>.*)/repo/(?<repo>.*)"
        "/qmdocid/(?<docid>[0-9a-f-]*)/filename/(?<filename>[^/]*)/downloadUrl/(?<download>.*)"));
    static const QRegularExpression commands = form(QStringLiteral(
        "(?<command>access-online|copy-share-link|direct-transfer|edit-metadata)/(?<path>.*)"));
    static const QRegularExpression token = form(QStringLiteral("token/(?<token>")
        + QLatin1String(DOC_UID_REG) + QStringLiteral(")/user/(?<username>.*)"));
    // At least one character must follow the "?", so a bare "authorize?" is unsupported.
    static const QRegularExpression authorize = form(QStringLiteral("authorize/?\\?(?<query>.+)"));

    // Each pattern requires a different word and separator after the prefix, so at most one can
    // match and their order does not change the result.
    if (const auto m = edit.match(url); m.hasMatch())
        return parse_edit_protocol(named_fields(edit, m), url);
    // The pattern accepts any case, so the command is lowered to the spelling that callers compare
    // with.
    if (const auto m = commands.match(url); m.hasMatch())
        return ProtocolCommand { { QStringLiteral("command"),
                                     m.captured(QStringLiteral("command")).toLower() },
            { QStringLiteral("filepath"), m.captured(QStringLiteral("path")) } };
    if (const auto m = token.match(url); m.hasMatch())
        return ProtocolCommand { { QStringLiteral("command"), QStringLiteral("token") },
            { QStringLiteral("token"), m.captured(QStringLiteral("token")) },
            { QStringLiteral("username"), m.captured(QStringLiteral("username")) } };
    if (const auto m = authorize.match(url); m.hasMatch())
        return parse_authorize(m.captured(QStringLiteral("query")));
    unsupported(url);
}

} // namespace

ProtocolCommand parse_edit_protocol(const QMap<QString, QString>& fields, const QString& url)
{
    const QString scheme = fields.value(QStringLiteral("scheme")).toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        throw ValueError(QStringLiteral("Invalid command %1: scheme should be http or https")
                             .arg(mask_url_secrets(url)));
    return ProtocolCommand {
        { QStringLiteral("command"), QStringLiteral("download_edit") },
        { QStringLiteral("server_url"),
            scheme + QStringLiteral("://") + fields.value(QStringLiteral("server")) },
        { QStringLiteral("user"), fields.value(QStringLiteral("username")) },
        { QStringLiteral("repo"), fields.value(QStringLiteral("repo")) },
        { QStringLiteral("doc_id"), fields.value(QStringLiteral("docid")) },
        { QStringLiteral("filename"), fields.value(QStringLiteral("filename")) },
        { QStringLiteral("download_url"), fields.value(QStringLiteral("download")) },
    };
}

std::optional<ProtocolCommand> parse_protocol_url(const QString& url)
{
    // The cached type is the optional itself, so "no value" can be an entry too.
    static LruCache<QString, std::optional<ProtocolCommand>> cache(16);
    return cache.get_or_compute(url, [&] { return parse_uncached(url); });
}

QString simplify_url(const QString& url)
{
    static LruCache<QString, QString> cache(4);
    return cache.get_or_compute(url, [&] {
        // The groups are scheme, host with port, path, query and fragment. Text that does not fit
        // is kept as it is, except for its trailing slashes.
        static const QRegularExpression parts(
            QStringLiteral("\\A([A-Za-z][A-Za-z0-9+.-]*):(?://([^/"
                           "?#]*))?([^?#]*)(?:\\?([^#]*))?(?:#(.*))?\\z"),
            QRegularExpression::DotMatchesEverythingOption);
        const auto m = parts.match(url);
        QString text = url;
        if (m.hasMatch()) {
            const QString scheme = m.captured(1).toLower();
            QString host = m.captured(2);
            if ((scheme == QLatin1String("http") && host.endsWith(QLatin1String(":80")))
                || (scheme == QLatin1String("https") && host.endsWith(QLatin1String(":443"))))
                host.truncate(host.lastIndexOf(QLatin1Char(':')));
            text = scheme + QLatin1Char(':');
            if (m.capturedStart(2) >= 0)
                text += QStringLiteral("//") + host;
            text += m.captured(3);
            if (!m.captured(4).isEmpty())
                text += QLatin1Char('?') + m.captured(4);
            if (!m.captured(5).isEmpty())
                text += QLatin1Char('#') + m.captured(5);
        }
        // Runs on the rebuilt text, so a slash that ends a query or fragment goes too.
        while (text.endsWith(QLatin1Char('/')))
            text.chop(1);
        return text;
    });
}

// Names stay readable and values become a fixed run of asterisks that does not tell their length:
// "token/abc/user/bob?code=1" keeps "token/", "/user/bob" and "?code=". An empty value is masked
// like any other.
QString mask_url_secrets(const QString& url)
{
    static const QRegularExpression token(
        QStringLiteral("(token/)[^/?#&]+"), QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression values(QStringLiteral("([?&;][^=&#;/]*=)[^&#;]*"));
    QString masked = url;
    masked.replace(token, QStringLiteral("\\1*********"));
    masked.replace(values, QStringLiteral("\\1*********"));
    return masked;
}

} // namespace qferrow
