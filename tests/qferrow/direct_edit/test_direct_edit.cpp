// Opening Direct Edit requests, on the worker's own thread, against the fake
// server over HTTP: which account a request finds, what each answer of the
// server shows the user (and that no lock of the opening outlives it), which
// address and property path the download URL gives, the copy and the
// extended attributes of its folder, copies taken from a synchronised
// folder, corrupted downloads on a manual clock, and re-openings.
#include <functional>
#include <mutex>

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QDeadlineTimer>
#include <QMetaObject>
#include <QProcess>
#include <QThread>
#include <QUuid>
#include <QUrl>

#include <gtest/gtest.h>

#include "qferrow/autolocker.h"
#include "qferrow/client/local/base.h"
#include "qferrow/constants.h"
#include "qferrow/dao/engine.h"
#include "qferrow/direct_edit.h"
#include "qferrow/exceptions.h"
#include "qferrow/osi/osi.h"
#include "qferrow/path_utils.h"
#include "support/engine_fixture.h"
#include "support/manual_clock.h"

// Readable texts in failures.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace qferrow {
namespace {

using testing::EngineFixture;
using testing::ManualClock;

// The account that most tests open documents with; SetUp binds it with its own name as password.
// Documents are created and changed as "alice" instead, so a lock owner equal to this name can
// come from Direct Edit alone, and not from the author of the file.
constexpr char USER[] = "jdoe";
constexpr char WS[] = "/default-domain/workspaces/ws";

// Gives the hex digest in lower case, the form in which the folder's digest attribute and the
// conflict signal are compared. The comparisons are plain string equality, so upper-case digits
// would fail them.
QString md5(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

// A file that cannot be opened reads as empty, just like an empty one. Where a test has to know
// that no copy was left, it asks QFileInfo::exists instead of comparing the content with "".
QByteArray read_file(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Rewrites the file in place, truncated first. The content is on disk at the return, since the
// QFile closes on leaving the function. An ASSERT here ends this helper and not its caller: the
// test is marked as failed but goes on with whatever the file then holds.
void write_file(const QString& path, const QByteArray& data)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(data), data.size());
}

// Tells by a round trip whether the volume keeps user extended attributes: it writes one on a
// probe file, reads it back and compares. The temporary QFile creates the probe and closes it at
// the end of its statement. The probe is removed whatever the result, so that it does not stay in
// the test's home folder.
bool has_user_xattrs(const QString& folder)
{
    const QString probe = QDir(folder).filePath(QStringLiteral(".xattr-probe"));
    QFile(probe).open(QIODevice::WriteOnly);
    LocalClientMixin::set_path_remote_id(probe, QStringLiteral("x"));
    const bool supported = LocalClientMixin::get_path_remote_id(probe) == QLatin1String("x");
    QFile::remove(probe);
    return supported;
}

// What the worker asked the desktop to open (from its own thread).
struct Desktop
{
    // Guards the list below, which the worker's thread appends to while the test's thread takes
    // from it.
    std::mutex mutex;
    QStringList opened;

    // Hands over the paths opened since the previous call and leaves the list empty, both under
    // one lock, so that a path added meanwhile goes to this call or to the next one and is not
    // lost. Tests also call it with the result dropped, to forget earlier openings.
    QStringList take()
    {
        std::lock_guard<std::mutex> guard(mutex);
        QStringList out;
        out.swap(opened);
        return out;
    }
};

// Records the files to open instead of starting an application. The record is shared with the
// fixture through a shared pointer, because the integration is handed over to the code that called
// the factory while the test has to read the list on its own side.
class OpeningIntegration : public AbstractOSIntegration
{
public:
    explicit OpeningIntegration(std::shared_ptr<Desktop> desktop)
        : m_desktop(std::move(desktop))
    { }

protected:
    void do_open_local_file(const QString& path, bool) override
    {
        std::lock_guard<std::mutex> guard(m_desktop->mutex);
        m_desktop->opened << path;
    }

private:
    std::shared_ptr<Desktop> m_desktop;
};

// Every signal the user could see, in order: the name (an error with its
// key: "directEditError:KEY") followed by the arguments.
class Emitted
{
public:
    // The connections are direct, so a slot runs in the thread that emits: entries keep the order
    // of the signals, and an entry is in the list before the emitting code goes on. Queued
    // connections would deliver later and make checks right after open() depend on timing. The
    // lambdas hold this object's address, so it has to outlive the watched objects; TearDown sees
    // to that by ending the fixture before the members go.
    void watch(DirectEdit& de, Engine& engine, ProcessAutoLockerWorker& locker)
    {
        const auto direct = Qt::DirectConnection;
        QObject::connect(
            &de, &DirectEdit::directEditStarting, &de,
            [this](const QString& host, const QString& name) {
                add({ "directEditStarting", host, name });
            },
            direct);
        QObject::connect(
            &de, &DirectEdit::directEditForbidden, &de,
            [this](const QString& doc, const QString& host, const QString& user) {
                add({ "directEditForbidden", doc, host, user });
            },
            direct);
        QObject::connect(
            &de, &DirectEdit::directEditReadonly, &de,
            [this](const QString& name) {
                add({ "directEditReadonly", name });
            },
            direct);
        QObject::connect(
            &de, &DirectEdit::directEditLocked, &de,
            [this](const QString& name, const QString& owner, const QDateTime& created) {
                // The time of a lock differs from run to run, so the entry keeps just whether the
                // signal carried a valid one, which the expected lists can name as a fixed word.
                add({ "directEditLocked", name, owner,
                    created.isValid() ? QStringLiteral("dated") : QStringLiteral("undated") });
            },
            direct);
        // directEditError has two overloads, so each is picked by its argument types and connected
        // on its own. Both are recorded in one form, key first and then the values; the third
        // argument of the longer one is dropped, so a test need not know which overload was
        // emitted.
        QObject::connect(
            &de, QOverload<const QString&, const QStringList&>::of(&DirectEdit::directEditError),
            &de,
            [this](const QString& key, const QStringList& values) {
                add(QStringList { "directEditError:" + key } + values);
            },
            direct);
        QObject::connect(
            &de,
            QOverload<const QString&, const QStringList&, const QString&>::of(
                &DirectEdit::directEditError),
            &de,
            [this](const QString& key, const QStringList& values, const QString&) {
                add(QStringList { "directEditError:" + key } + values);
            },
            direct);
        QObject::connect(
            &de, &DirectEdit::openDocument, &de,
            [this](const QString& name, int) {
                add({ "openDocument", name });
            },
            direct);
        // This signal comes from the account and not from Direct Edit, and just the engine given
        // here is watched. A test with a further account has to connect to that one itself, as the
        // one on default ports does.
        QObject::connect(
            &engine, &Engine::invalidAuthentication, &de,
            [this] { add({ "invalidAuthentication" }); }, direct);
        QObject::connect(
            &de, &DirectEdit::directEditConflict, &de,
            [this](const QString& name, const QString& ref, const QString& digest) {
                add({ "directEditConflict", name, ref, digest });
            },
            direct);
        QObject::connect(
            &de, &DirectEdit::directEditLockError, &de,
            [this](const QString& action, const QString& name, const QString& uid) {
                add({ "directEditLockError", action, name, uid });
            },
            direct);
        QObject::connect(
            &de, &DirectEdit::directEditUploadCompleted, &de,
            [this](const QString& name) {
                add({ "directEditUploadCompleted", name });
            },
            direct);
        QObject::connect(
            &locker, &ProcessAutoLockerWorker::documentUnlocked, &de,
            [this](const QString& name) {
                add({ "documentUnlocked", name });
            },
            direct);
        QObject::connect(
            &locker, &ProcessAutoLockerWorker::documentLocked, &de,
            [this](const QString& name) {
                add({ "documentLocked", name });
            },
            direct);
    }

    // Returns a copy made under the lock. names() and find() walk that copy, so the worker can add
    // entries during the walk without invalidating it and without waiting for it.
    std::vector<QStringList> all() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_items;
    }
    QStringList names() const
    {
        QStringList out;
        for (const QStringList& item : all())
            out << item.front();
        return out;
    }
    // Gives the first entry of that name since the last clear(), by value. A test that expects a
    // second signal of the same name has to clear first or count in names(), or it would be
    // content with the old entry. The name of an error includes its key.
    std::optional<QStringList> find(const QString& name) const
    {
        for (const QStringList& item : all())
            if (item.front() == name)
                return item;
        return std::nullopt;
    }
    void clear()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_items.clear();
    }

private:
    void add(const QStringList& item)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_items.push_back(item);
    }

    // Mutable because all() is const and has to lock it nonetheless.
    mutable std::mutex m_mutex;
    std::vector<QStringList> m_items;
};

// The common ground of the tests: a fake server with a writable workspace, one bound account, and
// the Direct Edit worker, which is left stopped. A test can thus set a clock or prepare folders
// before start() or the first open() sets the thread going.
class DirectEditTest : public ::testing::Test
{
protected:
    // The order matters: the factory is in place before the fixture is built, the synchronisation
    // option before the account is bound, and the workspace exists with its permission before the
    // account is used. The signals are watched last, so what the binding itself emitted is not in
    // the list.
    void SetUp() override
    {
        set_os_integration_factory([desktop = desktop](Manager*) {
            return std::make_unique<OpeningIntegration>(desktop);
        });
        qmfake::Options server;
        server.users
            = { { "Administrator", "Administrator" }, { "jdoe", "jdoe" }, { "alice", "alice" } };
        f = std::make_unique<EngineFixture>(server);
        // Asked here and not in a constructor, where a virtual call would not yet reach the
        // override of a derived fixture.
        if (synchronised())
            options().set(QStringLiteral("feature_synchronization"), true, Setter::Manual);
        remote().create_folder(WS);
        remote().set_permission(WS, USER, "ReadWrite");
        engine = &f->bind({}, USER, USER);
        // The skip returns from SetUp at once and the test body does not run, but TearDown still
        // does. The worker's pointer is then still null, which is why TearDown checks it.
        if (!has_user_xattrs(f->home().path()))
            GTEST_SKIP() << "no user extended attributes on this volume";
        de = &f->manager().direct_edit();
        emitted.watch(*de, *engine, f->manager().autolock_service());
    }

    // Undoes the setup in an order that cannot hang: a worker asleep on a manual clock has to be
    // let run before stop() waits for its thread, the thread has to end before the fixture goes,
    // and the factory is taken out last. The manual clock is a member and so still exists while
    // the worker, which was given a reference to it, is being stopped.
    void TearDown() override
    {
        if (manual_clock)
            manual_clock->set_free_running(true);
        if (de)
            de->stop();
        f.reset();
        set_os_integration_factory(nullptr);
    }

    virtual bool synchronised() const { return false; }

    qmfake::FakeServer& remote() { return f->remote_server(); }

    // Can be called again at will, since a running worker is left alone. After a test has stopped
    // the worker, the next open() starts it again through here, which is how edits made while the
    // client was not running are played.
    void start()
    {
        if (!de->is_started())
            de->start();
    }

    // Sends a request as the protocol-URL dispatch does; returns once the
    // worker has served it.
    void open(const QString& uid, const QString& download_url = {}, const QString& user = USER)
    {
        start();
        // The empty call that follows is posted to the worker's thread after the request and
        // blocks until that thread has run it, so the request is through by then. It must be
        // called from another thread than the worker's, or it would wait for itself. Tests with a
        // manual clock emit the signal on their own instead: nobody would advance the clock while
        // this waits.
        Q_EMIT f->manager().directEdit(remote().url(), uid, user, download_url);
        QMetaObject::invokeMethod(
            de, [] {}, Qt::BlockingQueuedConnection);
    }

    // Creates the document as "alice" and returns its uid. The name may carry a folder in front,
    // such as "case0/report.txt", which lets one test use the same file name several times.
    QString put(const QString& name, const QByteArray& content)
    {
        return remote().create_file(QString::fromLatin1(WS) + "/" + name, content, "alice");
    }

    // Builds the folder's name by the rule the tests hold the worker to: uid, underscore, property
    // path, passed through safe_filename because a path such as "files:files/0/file" has slashes
    // that cannot stand in one folder name. Two files of one document thus have two folders.
    QString folder_of(const QString& uid, const QString& xpath = "file:content") const
    {
        return QDir(de->folder()).filePath(safe_filename(uid + "_" + xpath));
    }
    // Reads one attribute from the disk, where the worker's own writes can be seen without asking
    // the worker. The tests compare with "" for a mark that was cleared as well as for a file that
    // carries no such attribute.
    static QString attribute(const QString& folder, const QString& name)
    {
        return LocalClientMixin::get_path_remote_id(folder, name);
    }

    QString lock_owner(const QString& uid) { return remote().lock_owner_of(uid); }

    // Generous: the worker's passes share a loaded machine.
    static bool wait_until(const std::function<bool()>& condition, int seconds = 30)
    {
        // The condition is tried before the deadline is looked at, so it runs at least once even
        // on a very slow machine. It runs on the test's thread, again and again with a 20 ms
        // pause, and may have side effects: the manual-clock tests advance the clock inside it. A
        // time-out gives false and does not fail the test by itself.
        QDeadlineTimer deadline(seconds * 1000);
        while (!condition()) {
            if (deadline.hasExpired())
                return false;
            QThread::msleep(20);
        }
        return true;
    }

    // Requests of the log whose path contains `part`.
    std::vector<qmfake::LoggedRequest> requests(const QString& part)
    {
        // The match is on a part of the path, so it takes an operation's name such as "Blob.Get"
        // as well as an address part such as "/files/". The log goes back to the last
        // clear_requests(), which tests call just before the step they want to count.
        std::vector<qmfake::LoggedRequest> out;
        for (const qmfake::LoggedRequest& request : remote().requests())
            if (request.path.contains(part))
                out.push_back(request);
        return out;
    }

    // Created with the test object, because SetUp's factory copies the pointer before anything
    // else exists.
    std::shared_ptr<Desktop> desktop = std::make_shared<Desktop>();
    // Owns the server, the manager and the account. The two plain pointers below lead into it and
    // must not be used once it is reset.
    std::unique_ptr<EngineFixture> f;
    Engine* engine = nullptr;
    DirectEdit* de = nullptr;
    Emitted emitted;
    // Null in the tests that let the worker run on real time. When it is set, it must be given to
    // the worker before start(), and it has to live until the worker has stopped.
    std::unique_ptr<ManualClock> manual_clock;
};

// ----------------------------------------------------------------- the main road

TEST_F(DirectEditTest, OpensTheFileInAFolderThatDescribesIt)
{
    // Follows one opening from the request to the desktop, with no download URL: the file is
    // fetched once by Blob.Get, passes through the staging folder and ends in the document's own
    // folder, whose attributes hold what a later upload needs.
    const QString uid = put("report.txt", "hello");
    remote().clear_requests();
    open(uid);

    const QString folder = folder_of(uid);
    const QString copy = QDir(folder).filePath("report.txt");
    EXPECT_EQ(desktop->take(), QStringList { copy });
    EXPECT_EQ(read_file(copy), "hello");
    // The whole list is compared, so the order counts and a further signal would fail it: the
    // notice first, then the server lock, and the desktop last, when the copy is complete and the
    // lock is held.
    EXPECT_EQ(
        emitted.names(), QStringList({ "directEditStarting", "documentLocked", "openDocument" }));
    EXPECT_EQ(*emitted.find("directEditStarting"),
        QStringList({ "directEditStarting", "127.0.0.1", "report.txt" }));

    EXPECT_EQ(attribute(folder, "qferrow"), uid);
    EXPECT_EQ(attribute(folder, "qmdirectedit"), remote().url());
    EXPECT_EQ(attribute(folder, "qmdirectedituser"), USER);
    EXPECT_EQ(attribute(folder, "qmdirecteditxpath"), "file:content");
    EXPECT_EQ(attribute(folder, "qmdirecteditdigest"), md5("hello"));
    EXPECT_EQ(attribute(folder, "qmdirecteditdigestalgorithm"), "md5");
    EXPECT_EQ(attribute(folder, "qmdirecteditname"), "report.txt");
    EXPECT_EQ(attribute(folder, "qmdirecteditlock"), "");
    EXPECT_EQ(attribute(copy, "qferrow"), "") << "only the folder carries attributes";

    // Auto-lock is on by default: the opening holds the server lock.
    EXPECT_EQ(lock_owner(uid), USER);
    EXPECT_EQ(requests("Blob.Get").size(), 1u);
    // The download folder is named after the uid and outlives the opening, but nothing may be left
    // in it: the finished file was moved out to the document's folder.
    const QDir staging(QDir(de->folder()).filePath(uid + ".dl"));
    EXPECT_TRUE(staging.exists());
    EXPECT_TRUE(staging.entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
    EXPECT_TRUE(engine->dao().get_downloads().isEmpty());
}

// A note has no attached file: its text is the content and "note:note" the property path, which
// gives the folder another name than a main file would have. The copy is called "memo", with no
// extension added.
TEST_F(DirectEditTest, ANoteIsEditedAsItsText)
{
    const QString uid = remote().create_note(QString::fromLatin1(WS) + "/memo", "Some text");
    open(uid);

    const QString folder = folder_of(uid, "note:note");
    EXPECT_EQ(desktop->take(), QStringList { QDir(folder).filePath("memo") });
    EXPECT_EQ(read_file(QDir(folder).filePath("memo")), "Some text");
    EXPECT_EQ(attribute(folder, "qmdirecteditxpath"), "note:note");
    EXPECT_EQ(attribute(folder, "qmdirecteditdigest"), md5("Some text"));
}

TEST_F(DirectEditTest, TheCopyHasTheNameThatSavesWillBeSeenUnder)
{
    // Each case pairs a server name with the name expected on disk: forbidden characters become
    // dashes, a trailing blank goes, and an e followed by a combining accent becomes the single
    // accented letter. In the last case both spellings occur in one name, and both have to come
    // out composed.
    const struct
    {
        QString server;
        QString local;
    } cases[] = {
        { "a|b\\c.txt", "a-b-c.txt" },
        { "trailing.txt ", "trailing.txt" },
        { QString::fromUtf8("e\xcc\x81t\xc3\xa9.txt"), QString::fromUtf8("\xc3\xa9t\xc3\xa9.txt") },
    };
    for (const auto& c : cases) {
        emitted.clear();
        const QString uid = put(c.server, "content");
        open(uid);
        const QString folder = folder_of(uid);
        EXPECT_EQ(desktop->take(), QStringList { QDir(folder).filePath(c.local) })
            << c.server.toStdString();
        EXPECT_EQ(attribute(folder, "qmdirecteditname"), c.local) << c.server.toStdString();
        // Exactly one file: a second one under the server's spelling would be taken for another
        // document's copy by whoever looks into the folder.
        EXPECT_EQ(QDir(folder).entryList(QDir::Files), QStringList { c.local })
            << c.server.toStdString();
        // The notice shows the server's own name.
        EXPECT_EQ(emitted.find("directEditStarting")->value(2), c.server);
        // What the event handling of the folder makes of it: nothing to rename.
        const QString path = QDir(folder).filePath(c.local);
        EXPECT_EQ(normalize_event_filename(path, false), path) << c.server.toStdString();
    }
}

// ----------------------------------------------------------------- accounts

TEST_F(DirectEditTest, RequestsFindTheirAccount)
{
    // A second account of the same server, bound after the first.
    const QString other_folder = f->home().file("Alice");
    QDir().mkpath(other_folder);
    Engine& alice = f->manager().add_engine(std::make_unique<Engine>(f->manager(),
        EngineDef { other_folder, "QMFERROW", "fedcba9876543210fedcba9876543210", "alice" },
        Binder("alice", "alice", std::nullopt, remote().url())));

    // The server's address ends in a slash. One case asks without it and another with two, and
    // both have to find the account.
    QString base = remote().url();
    base.chop(1);
    const struct
    {
        const char* name;
        QString url;
        QString user;
        // The account expected, or null when the lookup should fail. On a failure exactly one
        // error with the values below is expected; on a success, no signal at all. A request
        // without a user is reported as "Unknown".
        Engine* found;
        QStringList error; // DIRECT_EDIT_CANT_FIND_ENGINE's values
    } cases[] = {
        { "same user", remote().url(), "jdoe", engine, {} },
        { "user in another case", remote().url(), "JDoe", engine, {} },
        { "second account", remote().url(), "alice", &alice, {} },
        { "no user: the first account", remote().url(), "", engine, {} },
        { "no trailing slash", base, "alice", &alice, {} },
        { "doubled trailing slash", remote().url() + "/", "jdoe", engine, {} },
        { "unknown user", remote().url(), "bob", nullptr, { "bob", remote().url(), APP_NAME } },
        { "unknown server", "http://elsewhere.invalid/quarmo", "", nullptr,
            { "Unknown", "http://elsewhere.invalid/quarmo", APP_NAME } },
    };
    for (const auto& c : cases) {
        emitted.clear();
        // Called straight from the test's thread, with the worker not started. The direct
        // connections have recorded any error by the time the call returns, so no waiting is
        // needed.
        EXPECT_EQ(de->get_engine(c.url, c.user).get(), c.found) << c.name;
        if (c.found) {
            EXPECT_TRUE(emitted.all().empty()) << c.name;
        } else {
            ASSERT_EQ(emitted.all().size(), 1u) << c.name;
            EXPECT_EQ(emitted.all().front(),
                QStringList { "directEditError:DIRECT_EDIT_CANT_FIND_ENGINE" } + c.error)
                << c.name;
        }
    }

    // Refused credentials: the user is asked to log in again, nothing else.
    emitted.clear();
    engine->set_invalid_credentials(true, QStringLiteral("test"));
    // Cleared a second time because setting the flag may itself signal. What is in the list
    // afterwards comes from the lookup alone.
    emitted.clear();
    EXPECT_EQ(de->get_engine(remote().url(), USER), nullptr);
    EXPECT_EQ(emitted.names(), QStringList { "invalidAuthentication" });
}

// An address that spells out port 443 and one that leaves it out mean the same https server, so
// they have to find the same account, with or without the trailing slash. Port 8443 is another
// server and has to find none.
TEST_F(DirectEditTest, DefaultPortsAreTheSameAddress)
{
    const QString folder = f->home().file("Portal");
    QDir().mkpath(folder);
    // Bound without a server check, so without credentials: found, it asks
    // for a new login, which tells which account the address found.
    Engine& portal = f->manager().add_engine(std::make_unique<Engine>(f->manager(),
        EngineDef { folder, "QMFERROW", "00112233445566778899aabbccddeeff", "portal" },
        Binder("jdoe", "jdoe", std::nullopt, "https://portal.example/quarmo/", true, true)));
    ASSERT_TRUE(portal.has_invalid_credentials());
    int logins = 0;
    // Counted here because the common recorder listens to the first account only. A count that
    // goes up by one for each address shows that this very account was found, although the lookup
    // returns null for want of valid credentials.
    QObject::connect(
        &portal, &Engine::invalidAuthentication, de, [&] { ++logins; }, Qt::DirectConnection);
    for (const QString& url : { QStringLiteral("https://portal.example:443/quarmo/"),
             QStringLiteral("https://portal.example/quarmo"),
             QStringLiteral("https://portal.example:443/quarmo") }) {
        emitted.clear();
        const int before = logins;
        EXPECT_EQ(de->get_engine(url, USER), nullptr);
        EXPECT_EQ(logins, before + 1) << url.toStdString();
        EXPECT_TRUE(emitted.all().empty()) << url.toStdString();
    }
    emitted.clear();
    EXPECT_EQ(de->get_engine("https://portal.example:8443/quarmo", USER), nullptr);
    EXPECT_EQ(emitted.names(), QStringList { "directEditError:DIRECT_EDIT_CANT_FIND_ENGINE" });
}

// ----------------------------------------------------------------- what the server says

struct Outcome
{
    // One row of the table of answers: how to prepare the server, whether auto-lock is on, and
    // what the user should see. An empty expected list means that the opening fails without a
    // signal of its own.
    const char* name;
    // Prepares the document (or another one) and gives the uid to open.
    std::function<QString(DirectEditTest&, qmfake::FakeServer&, const QString& uid)> setup;
    bool autolock;
    QStringList expected; // the one signal, then its arguments that are checked
};

// Prints a row by its name in failure messages; without it the test library would fall back on the
// raw bytes of the struct.
void PrintTo(const Outcome& outcome, std::ostream* out)
{
    *out << outcome.name;
}

// The fixture already derives from the test base class, so the parameter comes in through the
// interface class and not through TestWithParam, which would bring in that base a second time.
class OutcomeTest : public DirectEditTest, public ::testing::WithParamInterface<Outcome>
{
};

// Prepares the document as the row says, opens it and holds three things against each row: the one
// signal that is expected, nothing handed to the desktop, and neither a lock of this account nor a
// download row left over.
TEST_P(OutcomeTest, EachOutcomeIsOneSignalAndNoLockStays)
{
    const Outcome& outcome = GetParam();
    f->manager().set_direct_edit_auto_lock(outcome.autolock);
    const QString uid = put("report.txt", "hello");
    const QString asked = outcome.setup(*this, remote(), uid);
    // After the preparation and before the opening, so that signals caused by the setup step do
    // not count as the outcome.
    emitted.clear();
    open(asked);

    // The notices of an opening under way may come first.
    std::vector<QStringList> signals_;
    // The starting notice and the lock notice are left out, since whether they occur depends on
    // how far the opening came. A row that fails at the lock has no lock notice; one that fails at
    // Blob.Get has it.
    for (const QStringList& item : emitted.all())
        if (item.front() != "directEditStarting" && item.front() != "documentLocked")
            signals_.push_back(item);
    if (outcome.expected.isEmpty()) {
        // The text after the check is evaluated only when the check fails, that is, when there is
        // an element for front() to return.
        EXPECT_TRUE(signals_.empty()) << signals_.front().join(", ").toStdString();
    } else {
        ASSERT_EQ(signals_.size(), 1u)
            << (signals_.empty() ? "none" : signals_.back().join(", ").toStdString());
        // Compares just as many arguments as the row lists. The forbidden row names the signal
        // alone and leaves its document, host and user open, while the locked rows give all four
        // parts.
        EXPECT_EQ(signals_.front().mid(0, outcome.expected.size()), outcome.expected);
    }
    EXPECT_TRUE(desktop->take().isEmpty());
    // For a version or a proxy the uid asked for is not the uid of the document created, so both
    // are looked at. A lock held by "alice" may stay, because the row itself put it there; one
    // left by the opening would keep her and others out of the document.
    for (const QString& doc : { uid, asked }) {
        const QString owner = lock_owner(doc);
        EXPECT_TRUE(owner.isEmpty() || owner == "alice")
            << "left locked by " << owner.toStdString();
    }
    EXPECT_TRUE(engine->dao().get_downloads().isEmpty());
}

// The rows. The same cause can show differently with auto-lock on or off: a document with read
// permission gives "forbidden" when a lock has to be taken, and the read-only notice when it does
// not. A lock held by another user gives the same notice in both settings.
const std::vector<Outcome> outcomes = {
    { "forbidden",
        [](auto&, auto& server, const QString& uid) {
            server.set_permission(uid, USER, "Read");
            return uid;
        },
        true, { "directEditForbidden" } },
    { "unauthorized",
        [](auto&, auto& server, const QString& uid) {
            server.add_fault(qmfake::Fault { "Document.Lock", 401 });
            return uid;
        },
        true, { "invalidAuthentication" } },
    { "not_found",
        [](auto&, auto&, const QString&) {
            // A well-formed uid that belongs to no document, so the request passes the check of
            // its form, which the row with the shortened uid does not, and fails at the server's
            // answer.
            return QStringLiteral("01234567-89ab-cdef-0123-456789abcdef");
        },
        true,
        { "directEditError:DIRECT_EDIT_NOT_FOUND", "01234567-89ab-cdef-0123-456789abcdef",
            "127.0.0.1" } },
    { "not_json",
        [](auto&, auto& server, const QString& uid) {
            qmfake::Fault fault { "Document.Lock" };
            fault.non_json = true;
            server.add_fault(fault);
            return uid;
        },
        true, { "directEditError:DIRECT_EDIT_BAD_RESPONSE" } },
    { "version",
        [](auto&, auto& server, const QString& uid) { return server.create_version(uid, true); },
        true, { "directEditError:DIRECT_EDIT_VERSION", "1.0", "report.txt" } },
    { "proxy",
        [](auto&, auto& server, const QString& uid) {
            return server.create_proxy(uid, QString::fromLatin1(WS) + "/published");
        },
        true, { "directEditError:DIRECT_EDIT_PROXY", "report.txt" } },
    { "locked_by_another",
        [](auto&, auto& server, const QString& uid) {
            server.lock(uid, "alice");
            return uid;
        },
        false, { "directEditLocked", "report.txt", "alice", "dated" } },
    { "locked_by_another_with_autolock",
        [](auto&, auto& server, const QString& uid) {
            server.lock(uid, "alice");
            return uid;
        },
        true, { "directEditLocked", "report.txt", "alice", "dated" } },
    { "read_only",
        [](auto&, auto& server, const QString& uid) {
            server.set_permission(uid, USER, "Read");
            return uid;
        },
        false, { "directEditReadonly", "report.txt" } },
    { "feature_off",
        [](auto&, auto&, const QString& uid) {
            options().set(QStringLiteral("feature_direct_edit"), false, Setter::Manual);
            return uid;
        },
        true, { "directEditError:DIRECT_EDIT_NOT_ENABLED" } },
    { "not_a_uid", [](auto&, auto&, const QString& uid) { return uid.left(8); }, true,
        { "directEditError:DIRECT_EDIT_INVALID_DOCUMENT" } },
    { "server_error_at_lock",
        [](auto&, auto& server, const QString& uid) {
            // A count of -1 keeps the fault in place for the whole opening. A single failure would
            // be hidden by the transport, which retries a failing answer by itself.
            server.add_fault(qmfake::Fault { "Document.Lock", 500, -1 });
            return uid;
        },
        true, { "directEditError:DIRECT_EDIT_SERVER_ERROR" } },
    // The lock was taken, the opening stops later: released.
    { "file_gone_at_blob_get",
        [](auto&, auto& server, const QString& uid) {
            server.add_fault(qmfake::Fault { "Blob.Get", 404 });
            return uid;
        },
        true, { "directEditError:DIRECT_EDIT_DOC_NOT_FOUND", "report.txt" } },
    { "server_error_at_blob_get",
        [](auto&, auto& server, const QString& uid) {
            server.add_fault(qmfake::Fault { "Blob.Get", 500, -1 });
            return uid;
        },
        true, { "directEditError:DIRECT_EDIT_SERVER_ERROR", "report.txt", "127.0.0.1" } },
    { "connection_cut_at_blob_get",
        [](auto&, auto& server, const QString& uid) {
            // The connection breaks inside the answer, and does so for each retry. No signal is
            // expected for it, yet the checks on the lock and the download row still apply: a
            // quiet failure has to clean up like a reported one.
            qmfake::Fault fault { "Blob.Get" };
            fault.cut_after = 2;
            fault.count = -1;
            server.add_fault(fault);
            return uid;
        },
        true, {} },
};

// The row names become part of the test names as they are, so a new row may use letters, digits
// and underscores only.
INSTANTIATE_TEST_SUITE_P(Server, OutcomeTest, ::testing::ValuesIn(outcomes),
    [](const ::testing::TestParamInfo<Outcome>& info) { return std::string(info.param.name); });

TEST_F(DirectEditTest, AFileMissingAtItsAddressIsReportedAndReleased)
{
    const QString uid = put("report.txt", "hello");
    // The first address names a file the property does not hold, the second an attachment index
    // the document does not have. Both are asked with auto-lock on, so a lock may have been taken
    // before the miss is noticed and has to be gone afterwards.
    for (const char* url : { "files/default/%1/file:content/other.txt",
             "files/default/%1/files:files/3/file/a.txt" }) {
        emitted.clear();
        open(uid, QString::fromLatin1(url).arg(uid));
        EXPECT_TRUE(desktop->take().isEmpty()) << url;
        EXPECT_EQ(lock_owner(uid), "") << url;
    }
    // Missing at the address, or no such file in the document (log only).
    const QStringList names = emitted.names();
    EXPECT_FALSE(names.contains("openDocument"));
}

// ----------------------------------------------------------------- download URLs

TEST_F(DirectEditTest, TheDownloadUrlChoosesTheFileAndItsAddress)
{
    // Its content, "other", must not turn up in a copy of another document. Two cases name this
    // document in the download URL to see that the address is then dropped.
    const QString other = put("other.txt", "other");
    const struct
    {
        const char* name;
        QString file_name; // the document's main file
        const char* url; // {uid}: the document's uid, {other}: another document's
        QString xpath;
        QString local_name;
        QByteArray content;
        // Tells the two routes apart. When it is filled, the file must come by one GET of exactly
        // that path and by no Blob.Get. When it is empty, the URL was not usable and the opening
        // must fall back on one Blob.Get of the main file.
        QString fetched; // the GET path, empty for Blob.Get
        QString query;
    } cases[] = {
        { "attached file with a blank and a query", "main.txt",
            "files/default/{uid}/files:files/0/file/a%20b.txt?x=1", "files:files/0/file", "a b.txt",
            "attached", "/files/default/{uid}/files:files/0/file/a%20b.txt", "x=1" },
        { "main file through the blob holder", "main.txt",
            "files/default/{uid}/blobholder:0/main.txt", "file:content", "main.txt", "main",
            "/files/default/{uid}/blobholder:0/main.txt", "" },
        { "accent encoded once", QString::fromUtf8("\xc3\xa9t\xc3\xa9.txt"),
            "/files/default/{uid}/file:content/%C3%A9t%C3%A9.txt", "file:content",
            QString::fromUtf8("\xc3\xa9t\xc3\xa9.txt"), "main",
            "/files/default/{uid}/file:content/%C3%A9t%C3%A9.txt", "" },
        { "not a download address", "main.txt", "nonsense", "file:content", "main.txt", "main", "",
            "" },
        { "another document's file", "main.txt", "files/default/{other}/file:content/other.txt",
            "file:content", "main.txt", "main", "", "" },
        { "a way out of the document", "main.txt",
            "files/default/{uid}/../{other}/file:content/other.txt", "file:content", "main.txt",
            "main", "", "" },
    };
    int index = 0;
    for (const auto& c : cases) {
        // Each case gets a folder of its own, "case0", "case1" and so on, because most of them use
        // the same file name "main.txt".
        const QString uid = put(QStringLiteral("case%1/").arg(index++) + c.file_name, "main");
        remote().attach_file(uid, "a b.txt", "attached");
        remote().clear_requests();
        // The uids are put in with replace() and not with arg(): the addresses hold percent
        // escapes such as "%20", which arg() would read as a numbered place to fill.
        open(uid, QString::fromLatin1(c.url).replace("{uid}", uid).replace("{other}", other));

        const QString folder = folder_of(uid, c.xpath);
        EXPECT_EQ(desktop->take(), QStringList { QDir(folder).filePath(c.local_name) }) << c.name;
        EXPECT_EQ(read_file(QDir(folder).filePath(c.local_name)), c.content) << c.name;
        EXPECT_EQ(attribute(folder, "qmdirecteditxpath"), c.xpath) << c.name;
        const auto gets = requests("/files/");
        const auto blob_gets = requests("Blob.Get");
        if (c.fetched.isEmpty()) {
            EXPECT_TRUE(gets.empty()) << c.name;
            ASSERT_EQ(blob_gets.size(), 1u) << c.name;
            EXPECT_TRUE(blob_gets.front().body.contains("\"xpath\":\"file:content\"")) << c.name;
        } else {
            EXPECT_TRUE(blob_gets.empty()) << c.name;
            ASSERT_EQ(gets.size(), 1u) << c.name;
            // Compared in the encoded form the server received. A second encoding on the way would
            // turn "%20" into "%2520" and fail here, and so would a blank sent bare.
            EXPECT_EQ(gets.front().path, QString(c.fetched).replace("{uid}", uid)) << c.name;
            EXPECT_EQ(gets.front().query, c.query) << c.name;
            EXPECT_EQ(gets.front().status, 200) << c.name;
        }
        remote().unlock(uid, USER);
    }
}

TEST(DirectEditDownloadUrl, OnlyTheDocumentsOwnAddressesAreKept)
{
    const QString uid = "01234567-89ab-cdef-0123-456789abcdef";
    // The parts after the uid are split at the last slash: "files:files/0/file" is the property
    // path and "a%20b%25.txt" the name. Only the name is decoded for use on disk, to "a b%.txt";
    // the path keeps its escapes and its query, because it goes back to the server as it came.
    const auto parsed = parse_direct_edit_download(
        "files/default/" + uid + "/files:files/0/file/a%20b%25.txt?x=1&y=a%20b", uid);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->xpath, "files:files/0/file");
    EXPECT_EQ(parsed->filename, "a b%.txt");
    EXPECT_EQ(
        parsed->path, "files/default/" + uid + "/files:files/0/file/a%20b%25.txt?x=1&y=a%20b");
    // The uid in another letter case is the same document.
    EXPECT_TRUE(parse_direct_edit_download("nxfile/default/" + uid.toUpper() + "/x/n", uid));
    // Refused are a dot segment, a name of two dots, two dots written as escapes, an address with
    // no property path between the uid and the name, and one with another uid. The escaped form
    // shows that the check must look at decoded segments and not at the raw text.
    for (const QString& refused : { QString("files/default/" + uid + "/./file:content/n"),
             QString("files/default/" + uid + "/file:content/.."),
             QString("files/default/%2E%2E/" + uid + "/file:content/n"),
             QString("files/default/" + uid + "/n"), QString("files/default/other/x/n") })
        EXPECT_FALSE(parse_direct_edit_download(refused, uid)) << refused.toStdString();
}

// ----------------------------------------------------------------- content

TEST_F(DirectEditTest, AlwaysCorruptedDownloadsAreTriedThreeTimesOnTheClock)
{
    // The clock has to be in place before the worker starts; otherwise its first pause would
    // already run on real time.
    manual_clock = std::make_unique<ManualClock>();
    de->set_clock(*manual_clock);
    start();
    // Waits until the worker sleeps on the clock. An advance made earlier could pass before the
    // worker begins its pause, and the pause would then start from the later time and last longer
    // than the test reckons.
    ASSERT_TRUE(manual_clock->wait_for_sleepers());
    const QString uid = put("report.txt", "hello");
    // Matches the download address, so the lock request before it is answered as usual. With a
    // count of -1 the content is altered in each answer, and no try can succeed.
    qmfake::Fault fault { "files/" };
    fault.alter_body = true;
    fault.count = -1;
    remote().add_fault(fault);
    remote().clear_requests();

    Q_EMIT f->manager().directEdit(
        remote().url(), uid, USER, "files/default/" + uid + "/file:content/report.txt");
    const auto retries = [&] {
        return emitted.names().count("directEditError:DIRECT_EDIT_CORRUPTED_DOWNLOAD_RETRY");
    };
    ASSERT_TRUE(manual_clock->advance_and_wait(0.5)); // the loop's pause: the request is served
    EXPECT_EQ(retries(), 1);
    // Each wait is 5 s times the try's number on the worker's clock.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        // Stops a quarter of a second before the end of the wait: at 4.75 s of 5, then 9.75 of 10,
        // then 14.75 of 15. The number of requests must still be that of the tries made so far;
        // the quarter that follows completes the wait.
        manual_clock->advance(5.0 * attempt - 0.25);
        // A pause in real time, so that a worker that woke too early has the chance to send its
        // request and be noticed by the count below.
        QThread::msleep(200);
        EXPECT_EQ(requests("/files/").size(), static_cast<size_t>(attempt)) << attempt;
        ASSERT_TRUE(manual_clock->advance_and_wait(0.25)) << attempt;
    }
    // The third try announces a retry like the others and has its wait as well; only when the 15 s
    // are over is the failure reported. Hence three retry notices, one failure and three requests,
    // not four.
    EXPECT_EQ(retries(), 3);
    EXPECT_EQ(emitted.names().count("directEditError:DIRECT_EDIT_CORRUPTED_DOWNLOAD_FAILURE"), 1);
    EXPECT_EQ(requests("/files/").size(), 3u);
    EXPECT_TRUE(desktop->take().isEmpty());
    EXPECT_TRUE(engine->dao().get_downloads().isEmpty());
    // Giving up has to release the lock the opening took, and the check below sees that no altered
    // file is left where the user would find it.
    EXPECT_EQ(lock_owner(uid), "");
    EXPECT_FALSE(QFileInfo::exists(QDir(folder_of(uid)).filePath("report.txt")));
}

// One corrupted answer, then a sound one: the file is fetched again after
// the first wait, by its address or, without one, by its document, and the
// copy holds the server's content. Kept, the corrupted copy would differ
// from its recorded digest and go back up as the user's edit.
TEST_F(DirectEditTest, ACorruptedFileIsFetchedAgainByItsAddressOrByItsDocument)
{
    manual_clock = std::make_unique<ManualClock>();
    de->set_clock(*manual_clock);
    start();
    ASSERT_TRUE(manual_clock->wait_for_sleepers());
    const struct
    {
        const char* name;
        bool by_address;
        // Both the part of the path the fault applies to and the part by which the requests are
        // counted, so that a retry by the other route would show as one request instead of two.
        const char* route;
    } cases[] = { { "by its address", true, "files/" }, { "by its document", false, "Blob.Get" } };
    int index = 0;
    for (const auto& c : cases) {
        emitted.clear();
        const QString uid = put(QStringLiteral("case%1/report.txt").arg(index++), "hello");
        // The count is left alone, so a single answer is altered and the second try gets the true
        // content. The test would not reach its copy with a lasting fault.
        qmfake::Fault fault { c.route };
        fault.alter_body = true;
        remote().add_fault(fault);
        remote().clear_requests();
        Q_EMIT f->manager().directEdit(remote().url(), uid, USER,
            c.by_address ? "files/default/" + uid + "/file:content/report.txt" : QString());
        // The loop's pause: the request is served, up to the wait after the first try.
        ASSERT_TRUE(manual_clock->advance_and_wait(0.5)) << c.name;
        EXPECT_EQ(emitted.names().count("directEditError:DIRECT_EDIT_CORRUPTED_DOWNLOAD_RETRY"), 1)
            << c.name;
        EXPECT_TRUE(desktop->take().isEmpty()) << c.name;
        ASSERT_TRUE(manual_clock->advance_and_wait(5.0)) << c.name;

        const QString copy = QDir(folder_of(uid)).filePath("report.txt");
        EXPECT_EQ(desktop->take(), QStringList { copy }) << c.name;
        EXPECT_EQ(read_file(copy), "hello") << c.name;
        EXPECT_EQ(attribute(folder_of(uid), "qmdirecteditdigest"), md5("hello")) << c.name;
        // One request for the altered answer and one for the sound one, both by the route of the
        // case: the retry may not change over to the other.
        EXPECT_EQ(requests(c.route).size(), 2u) << c.name;
        EXPECT_FALSE(
            emitted.names().contains("directEditError:DIRECT_EDIT_CORRUPTED_DOWNLOAD_FAILURE"))
            << c.name;
        // The passes that follow see the copy's arrival: nothing to send.
        for (int i = 0; i < 6; ++i)
            ASSERT_TRUE(manual_clock->advance_and_wait(0.5)) << c.name;
        EXPECT_TRUE(requests("Blob.AttachOnDocument").empty()) << c.name;
        EXPECT_EQ(remote().content_of(uid), "hello") << c.name;
        // Gives back the opening's lock by hand before the next case, as nothing else in this test
        // does.
        remote().unlock(uid, USER);
    }
}

// A stop while the copy is on its way (the server has not answered yet) ends
// the worker within the stop time-out and leaves no download row.
TEST_F(DirectEditTest, AStopDuringTheDownloadEndsTheWorkerAndLeavesNoRow)
{
    start();
    const QString uid = put("report.txt", QByteArray(1 << 20, 'x'));
    qmfake::Fault fault { "files/" };
    // Longer than the 5 s that the stop is allowed below. A worker that simply waited for the
    // answer could not pass: the request is seen first, then 300 ms go by, so the answer is still
    // more than 7 s away when the stop begins.
    fault.delay_ms = 8000;
    remote().add_fault(fault);
    remote().clear_requests();
    Q_EMIT f->manager().directEdit(
        remote().url(), uid, USER, "files/default/" + uid + "/file:content/report.txt");
    // Waits until the server has logged the request, since a stop before that would test an
    // opening that had not yet begun its download.
    ASSERT_TRUE(wait_until([&] { return !requests("/files/").empty(); }));
    QThread::msleep(300); // well inside the transfer

    QElapsedTimer timer;
    timer.start();
    // stop() gives false when the thread did not end in time. The rows and files are checked after
    // it, when no worker is left that could still change them.
    EXPECT_TRUE(de->stop()) << "the thread outlived the stop time-out";
    EXPECT_LT(timer.elapsed(), 5000);
    EXPECT_FALSE(de->is_running());
    EXPECT_TRUE(engine->dao().get_downloads().isEmpty());
    EXPECT_TRUE(desktop->take().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(QDir(folder_of(uid)).filePath("report.txt")));
}

TEST_F(DirectEditTest, ReopeningReplacesTheCopyButNotUnsentChanges)
{
    const QString uid = put("report.txt", "v1");
    open(uid);
    const QString folder = folder_of(uid);
    const QString copy = QDir(folder).filePath("report.txt");
    ASSERT_EQ(read_file(copy), "v1");

    // The copy is untouched, so its content still matches the recorded digest and the opening may
    // replace it with the newer one. The recorded digest has to move on to "v2" as well, or the
    // next check would take the fresh copy for an edited one.
    remote().update_file(uid, "v2", "alice");
    open(uid);
    EXPECT_EQ(read_file(copy), "v2");
    EXPECT_EQ(attribute(folder, "qmdirecteditdigest"), md5("v2"));

    // Edits that never reached the server (made while the client was not
    // running) stay; their upload is tried.
    de->stop();
    write_file(copy, "my edits");
    remote().update_file(uid, "v3", "alice");
    remote().clear_requests();
    // Drops the two earlier openings of the same path, so that the check below sees the third one
    // alone.
    desktop->take();
    open(uid);
    EXPECT_EQ(desktop->take(), QStringList { copy });
    EXPECT_EQ(read_file(copy), "my edits");
    EXPECT_EQ(attribute(folder, "qmdirecteditdigest"), md5("v2"))
        << "the server version the edits started from";
    // The copy differs from its recorded digest, which marks it as edited, so the opening does not
    // fetch "v3" at all. A download here would put the user's unsent work at risk.
    EXPECT_TRUE(requests("Blob.Get").empty());
    // Their upload finds the newer server version: the user is asked, nothing is sent.
    ASSERT_TRUE(wait_until([&] { return emitted.find("directEditConflict").has_value(); }));
    // The recorded digest is that of "v2" while the server holds "v3", so the upload is held back.
    // The signal carries the file name, the path relative to the edit folder and the server's
    // digest, and the last two are what force_update() takes to go on.
    EXPECT_EQ(*emitted.find("directEditConflict"),
        QStringList({ "directEditConflict", "report.txt",
            safe_filename(uid + "_file:content") + "/report.txt", md5("v3") }));
    EXPECT_TRUE(requests("Blob.AttachOnDocument").empty());
}

TEST_F(DirectEditTest, ForceUpdateRecordsTheServersDigestAndQueuesTheCopy)
{
    const QString uid = put("report.txt", "v1");
    const QString ref = safe_filename(uid + "_file:content") + "/report.txt";
    // Not started: the copy waits in the queue.
    ASSERT_TRUE(QDir().mkpath(folder_of(uid)));
    // The digest belongs to no content used here, which makes it plain that the value is recorded
    // as given and not computed from a file. The folder has to exist beforehand because it carries
    // the attribute; the copy itself need not.
    de->force_update(ref, md5("v9"));
    EXPECT_EQ(attribute(folder_of(uid), "qmdirecteditdigest"), md5("v9"));
    EXPECT_EQ(de->queued_uploads(), QStringList { ref });
}

TEST_F(DirectEditTest, TheFolderOfACopySaysWhatItIs)
{
    const QString uid = put("report.txt", "v1");
    open(uid);
    const QString ref = safe_filename(uid + "_file:content") + "/report.txt";
    // Reads everything back from the folder's attributes, given the path relative to the edit
    // folder. editing() is false although the opening has taken the server lock: that lock alone
    // does not mean that an application has the copy open.
    const DirectEditDetails details = de->extract_edit_info(ref);
    EXPECT_EQ(details.uid(), uid);
    EXPECT_EQ(details.engine(), engine);
    EXPECT_EQ(details.digest(), md5("v1"));
    EXPECT_EQ(details.digest_func(), "md5");
    EXPECT_EQ(details.xpath(), "file:content");
    EXPECT_FALSE(details.editing());

    // A folder that names no account, or no folder at all.
    const QString folder = folder_of(uid);
    // Overwrites the recorded server address with one that no account is bound to. The uid and the
    // digest are still there, but without an account they are of no use, so the call has to throw
    // just as it does for a folder that does not exist.
    LocalClientMixin::set_path_remote_id(folder, QStringLiteral("http://elsewhere.invalid/"),
        QStringLiteral("qmdirectedit"));
    EXPECT_THROW(de->extract_edit_info(ref), NotFound);
    EXPECT_THROW(de->extract_edit_info("nowhere/report.txt"), NotFound);
}

TEST(DirectEditFolders, NamesStartWithADocumentUid)
{
    const QString uid = "01234567-89ab-cdef-0123-456789abcdef";
    // Two forms are accepted: a full uid with an underscore and a property path, and a full uid
    // with ".dl" for downloads. The uid must stand at the very start and be complete; a name with
    // 35 of its 36 characters is refused below, and so is a bare uid.
    EXPECT_TRUE(DirectEdit::is_valid_folder_name(uid + "_file:content"));
    EXPECT_TRUE(DirectEdit::is_valid_folder_name(uid + "_files-files-0-file"));
    EXPECT_TRUE(DirectEdit::is_valid_folder_name(uid + ".dl"));
    for (const QString& name : { QString(), uid, uid + "x.dl", QString("x_" + uid),
             uid.left(35) + "_file:content", QString("abc.dl"), uid + "_x.dl" })
        EXPECT_FALSE(DirectEdit::is_valid_folder_name(name)) << name.toStdString();
}

// ----------------------------------------------------------------- synchronised copies

class SynchronisedCopyTest : public DirectEditTest
{
protected:
    bool synchronised() const override { return true; }

    // The document synchronised into the account's folder; its local path.
    QString synchronise()
    {
        // Runs a real synchronisation until the file is there, then stops the account. Options and
        // root registration come before start(), so that the first pass already finds the
        // workspace.
        options().set(QStringLiteral("sync_root_max_level"), 0);
        remote().register_root(WS, USER);
        engine->start();
        const QString local = QDir(f->local_folder()).filePath("ws/report.txt");
        QDeadlineTimer deadline(60000);
        // Both conditions have to hold: the file alone may be there before its state is recorded,
        // and an idle account may not have begun yet. Pending events of the test's thread are
        // processed in between.
        while (!deadline.hasExpired() && !(QFile::exists(local) && f->sync_until_idle(2000)))
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        EXPECT_TRUE(QFileInfo::exists(local));
        // The opening looks for a local file with the content it needs, so the database has to
        // know the file by its digest. Without this check the tests below could fall back on a
        // download for the wrong reason.
        EXPECT_TRUE(engine->dao().get_valid_duplicate_file(md5("hello")));
        // Stopped so that later changes to the local file go unnoticed by the account, which is
        // what the changed-file test relies on.
        engine->stop();
        return local;
    }
};

TEST_F(SynchronisedCopyTest, ASynchronisedFileIsCopiedNotDownloaded)
{
    const QString uid = put("report.txt", "hello");
    const QString local = synchronise();
    // A file the user may only read gives a copy that can be edited all the same.
    QFile::setPermissions(local, QFile::ReadOwner | QFile::ReadGroup);
    remote().clear_requests();
    open(uid);

    const QString copy = QDir(folder_of(uid)).filePath("report.txt");
    EXPECT_EQ(desktop->take(), QStringList { copy });
    EXPECT_EQ(read_file(copy), "hello");
    // Neither route of a download may be used: the content must have come from the synchronised
    // file.
    EXPECT_TRUE(requests("Blob.Get").empty());
    EXPECT_TRUE(requests("/files/").empty());
    EXPECT_TRUE(QFileInfo(copy).permissions() & QFile::WriteOwner);
}

TEST_F(SynchronisedCopyTest, ASynchronisedFileChangedSinceIsNotTrusted)
{
    const QString uid = put("report.txt", "hello");
    const QString local = synchronise();
    // Changed while the account was not watching: the database still says "hello".
    QFile::setPermissions(local, QFile::ReadOwner | QFile::WriteOwner);
    write_file(local, "local change");
    remote().clear_requests();
    open(uid);

    const QString copy = QDir(folder_of(uid)).filePath("report.txt");
    EXPECT_EQ(read_file(copy), "hello");
    // The database offers the local file for the digest of "hello", but its real content is
    // another by now. Just one download shows that the content was checked before use, and the
    // user's changed file has to stay as it is.
    EXPECT_EQ(requests("Blob.Get").size(), 1u);
    EXPECT_EQ(read_file(local), "local change");
}


// ----------------------------------------------------------------- saves and uploads

class DirectEditWorkerTest : public DirectEditTest
{
protected:
    // The copy's path relative to the edit folder, which is how the worker names a copy in its
    // metrics, its upload queue and its conflict signal.
    QString ref_of(const QString& uid, const QString& name, const QString& xpath = "file:content")
    {
        return safe_filename(uid + "_" + xpath) + "/" + name;
    }
    // The number of saves the worker has counted for a copy, 0 before the first. The move of the
    // opened file into place counts too, so tests wait for 1 before they write: otherwise their
    // own save could be mixed up with that first one.
    int saves(const QString& ref) const
    {
        return de->file_metrics(ref).value("directEdit.save.count", 0).toInt();
    }
    size_t uploads(const QString& op = "Blob.AttachOnDocument") { return requests(op).size(); }
    // True only for a program that started, ended within 30 s, did not crash and returned 0. A
    // tool that is not installed therefore fails the test at this step and not later by a missing
    // upload.
    static bool run(const QString& program, const QStringList& arguments)
    {
        QProcess process;
        process.start(program, arguments);
        return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit
            && process.exitCode() == 0;
    }
};

TEST_F(DirectEditWorkerTest, EachSaveOfARealToolIsUploadedOnce)
{
    const QString uid = put("report.txt", "v1\n");
    open(uid);
    const QString folder = folder_of(uid);
    const QString copy = QDir(folder).filePath("report.txt");
    const QString ref = ref_of(uid, "report.txt");

    // The move of the download into place is a save of the copy, with nothing to send.
    ASSERT_TRUE(wait_until([&] { return saves(ref) >= 1; }));
    EXPECT_EQ(f->manager().autolock_service().tracked(copy), std::optional<qint64>(0));
    EXPECT_EQ(f->manager().autolock_service().locker_of(copy), de);

    // Waits for both the server's content and the recorded digest. The digest is written after the
    // server has answered, and a next save made before that would be compared with the old one.
    const auto saved_as = [&](const QByteArray& content) {
        return wait_until([&] {
            return attribute(folder, "qmdirecteditdigest") == md5(content)
                && remote().content_of(uid) == content;
        });
    };
    // An editor's save.
    ASSERT_TRUE(run("vim", { "-es", "-u", "NONE", "-c", "%s/v1/v2 by vim/", "-c", "wq", copy }));
    // The script turns "v1" into "v2 by vim" and writes the file. However many files the editor
    // creates and renames for that, the server may see one upload.
    ASSERT_TRUE(saved_as("v2 by vim\n"));
    EXPECT_EQ(uploads(), 1u) << "one save, one upload, whatever the events";

    // A temporary file renamed over the copy.
    const QString source = f->home().file("rsync-source.txt");
    // Longer than the content before on purpose: rsync skips a file whose size and time are
    // unchanged, and then there would be no save to test.
    write_file(source, "v3 by rsync, longer\n");
    ASSERT_TRUE(run("rsync", { source, copy }));
    ASSERT_TRUE(saved_as("v3 by rsync, longer\n"));
    EXPECT_EQ(uploads(), 2u);

    // Truncated, then written.
    ASSERT_TRUE(run("sh", { "-c", "printf '' > \"$1\"; printf 'v4\\n' >> \"$1\"", "sh", copy }));
    // The copy is empty for a moment between the two writes. Three uploads in total show that this
    // empty state was not sent as a version of its own.
    ASSERT_TRUE(saved_as("v4\n"));
    EXPECT_EQ(uploads(), 3u);
    // Told once the upload's end is recorded, a little after the server has it.
    EXPECT_TRUE(
        wait_until([&] { return emitted.names().count("directEditUploadCompleted") >= 3; }));

    // Touched without change, then deleted: nothing to send.
    const int before = saves(ref);
    ASSERT_TRUE(run("touch", { copy }));
    // Waits until the touch has been counted as a save and the queue is empty again, so the
    // unchanged count of uploads below means "seen and not sent" and not "not seen yet".
    ASSERT_TRUE(wait_until([&] { return saves(ref) > before && de->queued_uploads().isEmpty(); }));
    ASSERT_TRUE(QFile::remove(copy));
    open(put("other.txt", "x")); // a pass at least after the deletion
    ASSERT_TRUE(wait_until([&] { return de->queued_uploads().isEmpty(); }));
    EXPECT_EQ(uploads(), 3u);
    EXPECT_EQ(remote().content_of(uid), "v4\n");
}

TEST_F(DirectEditWorkerTest, ANoteAndAnAttachmentGoBackWhereTheyCameFrom)
{
    const QString note = remote().create_note(QString::fromLatin1(WS) + "/memo", "Some text");
    open(note);
    const QString memo = QDir(folder_of(note, "note:note")).filePath("memo");
    ASSERT_TRUE(wait_until([&] { return saves(ref_of(note, "memo", "note:note")) >= 1; }));
    write_file(memo, "Other text");
    ASSERT_TRUE(wait_until([&] { return remote().content_of(note) == "Other text"; }));
    // The text of a note goes back through an operation of its own and without a property path,
    // while a main file uses Blob.AttachOnDocument, of which none may be sent here.
    ASSERT_EQ(uploads("QuarmoFerrow.AttachBlob"), 1u);
    EXPECT_FALSE(requests("QuarmoFerrow.AttachBlob").front().body.contains("xpath"));
    EXPECT_EQ(uploads(), 0u);
}

TEST_F(DirectEditWorkerTest, AChangeOnTheServerIsAConflictUntilTheUserOverwritesIt)
{
    const QString uid = put("report.txt", "v1");
    // Opened without a lock: nothing keeps the others from changing the file.
    f->manager().set_direct_edit_auto_lock(false);
    open(uid);
    const QString copy = QDir(folder_of(uid)).filePath("report.txt");
    const QString ref = ref_of(uid, "report.txt");
    ASSERT_TRUE(wait_until([&] { return saves(ref) >= 1; }));
    // The server's file changes before the copy does. The other way round, the save could go up
    // before there is a conflict to find.
    remote().update_file(uid, "theirs", "alice");
    write_file(copy, "mine");
    ASSERT_TRUE(wait_until([&] { return emitted.find("directEditConflict").has_value(); }));
    EXPECT_EQ(*emitted.find("directEditConflict"),
        QStringList({ "directEditConflict", "report.txt", ref, md5("theirs") }));
    EXPECT_EQ(uploads(), 0u);
    EXPECT_EQ(remote().content_of(uid), "theirs");

    // Records the digest of "theirs" as the version the copy starts from and queues the copy. The
    // next comparison with the server then finds no difference, so "mine" goes up over it.
    de->force_update(ref, md5("theirs"));
    // The digest is recorded once the server has answered the upload.
    ASSERT_TRUE(wait_until([&] {
        return remote().content_of(uid) == "mine"
            && attribute(folder_of(uid), "qmdirecteditdigest") == md5("mine");
    }));
}

TEST_F(DirectEditWorkerTest, FailedUploadsAreRetriedOnTheClockThenGivenUp)
{
    manual_clock = std::make_unique<ManualClock>();
    de->set_clock(*manual_clock);
    start();
    ASSERT_TRUE(manual_clock->wait_for_sleepers());
    // The name has a blank, angle brackets and an ampersand, which have to be escaped in one way
    // inside the link's address and in another in its text.
    const QString uid = put("a <b>&.txt", "v1");
    const QString ref = ref_of(uid, "a <b>&.txt");
    const QString copy = QDir(folder_of(uid)).filePath("a <b>&.txt");
    // One turn of the worker's loop, whose pause is half a second on the clock. Time stands still
    // between the calls, so nothing becomes due unless a test says so.
    const auto pass = [&] { return manual_clock->advance_and_wait(0.5); };
    const auto upload_failures = [&] {
        return emitted.names().count("directEditError:DIRECT_EDIT_UPLOAD_FAILED");
    };
    // Saved by a rename from outside the folder: one event per save, so that
    // no later event of the same save queues it again.
    const QString staged = f->home().file("staged");
    const auto events = [&] { return de->get_metrics().value("fs_events").toLongLong(); };
    // Replaces the copy by a removal and a rename, and returns once the worker has counted both
    // events. The count is read before the removal; read after it, the first event might already
    // be in it and the wait would ask for one too many.
    const auto save = [&](const QByteArray& content) {
        write_file(staged, content);
        const qint64 before = events();
        ASSERT_TRUE(QFile::remove(copy));
        ASSERT_TRUE(QFile::rename(staged, copy));
        // Seen before the next pass: the save's events are handled together.
        ASSERT_TRUE(wait_until([&] { return events() >= before + 2; }));
    };
    Q_EMIT f->manager().directEdit(remote().url(), uid, USER, QString());
    ASSERT_TRUE(pass());
    // The opening's own move of the copy into place, handled first.
    ASSERT_TRUE(wait_until([&] {
        pass();
        return saves(ref) >= 1 && de->queued_uploads().isEmpty();
    }));

    // The transport retries a failing answer a few times itself: a fault
    // lasts until the worker has given that attempt up.
    const auto failed_attempt = [&] {
        // Goes on turning the loop until the copy is in the retry queue or has been given up. The
        // second condition is needed for the last attempt, after which nothing is queued any more.
        return wait_until([&] {
            pass();
            return de->retry_queue().size() == 1 || upload_failures() > 0;
        });
    };

    // One passing outage: tried again after the delay.
    save("v2");
    remote().add_fault({ "Blob.AttachOnDocument", 503, -1 });
    ASSERT_TRUE(failed_attempt());
    remote().clear_faults();
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(pass());
    EXPECT_EQ(remote().content_of(uid), "v1") << "not before the delay";
    // One second more than the delay because the queue counts in whole seconds and holds an item
    // until more than its delay has passed: with a delay of 30, an item pushed at 0 is not due at
    // 30 but at 31. The four passes above add up to 2 s.
    manual_clock->advance(de->retry_queue().delay() + 1);
    ASSERT_TRUE(wait_until([&] {
        pass();
        return remote().content_of(uid) == "v2";
    }));
    EXPECT_EQ(upload_failures(), 0);

    // Three failed attempts give the save up, with a safe link to its folder;
    // the success above reset the count.
    save("v3");
    remote().add_fault({ "Blob.AttachOnDocument", 500, -1 });
    int attempts = 0;
    // The limit of five ends the loop, should the upload never be given up; the check for exactly
    // three then fails instead of the test hanging.
    while (upload_failures() == 0 && attempts < 5) {
        ASSERT_TRUE(failed_attempt()) << attempts;
        ++attempts;
        manual_clock->advance(de->retry_queue().delay() + 1);
    }
    remote().clear_faults();
    EXPECT_EQ(attempts, 3);
    ASSERT_EQ(upload_failures(), 1);
    const QStringList failed = *emitted.find("directEditError:DIRECT_EDIT_UPLOAD_FAILED");
    // The address is the folder's, fully percent-encoded, while the visible text is the file's
    // name with its special characters written as entities. Left as they are, the brackets in the
    // name would be read as markup.
    EXPECT_EQ(failed.value(1),
        "<a href=\"" + QUrl::fromLocalFile(folder_of(uid)).toString(QUrl::FullyEncoded)
            + "\">a &lt;b&gt;&amp;.txt</a>");
    // Takes the text between the first pair of quotes, which is the address, and leaves the
    // visible name out, where a blank is in order.
    EXPECT_FALSE(failed.value(1).section('"', 1, 1).contains(' ')) << "a percent-encoded address";
    EXPECT_EQ(de->retry_queue().size(), 0);

    // Too large: told once, not tried again.
    save("v4");
    remote().add_fault({ "Blob.AttachOnDocument", 413, -1 });
    ASSERT_TRUE(wait_until([&] {
        pass();
        return upload_failures() == 2;
    }));
    remote().clear_faults();
    manual_clock->advance(de->retry_queue().delay() + 1);
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(pass());
    // One failure from "v3" and one from "v4". The advance past the delay and the four passes give
    // a wrongly queued retry the time to run and raise the number.
    EXPECT_EQ(upload_failures(), 2);
    EXPECT_EQ(remote().content_of(uid), "v2");
}

TEST_F(DirectEditWorkerTest, LocksFollowTheApplicationAndTheMarkFollowsTheLock)
{
    const QString uid = put("report.docx", "v1");
    open(uid);
    const QString folder = folder_of(uid);
    const QString copy = QDir(folder).filePath("report.docx");
    ASSERT_TRUE(wait_until([&] { return saves(ref_of(uid, "report.docx")) >= 1; }));
    const auto locks = [&] { return requests("Document.Lock").size(); };
    // The lock requests made up to here, by the opening. Later checks count from this number, so
    // they tell whether an item reached the server or was settled locally.
    const size_t opening_locks = locks();

    // The opening took the lock: the first lock item sends nothing.
    de->autolock_lock(copy);
    ASSERT_TRUE(wait_until([&] { return attribute(folder, "qmdirecteditlock") == "1"; }));
    EXPECT_EQ(locks(), opening_locks);

    de->autolock_unlock(copy);
    ASSERT_TRUE(wait_until([&] { return emitted.find("documentUnlocked").has_value(); }));
    EXPECT_EQ(attribute(folder, "qmdirecteditlock"), "");
    EXPECT_EQ(lock_owner(uid), "");

    // The lock was given back in between, so this item has to ask the server again: exactly one
    // request more than the opening made.
    de->autolock_lock(copy);
    ASSERT_TRUE(wait_until([&] { return attribute(folder, "qmdirecteditlock") == "1"; }));
    EXPECT_EQ(locks(), opening_locks + 1);
    EXPECT_EQ(lock_owner(uid), USER);

    // Office lock files: their creation schedules the copy, their deletion clears the mark.
    for (const QString& name : { QStringLiteral("~$report.docx"), QStringLiteral(".~lock.report.docx#") }) {
        const QString lock_file = QDir(folder).filePath(name);
        write_file(lock_file, "lock");
        ASSERT_TRUE(QFile::remove(lock_file));
        // Waits for the mark to go. It was "1" before the lock file appeared, so an empty mark can
        // come from the deletion alone.
        ASSERT_TRUE(wait_until([&] { return attribute(folder, "qmdirecteditlock").isEmpty(); }))
            << name.toStdString();
        // Set again by hand so that the second kind of lock file starts from a set mark too; with
        // the mark already cleared its check would pass without anything being handled.
        LocalClientMixin::set_path_remote_id(folder, QStringLiteral("1"), QStringLiteral("qmdirecteditlock"));
    }

    // Another user holds the lock: told, and no mark says otherwise.
    de->autolock_unlock(copy);
    ASSERT_TRUE(wait_until([&] { return lock_owner(uid).isEmpty(); }));
    remote().lock(uid, "alice");
    de->autolock_lock(copy);
    ASSERT_TRUE(wait_until([&] { return emitted.find("directEditLockError").has_value(); }));
    EXPECT_EQ(*emitted.find("directEditLockError"),
        QStringList({ "directEditLockError", "lock", "report.docx", uid }));
    EXPECT_EQ(attribute(folder, "qmdirecteditlock"), "");

    // A gateway outage: set aside and sent at a later pass.
    remote().unlock(uid);
    // A single 503 answer. The owner is checked on the server, so the wait below ends only when
    // the lock item has been sent again and accepted.
    remote().add_fault({ "Document.Lock", 503, 1 });
    de->autolock_lock(copy);
    ASSERT_TRUE(wait_until([&] { return lock_owner(uid) == USER; }));
    // The mark follows the server's answer, which can come just after the lock.
    EXPECT_TRUE(wait_until([&] { return attribute(folder, "qmdirecteditlock") == "1"; }));

    // An orphan of an earlier run: unlocked, and its row forgotten.
    f->manager().dao().lock_path(copy, 42, uid);
    // The second path lies outside the edit folder and belongs to no document. It is handed over
    // together with the real orphan to see that it does not keep that one from being unlocked.
    de->autolock_orphans({ copy, "/elsewhere/file.txt" });
    ASSERT_TRUE(wait_until([&] { return f->manager().dao().get_locked_paths().isEmpty(); }));
    EXPECT_EQ(lock_owner(uid), "");
}

// The road of a save the server refused: given up, then, the fault gone,
// the same link opened again. The copy and its edits stay, go up, and the
// lock that opening took goes with the copy to the auto-locker, which lets
// it go at its pass since nothing holds the copy open; until then an
// AutoLock row keeps it for the next start, should this run stop first.
TEST_F(DirectEditWorkerTest, ReopeningACopyWithUnsentEditsLeavesNoLockBehind)
{
    // A clock for the auto-locker alone; the Direct Edit worker runs on real time here, so its
    // uploads are awaited with wait_until(). Being local, this clock must be left before the
    // test's end: it is set free running and the locker is stopped in the last lines.
    ManualClock locker_clock;
    ProcessAutoLockerWorker& locker = f->manager().autolock_service();
    locker.set_clock(locker_clock);
    start();
    locker.start();
    ASSERT_TRUE(locker_clock.wait_for_sleepers());
    // Moves the locker's clock on by 35 s in steps of one, waiting at each step for the locker to
    // have slept through it. One big jump would let it wake once where it would have run several
    // times.
    const auto past_next_pass = [&] {
        for (int i = 0; i < 35; ++i)
            if (!locker_clock.advance_and_wait(1.0))
                return false;
        return true;
    };
    const auto rows = [&] { return f->manager().dao().get_locked_paths(); };

    const QString uid = put("report.txt", "v1");
    const QString copy = QDir(folder_of(uid)).filePath("report.txt");
    const QString ref = ref_of(uid, "report.txt");
    open(uid);
    ASSERT_TRUE(wait_until([&] { return saves(ref) >= 1 && de->queued_uploads().isEmpty(); }));
    ASSERT_EQ(lock_owner(uid), USER);

    // A 413 answer is given up at the first attempt, which brings the copy to the state of unsent
    // edits without waiting for retries.
    remote().add_fault({ "Blob.AttachOnDocument", 413, -1 });
    write_file(copy, "my edits");
    ASSERT_TRUE(wait_until(
        [&] { return emitted.find("directEditError:DIRECT_EDIT_UPLOAD_FAILED").has_value(); }));
    ASSERT_TRUE(past_next_pass());
    ASSERT_TRUE(wait_until([&] { return lock_owner(uid).isEmpty() && rows().isEmpty(); }))
        << lock_owner(uid).toStdString();

    remote().clear_faults();
    open(uid);
    EXPECT_EQ(read_file(copy), "my edits");
    EXPECT_EQ(lock_owner(uid), USER);
    ASSERT_TRUE(wait_until([&] { return remote().content_of(uid) == "my edits"; }));
    // The row is there while the lock is held, under the canonical path, which can differ from the
    // one the test built. It is read before the locker's next pass, since that pass removes it.
    EXPECT_EQ(rows(), QStringList { locker.canonical(copy) });
    ASSERT_TRUE(past_next_pass());
    EXPECT_TRUE(wait_until([&] { return lock_owner(uid).isEmpty(); }))
        << "left locked by " << lock_owner(uid).toStdString();
    EXPECT_TRUE(wait_until([&] { return rows().isEmpty(); }));
    EXPECT_EQ(remote().content_of(uid), "my edits");
    locker_clock.set_free_running(true);
    locker.stop();
}

TEST_F(DirectEditWorkerTest, WithoutAutoLockALockItemLeavesNoMark)
{
    const QString uid = put("report.docx", "v1");
    f->manager().set_direct_edit_auto_lock(false);
    open(uid);
    const QString copy = QDir(folder_of(uid)).filePath("report.docx");
    de->autolock_lock(copy);
    de->autolock_unlock(copy);
    // The unlock was queued after the lock, so its notice tells that both items have been handled.
    // Only then does it mean something that the mark is empty and no lock request was sent.
    ASSERT_TRUE(wait_until([&] { return emitted.find("documentUnlocked").has_value(); }));
    EXPECT_EQ(attribute(folder_of(uid), "qmdirecteditlock"), "");
    EXPECT_TRUE(requests("Document.Lock").empty());
}


// Fills the edit folder as earlier runs could have left it, then starts the worker and sees which
// folders survive. A folder may go when its copy equals the recorded digest and nothing else is in
// it; a changed copy, an extra file or an auto-lock row keeps it.
TEST_F(DirectEditWorkerTest, TheStartUpCleanUpKeepsWhatHoldsUnsentEdits)
{
    const QString edit = de->folder();
    QDir().mkpath(edit);
    // The one document of the table that exists on the server; the other uids are random. Its
    // changed copy can therefore be uploaded, which the last part of the test waits for.
    const QString served = put("served.txt", "x");
    const struct
    {
        const char* name;
        QString uid;
        QString file; // the copy, "" for none
        QByteArray content; // recorded digest: md5("x")
        QString server;
        QStringList extra; // more files in the folder
        bool autolocked;
        bool kept;
    } cases[] = {
        { "empty", QUuid::createUuid().toString(QUuid::WithoutBraces), "", "", "", {}, false, false },
        { "equal copy", QUuid::createUuid().toString(QUuid::WithoutBraces), "a.txt", "x",
            remote().url(), {}, false, false },
        { "changed copy", served, "served.txt", "changed", remote().url(), {}, false, true },
        { "with a backup", QUuid::createUuid().toString(QUuid::WithoutBraces), "a.txt", "x",
            remote().url(), { "a.txt.bak" }, false, true },
        { "unbound, changed", QUuid::createUuid().toString(QUuid::WithoutBraces), "a.txt", "y",
            "http://elsewhere.invalid/", {}, false, true },
        { "ignored name, changed", QUuid::createUuid().toString(QUuid::WithoutBraces), ".x.tmp",
            "y", "http://elsewhere.invalid/", {}, false, true },
        { "unbound, equal", QUuid::createUuid().toString(QUuid::WithoutBraces), "a.txt", "x",
            "http://elsewhere.invalid/", {}, false, false },
        { "auto-locked", QUuid::createUuid().toString(QUuid::WithoutBraces), "a.txt", "x",
            remote().url(), {}, true, true },
    };
    // The "empty" case gets a bare folder without file or attributes. In the others the recorded
    // digest is that of "x", whatever the file holds, so a content of "changed" or "y" counts as
    // an edit and "x" does not.
    for (const auto& c : cases) {
        const QString folder = QDir(edit).filePath(c.uid + "_file:content");
        ASSERT_TRUE(QDir().mkpath(folder)) << c.name;
        if (c.file.isEmpty())
            continue;
        write_file(QDir(folder).filePath(c.file), c.content);
        for (const QString& extra : c.extra)
            write_file(QDir(folder).filePath(extra), "old");
        const auto set = [&](const QString& key, const QString& value) {
            LocalClientMixin::set_path_remote_id(folder, value, key);
        };
        set("qferrow", c.uid);
        set("qmdirectedit", c.server);
        set("qmdirectedituser", USER);
        set("qmdirecteditxpath", "file:content");
        set("qmdirecteditdigest", md5("x"));
        set("qmdirecteditdigestalgorithm", "md5");
        set("qmdirecteditname", c.file);
        if (c.autolocked)
            f->manager().dao().lock_path(QDir(folder).filePath(c.file), 7, c.uid);
    }
    // Neither a document's folder nor a download folder; a download folder with a leftover.
    const QString stray = QDir(edit).filePath("not-a-document");
    QDir().mkpath(stray);
    // A download folder with a partial file in it, left by a transfer that broke off. The clean-up
    // has to leave it and its content alone, like the stray folder.
    const QString leftover = QDir(edit).filePath(served + ".dl");
    QDir().mkpath(leftover);
    write_file(QDir(leftover).filePath("served.txt"), "partial");

    start();
    // The metric is used as the sign that the start-up is over. Looking at the folders earlier
    // could find some that were still to be removed.
    ASSERT_TRUE(wait_until([&] { return de->get_metrics().contains("fs_events"); }));
    for (const auto& c : cases) {
        const QString folder = QDir(edit).filePath(c.uid + "_file:content");
        EXPECT_EQ(QFileInfo::exists(folder), c.kept) << c.name;
        if (c.kept && !c.file.isEmpty()) {
            EXPECT_EQ(read_file(QDir(folder).filePath(c.file)), c.content) << c.name;
        }
    }
    EXPECT_TRUE(QFileInfo(stray).isDir());
    EXPECT_EQ(read_file(QDir(leftover).filePath("served.txt")), "partial");
    // The changed copy of a usable account goes to the server; the others only to the log.
    ASSERT_TRUE(wait_until([&] { return remote().content_of(served) == "changed"; }));
    // Two kept folders name a server without an account. Nobody asked to open them, so no error
    // may be shown to the user for them.
    EXPECT_FALSE(emitted.names().contains("directEditError:DIRECT_EDIT_CANT_FIND_ENGINE"));
}

TEST_F(DirectEditWorkerTest, AnUploadRefusedByTheServerIsReportedAsForbidden)
{
    const QString uid = put("report.txt", "v1");
    open(uid);
    const QString ref = ref_of(uid, "report.txt");
    ASSERT_TRUE(wait_until([&] { return saves(ref) >= 1 && de->queued_uploads().isEmpty(); }));
    // The right to write is taken away on the workspace after the opening, so the opening succeeds
    // and the upload is the first step to be refused.
    remote().set_permission(WS, USER, "Read");
    write_file(QDir(folder_of(uid)).filePath("report.txt"), "v2");
    ASSERT_TRUE(wait_until([&] { return emitted.find("directEditForbidden").has_value(); }));
    // Here the document is named by the copy's path relative to the edit folder. The user's text
    // stays in the copy while the server keeps "v1".
    EXPECT_EQ(*emitted.find("directEditForbidden"),
        QStringList({ "directEditForbidden", ref, "127.0.0.1", USER }));
    EXPECT_EQ(remote().content_of(uid), "v1");
}

} // namespace
} // namespace qferrow
