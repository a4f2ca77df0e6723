// Values of the client library that its callers rely on.
#pragma once

#include <mutex>
#include <set>

namespace quarmo {

// The library's own version text.
constexpr char VERSION[] = "1.0.0";

// REST base, under the server URL.
constexpr char API_PATH[] = "site/api/v1";
// Automation base, under the server URL.
constexpr char AUTOMATION_PATH[] = "site/automation/";

// Header that makes a non-idempotent request safe to repeat: the server
// answers a repeated key with the stored answer of the first request.
constexpr char IDEMPOTENCY_KEY[] = "Idempotency-Key";

// Name of the server's S3 upload handler.
constexpr char UP_AMAZON_S3[] = "s3";

// A set of HTTP status codes that can change while requests run (the
// application takes 500 out at start). Safe to use from any thread.
class StatusCodes
{
public:
    StatusCodes(std::initializer_list<int> codes);
    bool contains(int status) const;
    void add(int status);
    void remove(int status);
    std::set<int> values() const;

private:
    mutable std::mutex m_mutex;
    std::set<int> m_codes;
};

// Answers that are retried (idempotent or keyed requests only): 429, 500, 502,
// 503 and 504. Not to be used during static initialisation.
extern StatusCodes RETRY_STATUS_CODES;

} // namespace quarmo
