// Switches that only a server's configuration changes (its "behavior" mapping).
#pragma once

#include <atomic>

#include <QString>
#include <QStringList>

namespace qferrow {

class Behavior
{
public:
    static const QStringList& names(); // server_deletion
    static bool has(const QString& name);

    // When false, local deletions only unsynchronise and never reach the server.
    bool server_deletion() const { return m_server_deletion.load(); }
    void set_server_deletion(bool value) { m_server_deletion.store(value); }

    // By name, for the server's mapping; KeyError for a name that is no behaviour.
    bool get(const QString& name) const;
    void set(const QString& name, bool value);
    // Back to the defaults (tests).
    void reset();

private:
    std::atomic<bool> m_server_deletion { true };
};

// The process-wide switches.
Behavior& behavior();

} // namespace qferrow
