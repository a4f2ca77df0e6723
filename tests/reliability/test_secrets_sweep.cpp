// The secrets sweep: a whole run of the desktop application in a temporary
// home against the fake server (a password binding, a browser login, an
// OAuth2 login whose access tokens expire and are refreshed, a Direct Edit
// opened by its URL, saved, locked and unlocked, an account unbound, a
// support report and a crash report), then every byte the run left behind is
// searched for every password, token, OAuth2 code and verifier it handled,
// in the clear and in their usual encodings: each file of the home (the
// SQLite databases with their journals and free pages, the logs, the
// configuration, the crash marker, temporary files), each member of the
// support report and of any archive, and the in-memory log. The files of the
// home folder are also checked to be the user's only.
#include <cstdio>
#include <functional>
#include <map>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <gmock/gmock.h>

#include "gui/gui_fixture.h"
#include "qferrow/client/remote_client.h"
#include "qferrow/direct_edit.h"
#include "qferrow/engine/engine.h"
#include "qferrow/fatal_error.h"
#include "qferrow/gui/api.h"
#include "qferrow/logging_config.h"
#include "qferrow/manager.h"
#include "qferrow/options.h"
#include "qferrow/path_utils.h"
#include "qferrow/report.h"
#include "quarmo/client.h"
#include "quarmo/http.h"
#include "support/desktop_session.h"
#include "support/unprivileged.h"

using namespace qferrow;
using namespace qferrow::testing;

namespace {

constexpr char WS[] = "/default-domain/workspaces/ws";

// Long and random, so that a substring search finds only the secret itself;
// with characters that URL and form encodings change.
QString random_secret(const char* prefix)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QString out = QString::fromLatin1(prefix);
    for (int i = 0; i < 40; ++i) {
        out += QLatin1Char(alphabet[QRandomGenerator::global()->bounded(62)]);
        if (i == 20)
            out += QStringLiteral("&+/=");
    }
    return out;
}


// The user logs in on a page of the server (Basic credentials, as the login
// form would send them).
quarmo::Response visit(const QString& page, const QString& user, const QString& password)
{
    quarmo::HttpRequest request;
    request.url = page;
    request.headers.set(QStringLiteral("Authorization"),
        QStringLiteral("Basic ")
            + QString::fromLatin1((user + ':' + password).toUtf8().toBase64()));
    return quarmo::perform(request);
}

// ----------------------------------------------------------------- the secrets

// Each secret with the forms it may take in a file: as it is, URL-encoded,
// in hexadecimal, and in base64 (plain and URL-safe) at each of the three
// alignments it can have inside a longer encoded text.
class Secrets
{
public:
    void add(const QString& name, const QString& value)
    {
        const QByteArray bytes = value.toUtf8();
        if (bytes.size() < 12 || m_values.count(bytes))
            return; // too short to be searched exactly, or known
        m_values.insert(bytes);
        const QString label = name + QStringLiteral(" ") + value.left(8) + QStringLiteral("…");
        m_forms.push_back({ label, bytes });
        m_forms.push_back(
            { label + QStringLiteral(" (URL-encoded)"), QUrl::toPercentEncoding(value) });
        // A mask that stops at a separator would leave the rest in view.
        for (const QString& fragment :
            value.split(QRegularExpression(QStringLiteral("[^A-Za-z0-9]")))) {
            if (fragment.size() >= 16 && fragment.size() < value.size())
                m_forms.push_back({ label + QStringLiteral(" (in part)"), fragment.toUtf8() });
        }
        m_forms.push_back({ label + QStringLiteral(" (hex)"), bytes.toHex() });
        m_forms.push_back({ label + QStringLiteral(" (HEX)"), bytes.toHex().toUpper() });
        for (const auto option : { QByteArray::Base64Encoding, QByteArray::Base64UrlEncoding }) {
            for (int shift = 0; shift < 3; ++shift) {
                // The first and last groups also hold the neighbouring bytes.
                QByteArray encoded = (QByteArray(shift, '\0') + bytes).toBase64(option);
                encoded = encoded.mid(shift ? 4 : 0);
                encoded.chop(4);
                m_forms.push_back({ label + QStringLiteral(" (base64)"), encoded });
            }
        }
    }
    int size() const { return static_cast<int>(m_values.size()); }

    // "where: which secret" for each form found in `bytes`.
    QStringList find(const QString& where, const QByteArray& bytes) const
    {
        QStringList found;
        for (const auto& [label, form] : m_forms) {
            if (!form.isEmpty() && bytes.contains(form))
                found << where + QStringLiteral(": ") + label;
        }
        return found;
    }

private:
    std::set<QByteArray> m_values;
    std::vector<std::pair<QString, QByteArray>> m_forms;
};

// Every credential that went over the wire, as the fake server saw it.
void add_wire_secrets(Secrets& secrets, const qmfake::FakeServer& server)
{
    for (const qmfake::LoggedRequest& request : server.requests()) {
        const QString authorization = request.header(QStringLiteral("Authorization"));
        if (authorization.startsWith(QLatin1String("Basic "))) {
            const QString pair
                = QString::fromUtf8(QByteArray::fromBase64(authorization.mid(6).toLatin1()));
            secrets.add(QStringLiteral("password"), pair.section(QLatin1Char(':'), 1));
        } else if (authorization.startsWith(QLatin1String("Bearer "))) {
            secrets.add(QStringLiteral("access token"), authorization.mid(7));
        }
        secrets.add(QStringLiteral("device token"),
            request.header(QStringLiteral("X-Authentication-Token")));
        if (request.path.endsWith(QLatin1String("oauth2/token"))) {
            QString body = QString::fromUtf8(request.body);
            body.replace(QLatin1Char('+'), QLatin1String("%20"));
            const QUrlQuery form(body);
            for (const char* key : { "code", "code_verifier", "refresh_token" })
                secrets.add(QString::fromLatin1(key),
                    form.queryItemValue(QString::fromLatin1(key), QUrl::FullyDecoded));
        }
    }
}

void add_token_secrets(Secrets& secrets, const Engine& engine)
{
    if (!engine.token())
        return;
    if (const auto* text = std::get_if<QString>(&*engine.token()))
        secrets.add(QStringLiteral("device token"), *text);
    if (const auto* map = std::get_if<QVariantMap>(&*engine.token())) {
        for (const char* key : { "access_token", "refresh_token" })
            secrets.add(QString::fromLatin1(key), map->value(QString::fromLatin1(key)).toString());
    }
}

// ----------------------------------------------------------------- the sweep

QByteArray read_all(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray run_tool(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(60000))
        return {};
    return process.readAllStandardOutput();
}

QStringList sweep_bytes(const Secrets& secrets, const QString& where, const QByteArray& bytes);

// Each member of a ZIP archive, unpacked (archives inside archives too).
QStringList sweep_archive(const Secrets& secrets, const QString& where, const QString& path)
{
    QStringList found;
    const QStringList members
        = QString::fromUtf8(run_tool(QStringLiteral("unzip"), { QStringLiteral("-Z1"), path }))
              .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (members.isEmpty())
        found << where + QStringLiteral(": an archive without members, or not one");
    for (const QString& member : members) {
        const QByteArray bytes
            = run_tool(QStringLiteral("unzip"), { QStringLiteral("-p"), path, member });
        found << sweep_bytes(secrets, where + QStringLiteral("!") + member, bytes);
    }
    return found;
}

QStringList sweep_bytes(const Secrets& secrets, const QString& where, const QByteArray& bytes)
{
    QStringList found = secrets.find(where, bytes);
    if (bytes.startsWith("PK\x03\x04")) {
        QTemporaryDir scratch;
        const QString copy = QDir(scratch.path()).filePath(QStringLiteral("inner.zip"));
        QFile out(copy);
        if (out.open(QIODevice::WriteOnly) && out.write(bytes) == bytes.size()) {
            out.close();
            found << sweep_archive(secrets, where, copy);
        }
    }
    return found;
}

// Every file below `root` (hidden ones too, links not followed).
QStringList files_below(const QString& root)
{
    QStringList out;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
        QDirIterator::Subdirectories);
    while (it.hasNext())
        out << it.next();
    return out;
}

QStringList sweep_folder(const Secrets& secrets, const QString& root)
{
    QStringList found;
    for (const QString& path : files_below(root))
        found << sweep_bytes(secrets, QDir(root).relativeFilePath(path), read_all(path));
    return found;
}

// Folders 0700, files 0600: "path: mode" for each other one. The staging of
// downloads and the Direct Edit copies are the user's documents, which take
// the user's umask (the home folder keeps others out of them).
QStringList wrong_modes(const QString& root)
{
    QStringList wrong;
    const QStringList documents { QDir(root).filePath(QStringLiteral(".tmp")),
        QDir(root).filePath(QStringLiteral("edit")) };
    const auto check = [&](const QString& path) {
        for (const QString& folder : documents) {
            if (path == folder || path.startsWith(folder + QLatin1Char('/')))
                return;
        }
        struct stat st;
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
            return; // gone since it was listed
        const mode_t mode = st.st_mode & 07777;
        const mode_t expected = S_ISDIR(st.st_mode) ? 0700 : 0600;
        if (!S_ISLNK(st.st_mode) && mode != expected)
            wrong << QStringLiteral("%1: %2").arg(path, QString::number(mode, 8));
    };
    check(root);
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
        QDirIterator::Subdirectories);
    while (it.hasNext())
        check(it.next());
    return wrong;
}

// A file for the console output; the outputs go back to standard error
// before it closes, as the rest of the run still logs.
class ConsoleCapture
{
public:
    ConsoleCapture()
        : m_file(std::tmpfile())
    { }
    ~ConsoleCapture()
    {
        ConfigureOptions plain;
        plain.console_level = QStringLiteral("ERROR");
        plain.force_configure = true;
        configure(plain);
        if (m_file)
            std::fclose(m_file);
    }
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;
    std::FILE* get() const { return m_file; }

private:
    std::FILE* m_file;
};

} // namespace

TEST(SecretsSweep, AFullRunLeavesNoSecretInTheHomeTheReportOrTheLogs)
{
    const QString admin_password = random_secret("admin-pw-");
    const QString browser_password = random_secret("browser-pw-");
    const QString oauth_password = random_secret("oauth-pw-");
    qmfake::Options server_options;
    server_options.users = { { "Administrator", admin_password }, { "browser", browser_password },
        { "oauth", oauth_password } };
    // Short-lived access tokens: the run refreshes them.
    server_options.oauth2_token_lifetime_s = 3;
    // Uploads go to S3 with credentials of their own.
    server_options.s3 = true;

    DesktopOpener opener;
    ScopedEnv trace("LOG_EVERYTHING", "1"); // the HTTP wire trace is logged too
    Desktop d(false, server_options);
    qmfake::FakeServer& fake = d.fixture().remote_server();
    const QString root = d.fixture().home().path();
    // A home as most systems make them: others may look in, not below the data folder.
    QFile::setPermissions(root,
        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup
            | QFile::ReadOther | QFile::ExeOther);
    const QString home = d.manager().home();
    ConfigureOptions logging;
    logging.log_filename = QDir(home).filePath(QStringLiteral("logs/qmferrow.log"));
    logging.file_level = QStringLiteral("DEBUG");
    // The console output, every line of it, is swept too.
    ConsoleCapture console;
    ASSERT_TRUE(console.get());
    logging.console_level = QStringLiteral("DEBUG");
    logging.console_stream = console.get();
    logging.force_configure = true;
    make_owner_only_folder(QDir(home).filePath(QStringLiteral("logs"))); // as the start does
    configure(logging);

    Application& app = d.start();
    options().set(QStringLiteral("is_frozen"), true, Setter::Manual);
    options().set(QStringLiteral("feature_s3"), true, Setter::Manual);
    const QString url = fake.url();
    const auto engine_of = [&](const QString& user) -> Engine* {
        for (const auto& engine : d.manager().engine_list()) {
            if (engine->remote_user() == user)
                return &*engine;
        }
        return nullptr;
    };

    // 1. A password binding from the Accounts section.
    app.api().bind_server(d.fixture().home().file(QStringLiteral("Admin")), url,
        QStringLiteral("Administrator"), admin_password);
    ASSERT_TRUE(wait_until([&] { return engine_of(QStringLiteral("Administrator")); }));
    Engine& admin = *engine_of(QStringLiteral("Administrator"));

    // 2. The browser login: the page hands the token back through a link.
    app.api().web_authentication(url, d.fixture().home().file(QStringLiteral("Browser")), true);
    const QString login_page = opener.wait_opened(1);
    ASSERT_TRUE(login_page.startsWith(url + QStringLiteral("ferrow_browser_login.jsp?")))
        << login_page.toStdString();
    const QRegularExpressionMatch href
        = QRegularExpression(QStringLiteral("href=\"(qmferrow://token/[^\"]+)\""))
              .match(visit(login_page, QStringLiteral("browser"), browser_password).text());
    ASSERT_TRUE(href.hasMatch());
    const QString token_link
        = href.captured(1).replace(QStringLiteral("&amp;"), QStringLiteral("&"));
    EXPECT_TRUE(app.handle_qmferrow_url(token_link));
    ASSERT_TRUE(wait_until([&] { return engine_of(QStringLiteral("browser")); }));

    // 3. OAuth2: the authorisation page sends the browser back with a code.
    app.api().web_authentication(url, d.fixture().home().file(QStringLiteral("OAuth")), false);
    const QString authorize_page = opener.wait_opened(2);
    const QString authorize_link = visit(authorize_page, QStringLiteral("oauth"), oauth_password)
                                       .headers()
                                       .value(QStringLiteral("Location"));
    ASSERT_TRUE(authorize_link.startsWith(QStringLiteral("qmferrow://authorize")))
        << authorize_link.toStdString();
    EXPECT_TRUE(app.handle_qmferrow_url(authorize_link));
    ASSERT_TRUE(wait_until([&] { return engine_of(QStringLiteral("oauth")); }));
    Engine& oauth = *engine_of(QStringLiteral("oauth"));
    Secrets secrets;
    add_token_secrets(secrets, oauth); // before the refresh replaces them
    QThread::sleep(4);
    EXPECT_NO_THROW(oauth.remote()->client().request("GET", QStringLiteral("api/v1/path/")));
    add_token_secrets(secrets, oauth);

    // 4. Direct Edit through its URL: opened, saved, locked and unlocked.
    fake.create_folder(WS);
    const QString uid = fake.create_file(QString::fromLatin1(WS) + "/report.txt", "v1\n");
    DirectEdit& de = d.manager().direct_edit();
    if (!de.is_started())
        de.start();
    QString server_part = url;
    server_part.remove(QRegularExpression(QStringLiteral("^https?://")));
    server_part.chop(1);
    EXPECT_TRUE(app.handle_qmferrow_url(
        QStringLiteral("qmferrow://edit/http/%1/user/Administrator/repo/default/qmdocid/%2"
                       "/filename/report.txt/downloadUrl/files/default/%2/file:content/report.txt")
            .arg(server_part, uid)));
    const QString copy = opener.wait_opened(3);
    ASSERT_TRUE(copy.endsWith(QStringLiteral("/report.txt"))) << copy.toStdString();
    {
        QFile saved(copy);
        ASSERT_TRUE(saved.open(QIODevice::WriteOnly | QIODevice::Truncate));
        saved.write("v2, saved by the editor\n");
    }
    EXPECT_TRUE(
        wait_until([&] { return fake.content_of(uid) == "v2, saved by the editor\n"; }, 60000));
    de.autolock_lock(copy);
    EXPECT_TRUE(
        wait_until([&] { return fake.lock_owner_of(uid) == QLatin1String("Administrator"); }));
    de.autolock_unlock(copy);
    EXPECT_TRUE(wait_until([&] { return fake.lock_owner_of(uid).isEmpty(); }));

    // 5. An account unbound: its secrets are deleted, not merely forgotten.
    Engine& browser = *engine_of(QStringLiteral("browser"));
    add_token_secrets(secrets, browser);
    add_token_secrets(secrets, admin);
    app.api().unbind_server(browser.uid(), false);
    ASSERT_TRUE(wait_until([&] { return !engine_of(QStringLiteral("browser")); }));

    // 6. A support report, and a crash report of an error the server caused,
    // from a process whose command line held a token link.
    Report report(d.manager());
    report.generate();
    fake.add_fault({ QStringLiteral("api/v1/path"), 500, 1 });
    try {
        admin.remote()->client().request("GET", QStringLiteral("api/v1/path/"));
        ADD_FAILURE() << "the fault did not reach the client";
    } catch (const std::exception& error) {
        show_critical_error(error,
            { QStringLiteral("qferrow"), token_link, QStringLiteral("--password"),
                admin_password });
    }
    ASSERT_TRUE(QFileInfo::exists(QDir(home).filePath(QStringLiteral("crash.state"))));

    // Every secret of the run: the passwords given, and what went over the wire.
    for (const QString& password : { admin_password, browser_password, oauth_password })
        secrets.add(QStringLiteral("password"), password);
    secrets.add(QStringLiteral("device token"), token_link.section(QLatin1Char('/'), 3, 3));
    secrets.add(QStringLiteral("code"),
        QUrlQuery(QUrl(authorize_link).query()).queryItemValue(QStringLiteral("code")));
    add_wire_secrets(secrets, fake);
    const QJsonArray s3 = fake.s3_credentials();
    EXPECT_FALSE(s3.isEmpty()) << "the save did not go through S3";
    for (const QJsonValue& credentials : s3) {
        for (const char* key : { "awsSecretAccessKey", "awsSessionToken" })
            secrets.add(QString::fromLatin1(key),
                credentials.toObject().value(QString::fromLatin1(key)).toString());
    }
    EXPECT_GE(secrets.size(), 8) << "some login went by without its secrets";

    const auto sweep_all = [&](const char* moment) {
        SCOPED_TRACE(moment);
        EXPECT_THAT(sweep_folder(secrets, root), ::testing::IsEmpty());
        EXPECT_THAT(sweep_archive(secrets, QStringLiteral("report"), report.get_path()),
            ::testing::IsEmpty());
        QByteArray memory;
        for (const QByteArray& line : export_logs(100000))
            memory += line + '\n';
        EXPECT_THAT(secrets.find(QStringLiteral("in-memory log"), memory), ::testing::IsEmpty());
        std::fflush(console.get());
        QFile printed;
        ASSERT_TRUE(printed.open(::fileno(console.get()), QIODevice::ReadOnly));
        printed.seek(0);
        const QByteArray lines = printed.readAll();
        EXPECT_GT(lines.count('\n'), 100) << "the console output is not there";
        EXPECT_THAT(secrets.find(QStringLiteral("console"), lines), ::testing::IsEmpty());
        EXPECT_THAT(wrong_modes(home), ::testing::IsEmpty());
    };
    sweep_all("while running");

    // Nobody else can read a file of the data folder.
    const QStringList files = files_below(home);
    EXPECT_EQ(run_unprivileged([&] {
        std::string readable;
        for (const QString& path : files) {
            const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
            if (fd >= 0) {
                readable += path.toStdString() + "\n";
                ::close(fd);
            }
        }
        return readable;
    }),
        "");

    // The stop backs the databases up and closes them.
    d.stop_application();
    d.manager().stop();
    sweep_all("after the stop");
    options().set(QStringLiteral("feature_s3"), false, Setter::Manual);
    options().set(QStringLiteral("is_frozen"), false, Setter::Manual);
}

// The sweep itself: each form of a secret is found in a file, and inside an
// archive within an archive; a masked text gives nothing.
TEST(SecretsSweep, EachFormOfASecretIsFound)
{
    const QString secret = random_secret("planted-");
    const QByteArray raw = secret.toUtf8();
    Secrets secrets;
    secrets.add(QStringLiteral("password"), secret);
    const struct
    {
        const char* name;
        QByteArray content;
        bool found;
    } cases[] = {
        { "clear", "x=" + raw + ";", true },
        { "url", "?p=" + QUrl::toPercentEncoding(secret) + "&q", true },
        { "hex", "<" + raw.toHex() + ">", true },
        { "base64-1", ("a" + raw + "b").toBase64(), true },
        { "base64-2", ("ab" + raw + "cd").toBase64(), true },
        { "base64url-3", ("abc" + raw).toBase64(QByteArray::Base64UrlEncoding), true },
        // What a mask that stops at the "&" leaves.
        { "tail", "password=*********" + raw.mid(raw.indexOf('=') + 1), true },
        { "masked", "password=*********&next=1", false },
    };
    TempHome tree;
    for (const auto& c : cases)
        tree.write(QString::fromLatin1(c.name), c.content);
    const QStringList found = sweep_folder(secrets, tree.path());
    for (const auto& c : cases) {
        const bool hit = std::any_of(found.begin(), found.end(), [&](const QString& line) {
            return line.startsWith(QString::fromLatin1(c.name) + QLatin1Char(':'));
        });
        EXPECT_EQ(hit, c.found) << c.name << "\n" << found.join('\n').toStdString();
    }

    const auto zip = [&](const QString& archive, const QString& member) {
        QProcess process;
        process.start(QStringLiteral("zip"), { QStringLiteral("-qj"), archive, member });
        return process.waitForFinished(30000) && process.exitCode() == 0;
    };
    ASSERT_TRUE(zip(tree.file(QStringLiteral("inner.zip")), tree.file(QStringLiteral("clear"))));
    ASSERT_TRUE(
        zip(tree.file(QStringLiteral("outer.zip")), tree.file(QStringLiteral("inner.zip"))));
    const QStringList inner
        = sweep_archive(secrets, QStringLiteral("outer"), tree.file(QStringLiteral("outer.zip")));
    EXPECT_FALSE(
        inner.filter(QRegularExpression(QStringLiteral("^outer!inner.zip!clear: "))).isEmpty())
        << inner.join('\n').toStdString();
}
