// A session with one Quarmo server: the HTTP client and the services built on
// it (automation operations, documents, users, upload batches, workflow tasks). One session
// serves every thread of its owner at once.
//
//   quarmo::Quarmo server(std::make_shared<quarmo::BasicAuth>("user", "pass"),
//                         "https://server.example/", {app_name, version});
//   auto doc = server.documents().get("/default-domain/workspaces");
#pragma once

#include <memory>

#include <QString>

#include "quarmo/auth.h"
#include "quarmo/client.h"
#include "quarmo/documents.h"
#include "quarmo/oauth2.h"
#include "quarmo/operations.h"
#include "quarmo/tasks.h"
#include "quarmo/uploads.h"
#include "quarmo/users.h"

namespace quarmo {

// app_name, version, repository, verify, cert.
using QuarmoOptions = ClientOptions;

class Quarmo
{
public:
    Quarmo(std::shared_ptr<Auth> auth, const QString& host, const QuarmoOptions& options = {});
    virtual ~Quarmo();
    Quarmo(const Quarmo&) = delete;
    Quarmo& operator=(const Quarmo&) = delete;

    Client& client() noexcept { return m_client; }
    OperationsAPI& operations() noexcept { return m_operations; }
    DocumentsAPI& documents() noexcept { return m_documents; }
    UsersAPI& users() noexcept { return m_users; }
    UploadsAPI& uploads() noexcept { return m_uploads; }
    TasksAPI& tasks() noexcept { return m_tasks; }

    // Whether the server offers the automation operation; Forbidden when the
    // user may not see the server's operations.
    bool can_use(const QString& operation);

private:
    Client m_client;
    OperationsAPI m_operations;
    DocumentsAPI m_documents;
    UsersAPI m_users;
    UploadsAPI m_uploads;
    TasksAPI m_tasks;
};

} // namespace quarmo
