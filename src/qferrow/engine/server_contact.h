// The first requests of an account loaded at start, on a thread of their own:
// the HTTPS probe of a packaged build, then the question of the upload
// handlers that tells whether the server answers as a Quarmo server. A slow,
// silent or broken server then holds only its own account, never the start
// of the others nor a stop (the requests end with the worker's quit).
//
// An answer that no Quarmo server gives (a web page, 404, 429) is asked again
// after a wait that doubles up to RETRY_MAX_S; every other outcome ends the
// worker. Each outcome is reported on the worker's thread.
#pragma once

#include <functional>

#include "qferrow/client/remote_client.h"
#include "qferrow/clock.h"
#include "qferrow/engine/workers.h"

namespace qferrow {

class ServerContact : public Worker
{
    Q_OBJECT

public:
    static constexpr double RETRY_FIRST_S = 15;
    static constexpr double RETRY_MAX_S = 600;

    // Runs before the contact; false ends the worker without it.
    using FirstStep = std::function<bool()>;
    // `delay`: the wait before the next try of a Failed outcome, else 0.
    using Report = std::function<void(const ContactResult& result, double delay)>;

    // `remote` outlives the worker: its owner stops the worker first.
    ServerContact(Remote& remote, FirstStep first, Report report, Clock& clock);
    ~ServerContact() override;

protected:
    void execute() override;

private:
    Remote& m_remote;
    FirstStep m_first;
    Report m_report;
};

} // namespace qferrow
