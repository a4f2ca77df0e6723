// The Finder Sync extension's listener: "get-status" pushes the badges of a
// folder's children, "trigger-watch" has every account's folder watched.
// Plain Qt: built and tested on every OS; only macOS hands it out.
#pragma once

#include "qferrow/osi/extension_listener.h"

namespace qferrow {

class DarwinExtensionListener : public ExtensionListener
{
    Q_OBJECT

public:
    explicit DarwinExtensionListener(
        Manager& manager, quint16 port = DEFAULT_PORT, QObject* parent = nullptr);

private:
    std::optional<JsonMembers> get_status(const QJsonValue& value) const;
    std::optional<JsonMembers> trigger_watch() const;
};

} // namespace qferrow
