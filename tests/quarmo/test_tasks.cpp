// The task listing against the fake server: whose tasks, which fields, the
// query's encoding and who may ask.
#include <gtest/gtest.h>

#include "session.h"

namespace quarmo::testing {
namespace {

const QString WS = QStringLiteral("/default-domain/workspaces/ws");

// Four tasks are created, one of them ended, so each listing below has an exact count: one for the
// administrator, two for bob and one for the third user.
TEST(Tasks, TheUsersOpenTasksComeWithTheirFields)
{
    qmfake::Options options;
    options.users.push_back({ QStringLiteral("bob"), QStringLiteral("secret") });
    // The blank and the plus are there for the encoding check at the end of the test.
    options.users.push_back({ QStringLiteral("jo ann+x"), QStringLiteral("secret") });
    Session s(options);
    const QString doc = s.server.create_file(WS + QStringLiteral("/report.pdf"), "pdf");
    // This task names its document by path, the others by the id that create_file returned. The
    // listing is expected to give the id in both cases.
    const QString first = s.server.create_task(
        QJsonObject { { "documents", QJsonArray { WS + QStringLiteral("/report.pdf") } },
            { "actors", QJsonArray { "Administrator", "bob" } },
            { "directive", "wf.serialDocumentReview.AcceptReject" },
            { "dueDate", "2027-01-31T17:00:00.000+01:00" } });
    // Addressed with the "user:" prefix, this task and the first one make up the two counted for
    // bob.
    s.server.create_task(QJsonObject {
        { "documents", QJsonArray { doc } }, { "actors", QJsonArray { "user:bob" } } });
    // The administrator is its actor, so only its having ended can keep it out of the
    // administrator's listing.
    const QString ended = s.server.create_task(QJsonObject {
        { "documents", QJsonArray { doc } }, { "actors", QJsonArray { "Administrator" } } });
    s.server.end_task(ended);
    s.server.create_task(QJsonObject {
        { "documents", QJsonArray { doc } }, { "actors", QJsonArray { "jo ann+x" } } });

    const std::vector<Task> mine = s.quarmo.tasks().get({ { "userId", ADMIN } });
    // An assertion rather than an expectation, because front() on an empty vector is undefined.
    ASSERT_EQ(mine.size(), 1u) << "an ended task and other users' tasks are not listed";
    const Task& task = mine.front();
    EXPECT_EQ(task.id(), first);
    EXPECT_EQ(task.directive(), "wf.serialDocumentReview.AcceptReject");
    // No model name was given on creation. The expected one matches the middle part of the
    // directive with its first letter in upper case.
    EXPECT_EQ(task.workflow_model_name(), "SerialDocumentReview");
    EXPECT_EQ(task.due_date(), "2027-01-31T17:00:00.000+01:00");
    EXPECT_EQ(task.target_document_ids(), QStringList { doc });
    EXPECT_EQ(task.actors(), (QStringList { "Administrator", "bob" }));
    EXPECT_FALSE(task.name().isEmpty());

    // "user:<name>" actors count, and an administrator may list anybody's.
    EXPECT_EQ(s.quarmo.tasks().get({ { "userId", "bob" } }).size(), 2u);
    // A name with a blank and a plus reaches the server as it is.
    EXPECT_EQ(s.quarmo.tasks().get({ { "userId", "jo ann+x" } }).size(), 1u);
    const auto requests = s.requests_to("api/v1/task");
    ASSERT_FALSE(requests.empty());
    // The last request is the one for "jo ann+x". Its plus must travel as %2B, since a bare plus
    // in a query is commonly read as a blank.
    EXPECT_EQ(requests.back().query, "userId=jo%20ann%2Bx");
}

TEST(Tasks, AnotherUsersTasksAreRefusedAndErrorsRaise)
{
    qmfake::Options options;
    options.users.push_back({ QStringLiteral("bob"), QStringLiteral("secret") });
    Session s(options);
    const QString doc = s.server.create_file(WS + QStringLiteral("/a.txt"), "a");
    // Bob is not an actor here, so his own listing is empty, while asking for the administrator's
    // raises an error instead of giving an empty list.
    s.server.create_task(
        QJsonObject { { "documents", QJsonArray { doc } }, { "actors", QJsonArray { ADMIN } } });

    Quarmo bob(std::make_shared<BasicAuth>("bob", "secret"), s.server.url());
    EXPECT_TRUE(bob.tasks().get().empty()) << "bob's own list, the default user";
    EXPECT_THROW(bob.tasks().get({ { "userId", ADMIN } }), Forbidden);

    // The fault's count stays at its default. The first call must raise on the 404, and the
    // second, which lists the task again, relies on the fault being used up by then.
    qmfake::Fault fault;
    fault.route = "api/v1/task";
    fault.status = 404;
    s.server.add_fault(fault);
    EXPECT_THROW(s.quarmo.tasks().get({ { "userId", ADMIN } }), HTTPError);
    EXPECT_EQ(s.quarmo.tasks().get({ { "userId", ADMIN } }).size(), 1u);
}

} // namespace
} // namespace quarmo::testing
