// The Explorer overlay add-ons' listener: "getFileIconId" gives an item's
// badge status. The add-ons speak UTF-16LE; a request without that form is
// read the older way (NUL bytes dropped, code page 1252). A reply is the
// UTF-16LE form of its ASCII JSON text.
// Plain Qt: built and tested on every OS; only Windows hands it out.
#pragma once

#include "qferrow/osi/extension_listener.h"

namespace qferrow {

class WindowsExtensionListener : public ExtensionListener
{
    Q_OBJECT

public:
    explicit WindowsExtensionListener(
        Manager& manager, quint16 port = DEFAULT_PORT, QObject* parent = nullptr);

    int line_end(const QByteArray& bytes) const override;

protected:
    std::optional<QString> decode(const QByteArray& bytes, bool strict) const override;
    QByteArray encode(const QString& text) const override;

private:
    std::optional<JsonMembers> get_file_icon_id(const QJsonValue& value) const;
};

// Whether a request's bytes are UTF-16LE: a byte-order mark, or "{" then a NUL.
bool is_utf16le_request(const QByteArray& bytes);

} // namespace qferrow
