// The "qmferrow://" addresses that the server's web pages, the file-manager
// extensions and the operating system open, read into a command with named
// fields; and the one comparable form of a server address.
#pragma once

#include <optional>

#include <QMap>
#include <QString>

namespace qferrow {

// "command" is always present: "download_edit", "token", "authorize",
// "access-online", "copy-share-link", "direct-transfer" or "edit-metadata";
// the other keys depend on the command.
using ProtocolCommand = QMap<QString, QString>;

// No value for an address that is not the program's (or the outdated
// extension's "qmferrow://trigger-watch"); ValueError for an address of the
// program that no form reads, or an edit address whose scheme is not http(s).
// The last 16 distinct addresses are cached.
std::optional<ProtocolCommand> parse_protocol_url(const QString& url);

// The edit result from the fields matched in an edit address.
ProtocolCommand parse_edit_protocol(const QMap<QString, QString>& fields, const QString& url);

// Without the default port (":80" for http, ":443" for https) and without
// trailing "/"; the last 4 addresses are cached.
QString simplify_url(const QString& url);

// The address with what could let someone act for the user hidden: the
// segment after "token/" and every query parameter's value. Use it whenever
// an address goes into a log line or an error text.
QString mask_url_secrets(const QString& url);

} // namespace qferrow
