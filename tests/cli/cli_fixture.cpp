/*
 * Gives each test its own folder tree and runs the built program in it as a child process,
 * collecting exit code, output and log. The run helpers all go through start_program(), which
 * takes the environment, working folder and user as they are at that moment; finish() then waits
 * and turns the process into a CliRun. Settings therefore have to be made before a start. The HTTP
 * helpers and FakeServerProcess supply the other side: a server child process whose address is
 * read from its output, and blocking requests to it.
 */
#include "cli_fixture.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QThread>

#include "support/unprivileged.h"

namespace qferrow::testing {

CliFixture::CliFixture()
{
    QDir().mkpath(work());
    const QString runtime = m_home.file(QStringLiteral("run"));
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // The hand-over socket lies in the runtime folder, for the listeners of
    // this process as for the program.
    m_saved_runtime = qgetenv("XDG_RUNTIME_DIR");
    // This changes the test process itself, not just its children, so the destructor puts the
    // saved value back for the next test.
    qputenv("XDG_RUNTIME_DIR", runtime.toUtf8());
}

CliFixture::~CliFixture()
{
    qputenv("XDG_RUNTIME_DIR", m_saved_runtime);
}

QString CliFixture::app_home() const
{
    return m_home.file(QStringLiteral(".quarmo-ferrow"));
}

QString CliFixture::work() const
{
    return m_home.file(QStringLiteral("work"));
}

QProcessEnvironment CliFixture::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home());
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_home.file(QStringLiteral("run")));
    env.insert(QStringLiteral("SKIP_SENTRY"), QStringLiteral("1"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.remove(QStringLiteral("LOG_EVERYTHING"));
    // Applied last, so a test's own settings win over the defaults above: a name set to no value,
    // such as SKIP_SENTRY, is removed again.
    for (const auto& [name, value] : m_environment) {
        if (value)
            env.insert(name, *value);
        else
            env.remove(name);
    }
    return env;
}

void CliFixture::set_environment(const QString& name, const std::optional<QString>& value)
{
    m_environment[name] = value;
}

std::unique_ptr<QProcess> CliFixture::start(
    const QStringList& arguments, const QByteArray& input) const
{
    return start_program(QStringLiteral(QFERROW_BIN), arguments, input);
}

std::unique_ptr<QProcess> CliFixture::start_program(
    const QString& program, const QStringList& arguments, const QByteArray& input) const
{
    std::unique_ptr<QProcess> process;
    if (m_user)
        process = std::make_unique<ProcessAs>(*m_user);
    else
        process = std::make_unique<QProcess>();
    process->setProcessEnvironment(environment());
    process->setWorkingDirectory(work());
    process->start(program, arguments);
    process->waitForStarted();
    // As from a script: what is to be read, then the end of the input.
    if (!input.isEmpty())
        process->write(input);
    // The channel closes once the pending input is written. Without this, a program that reads its
    // input to the end would wait forever.
    process->closeWriteChannel();
    return process;
}

QString CliFixture::write_seed(const QByteArray& json) const
{
    const QString seed = QDir(home()).filePath(QStringLiteral("seed.json"));
    QFile file(seed);
    // A short write counts as a failure too. The failure is recorded but the test goes on, and the
    // path is returned either way.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(json) != json.size())
        ADD_FAILURE() << "cannot write " << seed.toStdString();
    return seed;
}

CliRun CliFixture::run(const QStringList& arguments, int timeout_ms, const QByteArray& input) const
{
    return finish(start(arguments, input), arguments, timeout_ms);
}

CliRun CliFixture::run_with_mounts(
    const QString& setup, const QStringList& arguments, int timeout_ms) const
{
    // Private propagation keeps the mounts made by the setup from spreading back to the system's
    // own mount namespace.
    return finish(start_in_namespace({ QStringLiteral("-m"), QStringLiteral("--propagation"),
                                         QStringLiteral("private") },
                      setup, arguments),
        arguments, timeout_ms);
}

// After the script, sh takes the program's path as $0 and the arguments as "$@", so they reach the
// program unsplit, spaces included. With -e, a setup command that fails ends sh before the exec,
// and the run returns that command's status instead of the program's.
std::unique_ptr<QProcess> CliFixture::start_in_namespace(
    const QStringList& unshare_options, const QString& setup, const QStringList& arguments) const
{
    // sh execs the program: the process started is the program's.
    const QStringList wrapped = unshare_options
        + QStringList { QStringLiteral("sh"), QStringLiteral("-ec"),
              setup + QStringLiteral("\nexec \"$0\" \"$@\""), QStringLiteral(QFERROW_BIN) }
        + arguments;
    return start_program(QStringLiteral("unshare"), wrapped);
}

CliRun CliFixture::finish(
    std::unique_ptr<QProcess> process, const QStringList& arguments, int timeout_ms) const
{
    CliRun result;
    // Also false, at once, for a program that could not be started, so that case is reported here
    // as well. The code stays -1.
    if (!process->waitForFinished(timeout_ms)) {
        process->kill();
        process->waitForFinished();
        ADD_FAILURE() << "qferrow " << arguments.join(' ').toStdString() << " did not end";
        result.err = QString::fromUtf8(process->readAllStandardError());
        return result;
    }
    // A crash gives -1 as well, but without the recorded failure of a timeout.
    result.code = process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
    result.out = QString::fromUtf8(process->readAllStandardOutput());
    result.err = QString::fromUtf8(process->readAllStandardError());
    return result;
}

QString CliFixture::log_text() const
{
    QFile file(QDir(app_home()).filePath(QStringLiteral("logs/qmferrow.log")));
    // A log not created yet reads as empty, which lets wait_for_log() begin before the program has
    // written anything.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

bool CliFixture::wait_for_log(const QString& part, int timeout_ms) const
{
    QDeadlineTimer deadline(timeout_ms);
    while (!deadline.hasExpired()) {
        if (log_text().contains(part))
            return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(20);
    }
    // One last look, for a part written during the final sleep; a timeout of 0 still checks once.
    return log_text().contains(part);
}

QString CliFixture::write_config(
    const QString& folder, const QString& body, QFile::Permissions permissions) const
{
    QDir().mkpath(folder);
    const QString path = QDir(folder).filePath(QStringLiteral("config.ini"));
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    // The text ends with the [features] header, so the keys of the body fall into that section.
    file.write("[DEFAULT]\nenv = features\n\n[features]\n");
    file.write(body.toUtf8());
    file.close();
    // Set after writing and closing, so that a mode without write permission can be asked for too.
    QFile::setPermissions(path, permissions);
    return path;
}

namespace {

// Without a body: a plain GET.
HttpAnswer send_request(const QString& url, const QByteArray& verb, const QJsonObject* body)
{
    QNetworkAccessManager network;
    QNetworkRequest request { QUrl(url) };
    QByteArray data;
    if (body) {
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        data = QJsonDocument(*body).toJson();
    }
    QNetworkReply* reply
        = body ? network.sendCustomRequest(request, verb, data) : network.get(request);
    // The reply finishes only through the event loop, so connecting after the request was sent
    // misses nothing. No timeout is set here: the call blocks until the reply finishes.
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    HttpAnswer answer;
    // Stays 0 when no HTTP answer came, for instance on a refused connection.
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    answer.body = reply->readAll();
    reply->deleteLater();
    return answer;
}

} // namespace

HttpAnswer http_send(const QString& url, const QByteArray& verb, const QJsonObject& body)
{
    // The pointer is never null here, so a call without a body still sends an empty JSON object,
    // with the verb given.
    return send_request(url, verb, &body);
}

QByteArray http_get(const QString& url)
{
    return send_request(url, "GET", nullptr).body;
}

FakeServerProcess::FakeServerProcess(const QString& seed_file, const QStringList& more_users)
{
    QStringList arguments { QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--user"),
        QStringLiteral("Administrator:Administrator") };
    for (const QString& user : more_users)
        arguments << QStringLiteral("--user") << user;
    if (!seed_file.isEmpty())
        arguments << QStringLiteral("--seed") << seed_file;
    m_process.start(QStringLiteral(QMFAKE_SERVER_BIN), arguments);
    m_process.waitForStarted();
    QDeadlineTimer deadline(20000);
    // Waits for a whole line, as output may arrive in pieces, for 20 s at most. A server that
    // printed nothing leaves url() empty, which callers can check.
    while (!m_process.canReadLine() && !deadline.hasExpired())
        m_process.waitForReadyRead(200);
    m_url = QString::fromUtf8(m_process.readLine()).trimmed();
}

FakeServerProcess::~FakeServerProcess()
{
    m_process.terminate();
    if (!m_process.waitForFinished(10000)) {
        m_process.kill();
        m_process.waitForFinished();
    }
}

} // namespace qferrow::testing
