/*
 * Keeps a set of HTTP status codes behind one mutex, which each method takes for its single step.
 */
#include "quarmo/constants.h"

namespace quarmo {

StatusCodes::StatusCodes(std::initializer_list<int> codes)
    : m_codes(codes)
{ }

bool StatusCodes::contains(int status) const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_codes.count(status) != 0;
}

void StatusCodes::add(int status)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_codes.insert(status);
}

void StatusCodes::remove(int status)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_codes.erase(status);
}

std::set<int> StatusCodes::values() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    // The copy is made under the lock, so callers can walk it while others change the set.
    return m_codes;
}

StatusCodes RETRY_STATUS_CODES { 429, 500, 502, 503, 504 };

} // namespace quarmo
