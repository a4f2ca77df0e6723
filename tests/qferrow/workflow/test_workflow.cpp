// Review tasks against the fake server: which of an account's tasks are
// announced and when, what the notified-task cache keeps between polls, the
// due dates that read, and the review-task worker's poll.
#include <memory>
#include <optional>

#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>

#include <gmock/gmock.h>

#include "qferrow/client/workflow.h"
#include "qferrow/engine/engine.h"
#include "qferrow/manager.h"
#include "qferrow/options.h"
#include "qferrow/translator.h"
#include "support/engine_fixture.h"
#include "support/log_capture.h"
#include "source_dirs.h"

namespace qferrow {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::EngineFixture;
using testing::LogCapture;

const QString USER = QString::fromLatin1(EngineFixture::USER);
const QString WS = QStringLiteral("/default-domain/workspaces/ws");
// As the server writes them: microseconds and a numeric offset.
const QString AHEAD = QStringLiteral("2099-01-31T17:00:00.000000+0000");
// The two dates lie so far to either side of today that a task is pending or overdue whatever day
// the test runs.
const QString PAST = QStringLiteral("2001-01-31T17:00:00.000000+0000");

// Holds arguments 1 to 3 of the signal; argument 0 is left out.
struct Notice
{
    QString task;
    QString path;
    QString title;
};

class WorkflowTest : public ::testing::Test
{
protected:
    WorkflowTest()
        : engine(fixture.bind())
        , translator(QStringLiteral(QFERROW_DATA_DIR "/i18n"))
    {
        // The cache is static and so shared by the tests of one process. Clearing it on both sides
        // keeps remembered tasks from silencing another test's notices.
        Workflow::clear_user_task_list();
        options().set(QStringLiteral("feature_tasks_management"), true, Setter::Cli);
        document = server().create_file(WS + QStringLiteral("/contract.pdf"), QByteArray("pdf"));
    }
    ~WorkflowTest() override { Workflow::clear_user_task_list(); }

    qmfake::FakeServer& server() { return fixture.remote_server(); }

    // A task on the contract for the account's user, due far ahead unless the seed says otherwise.
    QString add_task(QJsonObject seed = {})
    {
        // A default is filled in only when the key is absent. An explicitly empty list is
        // therefore kept, which is how a task without a document is made.
        if (!seed.contains(QStringLiteral("documents")))
            seed.insert(QStringLiteral("documents"), QJsonArray { document });
        if (!seed.contains(QStringLiteral("actors")))
            seed.insert(QStringLiteral("actors"), QJsonArray { USER });
        if (!seed.contains(QStringLiteral("dueDate")))
            seed.insert(QStringLiteral("dueDate"), AHEAD);
        if (!seed.contains(QStringLiteral("directive")))
            seed.insert(QStringLiteral("directive"), QStringLiteral("wf.serialDocumentReview.Review"));
        return server().create_task(seed);
    }

    // One fetch for the account, with the notices it raised.
    std::vector<Notice> fetch()
    {
        // The spy has to exist before the fetch, as it records only signals emitted during its
        // lifetime.
        QSignalSpy spy(&engine, &Engine::displayPendingTask);
        workflow.get_pending_tasks(engine);
        std::vector<Notice> notices;
        for (const QList<QVariant>& args : spy)
            notices.push_back({ args.at(1).toString(), args.at(2).toString(), args.at(3).toString() });
        return notices;
    }

    // Gives an empty list both for an unknown user and for one without tasks; a test that must
    // tell them apart asks user_task_list() itself.
    QStringList cached() const { return Workflow::user_task_list(USER).value_or(QStringList {}); }

    // Members are built in the order of declaration, and `engine` comes from fixture.bind(), so
    // the fixture has to stay first.
    EngineFixture fixture;
    Engine& engine;
    Translator translator;
    Workflow workflow;
    QString document;
};

// ----------------------------------------------------------------- due dates

TEST(DueDates, ReadWithOrWithoutFractionsAndWithAnyZone)
{
    const QDateTime base(QDate(2027, 1, 31), QTime(17, 0), Qt::UTC);
    struct Case
    {
        const char* text;
        std::optional<QDateTime> expected;
    };
    // Offsets are converted to UTC: 19:00 at +02:00 and 15:30 at -01:30 are both 17:00. Fractions
    // may follow a point or a comma and keep milliseconds only, so .123456 becomes 123 and ,5
    // becomes 500. A day or an offset that does not exist gives no date instead of a shifted one.
    const Case cases[] = {
        { "2027-01-31T17:00:00.000Z", base },
        { "2027-01-31T17:00:00.123456+0000", base.addMSecs(123) },
        { "2027-01-31T17:00:00Z", base },
        { "2027-01-31T17:00Z", base },
        { "2027-01-31T19:00:00+02:00", base },
        { "2027-01-31T15:30:00,5-01:30", base.addMSecs(500) },
        { "2027-01-31T17:00:00+00", base },
        { "2027-01-31 17:00:00", base }, // no zone: UTC
        { "2027-02-30T17:00:00Z", std::nullopt },
        { "2027-01-31T17:00:00+25:00", std::nullopt },
        { "next week", std::nullopt },
        { "", std::nullopt },
    };
    for (const Case& c : cases) {
        const auto parsed = parse_due_date(QString::fromLatin1(c.text));
        EXPECT_EQ(parsed.has_value(), c.expected.has_value()) << c.text;
        // A mismatch in presence was already reported above; this guard keeps an empty optional
        // from being dereferenced.
        if (parsed && c.expected) {
            EXPECT_EQ(*parsed, *c.expected) << c.text;
        }
    }
}

// ----------------------------------------------------------------- announcing

TEST_F(WorkflowTest, ThreeNewTasksGiveOneReviewNoticeThenOnlyANewOneIsAnnounced)
{
    const QString first = add_task();
    add_task();
    add_task();
    const std::vector<Notice> notices = fetch();
    ASSERT_EQ(notices.size(), 1u);
    // Several new tasks share one notice, which names the first of them and carries no path and a
    // general title. All three are cached nevertheless, so none is announced again.
    EXPECT_EQ(notices[0].task, first);
    EXPECT_EQ(notices[0].path, QString());
    EXPECT_EQ(notices[0].title, QStringLiteral("REVIEW_DOCUMENT"));
    EXPECT_EQ(cached().size(), 3);

    EXPECT_THAT(fetch(), IsEmpty()) << "the same tasks again";

    const QString approval = add_task(
        { { "directive", QStringLiteral("wf.serialDocumentReview.AcceptReject") } });
    const std::vector<Notice> next = fetch();
    // Of the four tasks only one is new, so the notice is about that task alone, with its
    // document's path and a title chosen by its directive.
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].task, approval);
    EXPECT_EQ(next[0].path, WS + QStringLiteral("/contract.pdf"));
    EXPECT_EQ(next[0].title, Translator::get(QStringLiteral("VALIDATE_DOCUMENT"), { QString() }));

    // A task done on the server is forgotten without a word.
    server().end_task(first);
    EXPECT_THAT(fetch(), IsEmpty());
    EXPECT_FALSE(cached().contains(first));
    // Four tasks were known and one has ended.
    EXPECT_EQ(cached().size(), 3);
}

TEST_F(WorkflowTest, OnlyOverdueTasksKeepTheCacheAndNoTaskForgetsTheUser)
{
    const QString pending = add_task();
    ASSERT_EQ(fetch().size(), 1u);
    // The server now lists only an overdue task, so the cache still names a task that has ended
    // there. It is compared with the server's list again once that list holds a pending task.
    server().end_task(pending);
    const QString overdue = add_task({ { "dueDate", PAST } });
    EXPECT_THAT(fetch(), IsEmpty());
    EXPECT_EQ(cached(), QStringList { pending }) << "an overdue list changes nothing";

    server().end_task(overdue);
    EXPECT_THAT(fetch(), IsEmpty());
    // Asks for the optional itself: the user's entry must be gone, not merely empty.
    EXPECT_FALSE(Workflow::user_task_list(USER).has_value());

    // Assigned later, it is reported as on a first fetch.
    const QString later = add_task({ { "dueDate", QStringLiteral("2099-01-31T17:00:00Z") } });
    const std::vector<Notice> notices = fetch();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].task, later);
}

TEST_F(WorkflowTest, AnUnreadableDateIsPendingAndAFailedDocumentIsAnnouncedAtTheNextFetch)
{
    LogCapture logs;
    const QString task = add_task({ { "dueDate", QStringLiteral("next week") } });
    // Makes the request for the document's details fail while the task list itself still arrives.
    qmfake::Fault fault;
    fault.route = QStringLiteral("automation/Document.Fetch");
    fault.status = 403;
    server().add_fault(fault);
    EXPECT_THAT(fetch(), IsEmpty());
    // A date that cannot be read is logged and does not make the task overdue; otherwise the
    // second fetch would not announce it.
    EXPECT_EQ(logs.count(spdlog::level::warn, "unreadable due date"), 1);
    EXPECT_EQ(logs.count(spdlog::level::err, "Failed to fetch document details."), 1);
    EXPECT_FALSE(cached().contains(task)) << "not told, so not remembered";

    // The fault is spent on the first fetch. As the task was not cached then, it still counts as
    // new and is announced now.
    const std::vector<Notice> notices = fetch();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].task, task);
    EXPECT_EQ(notices[0].path, WS + QStringLiteral("/contract.pdf"));
    EXPECT_EQ(cached(), QStringList { task });
}

TEST_F(WorkflowTest, ATaskWithoutDocumentIsAnnouncedWithoutPathAndAServerFailureIsLogged)
{
    const QString task = add_task({ { "documents", QJsonArray {} } });
    const std::vector<Notice> notices = fetch();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].task, task);
    EXPECT_EQ(notices[0].path, QString());

    // Created only now, so it holds nothing from the successful fetch above.
    LogCapture logs;
    add_task();
    qmfake::Fault fault;
    // This time the task list itself is refused. The failure ends in the log and does not reach
    // the caller as an exception.
    fault.route = QStringLiteral("api/v1/task");
    fault.status = 403;
    server().add_fault(fault);
    EXPECT_THAT(fetch(), IsEmpty());
    EXPECT_EQ(logs.count(spdlog::level::err, "Exception occurred while Fetching Tasks:"), 1);
}

// ----------------------------------------------------------------- the worker

class RecordingWatcher : public ReviewTaskWatcher
{
public:
    QString shown;
    QStringList refreshed;

    QString tasks_window_account() const override { return shown; }
    void refresh_tasks_window(Engine& engine) override { refreshed << engine.uid(); }
};

TEST_F(WorkflowTest, TheWorkerPollsEveryAccountForgetsUnboundUsersAndRefreshesTheWindow)
{
    auto watcher = std::make_shared<RecordingWatcher>();
    fixture.manager().set_task_watcher(watcher);
    WorkflowWorker worker(fixture.manager());
    add_task();

    server().clear_requests();
    // A task is already waiting, but this poll leaves it alone, so it is still new to the next
    // one.
    EXPECT_TRUE(worker.poll()) << "the first poll only clears its flag";
    QSignalSpy notices(&engine, &Engine::displayPendingTask);
    EXPECT_TRUE(worker.poll());
    EXPECT_EQ(notices.size(), 1);
    EXPECT_THAT(watcher->refreshed, IsEmpty()) << "the window shows no account";

    watcher->shown = engine.uid();
    // The poll must drop the listed users before it fetches. The same task is then unknown again
    // and raises a second notice.
    fixture.manager().add_user_to_delete_from_tasks_cache(USER);
    EXPECT_TRUE(worker.poll());
    EXPECT_EQ(notices.size(), 2) << "the unbound user's cache went: its tasks count as new";
    // Refreshed once, by the poll made while the window showed this account.
    EXPECT_THAT(watcher->refreshed, ElementsAre(engine.uid()));
    // The poll took the user off the list, so the cache is not cleared again at each later poll.
    EXPECT_THAT(fixture.manager().delete_users_from_tasks_cache(), IsEmpty());

    // Switched off: no request at all, and the poll is not counted.
    options().set(QStringLiteral("feature_tasks_management"), false, Setter::Cli);
    server().clear_requests();
    // False marks a poll that did not take place, unlike the missing window below, which returns
    // true and simply has nothing to fetch.
    EXPECT_FALSE(worker.poll());
    for (const auto& request : server().requests())
        EXPECT_FALSE(request.path.contains(QLatin1String("task"))) << request.path.toStdString();

    // Without a tasks window (the console) the poll fetches nothing.
    options().set(QStringLiteral("feature_tasks_management"), true, Setter::Cli);
    // Done with the feature switched on again, so the absence of requests comes from the missing
    // watcher and not from the option.
    fixture.manager().set_task_watcher(nullptr);
    server().clear_requests();
    EXPECT_TRUE(worker.poll());
    EXPECT_THAT(server().requests(), IsEmpty());
}

} // namespace
} // namespace qferrow
