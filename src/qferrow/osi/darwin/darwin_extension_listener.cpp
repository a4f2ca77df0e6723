/*
 * Registers two extension commands at construction and turns each into calls on the manager; both
 * handlers return nullopt on every path, so their effect lies in those calls alone.
 */
#include "qferrow/osi/darwin/darwin_extension_listener.h"

#include "qferrow/engine/engine.h"
#include "qferrow/manager.h"
#include "qferrow/osi/osi.h"

namespace qferrow {

DarwinExtensionListener::DarwinExtensionListener(Manager& manager, quint16 port, QObject* parent)
    : ExtensionListener(manager, port, parent)
{
    m_explorer_name = QStringLiteral("Finder");
    m_handlers.emplace(QStringLiteral("get-status"),
        [this](const QJsonValue& value) { return get_status(value); });
    m_handlers.emplace(
        QStringLiteral("trigger-watch"), [this](const QJsonValue&) { return trigger_watch(); });
}

// NFC composes the path first: "e" followed by U+0301 becomes the single U+00E9.
std::optional<JsonMembers> DarwinExtensionListener::get_status(const QJsonValue& value) const
{
    // toString() gives an empty string for a number or null, which would otherwise be passed on as
    // a path.
    if (!value.isString())
        return std::nullopt;
    // The statuses go to the extension by notifications, not in the reply.
    manager().send_sync_status(value.toString().normalized(QString::NormalizationForm_C));
    return std::nullopt;
}

std::optional<JsonMembers> DarwinExtensionListener::trigger_watch() const
{
    // With no engines, nothing is watched.
    for (const auto& [uid, engine] : manager().engines())
        manager().osi().watch_folder(engine->local_folder());
    return std::nullopt;
}

} // namespace qferrow
