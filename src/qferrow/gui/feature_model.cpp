/*
 * Holds one on/off switch for the interface and emits stateChanged at each set_enabled call.
 */
#include "qferrow/gui/feature_model.h"

namespace qferrow {

FeatureModel::FeatureModel(bool enabled, bool restart_needed, QObject* parent)
    : QObject(parent)
    , m_enabled(enabled)
    , m_restart_needed(restart_needed)
{ }

void FeatureModel::set_enabled(bool enabled)
{
    m_enabled = enabled;
    Q_EMIT stateChanged();
}

} // namespace qferrow
