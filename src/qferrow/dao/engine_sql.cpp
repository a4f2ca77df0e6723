#include "qferrow/dao/engine_sql.h"

#include "qferrow/utils.h"

namespace qferrow::dao::sql {

QString utc_now()
{
    return adapt_datetime_iso(QDateTime::currentDateTimeUtc());
}

SqlValue date_value(const std::optional<QDateTime>& value)
{
    if (!value || !value->isValid())
        return SqlValue();
    return adapt_datetime_iso(*value);
}

Transaction::Transaction(const BaseDAO& dao)
    : m_guard(dao.lock())
    , m_cursor(dao.write_cursor())
{
    if (!m_cursor.connection().in_transaction()) {
        // IMMEDIATE: the write lock of the file is taken now, so no statement
        // inside can meet a busy database halfway.
        m_cursor.execute(QStringLiteral("BEGIN IMMEDIATE"));
        m_owner = true;
    }
}

Transaction::~Transaction()
{
    if (m_owner && !m_done)
        m_cursor.connection().rollback_quietly();
}

void Transaction::commit()
{
    if (m_owner && !m_done)
        m_cursor.execute(QStringLiteral("COMMIT"));
    m_done = true;
}

} // namespace qferrow::dao::sql
