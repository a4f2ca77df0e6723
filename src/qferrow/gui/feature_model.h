// One feature switch as the interface shows it.
#pragma once

#include <QObject>

namespace qferrow {

class FeatureModel : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool enabled READ enabled WRITE set_enabled NOTIFY stateChanged)

public:
    explicit FeatureModel(bool enabled, bool restart_needed = false, QObject* parent = nullptr);

    bool enabled() const { return m_enabled; }
    // Always tells the views, also when the value stays.
    void set_enabled(bool enabled);
    // Whether a change takes effect only after a restart.
    bool restart_needed() const { return m_restart_needed; }

Q_SIGNALS:
    void stateChanged();

private:
    bool m_enabled;
    const bool m_restart_needed;
};

} // namespace qferrow
