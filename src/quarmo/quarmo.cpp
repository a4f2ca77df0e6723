/*
 * Builds one HTTP client and passes it to five services; m_client is declared first, so it is
 * built before them and destroyed after.
 */
#include "quarmo/quarmo.h"

namespace quarmo {

Quarmo::Quarmo(std::shared_ptr<Auth> auth, const QString& host, const QuarmoOptions& options)
    : m_client(std::move(auth), host, options)
    , m_operations(m_client)
    , m_documents(m_client)
    , m_users(m_client)
    , m_uploads(m_client)
    , m_tasks(m_client)
{ }

Quarmo::~Quarmo() = default;

bool Quarmo::can_use(const QString& operation)
{
    return m_client.operations().contains(operation);
}

} // namespace quarmo
