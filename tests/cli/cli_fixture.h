// Runs the built qferrow as a separate process, with a temporary home folder
// (HOME), working folder and runtime folder, and reads what it logged.
#pragma once

#include <map>
#include <memory>
#include <optional>

#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <sys/types.h>

#include "support/temp_home.h"

namespace qferrow::testing {

struct CliRun
{
    int code = -1;
    QString out;
    QString err;
};

class CliFixture : public ::testing::Test
{
protected:
    CliFixture();
    ~CliFixture() override;

    QString home() const { return m_home.path(); }
    // HOME/.quarmo-ferrow: the default home folder of the program.
    QString app_home() const;
    QString work() const;
    QProcessEnvironment environment() const;

    // Standard input holds `input`, then ends.
    CliRun run(
        const QStringList& arguments, int timeout_ms = 60000, const QByteArray& input = {}) const;
    std::unique_ptr<QProcess> start(
        const QStringList& arguments, const QByteArray& input = {}) const;
    // The same after `setup`, a shell script run as root in a mount namespace
    // of the run's own: what it mounts (a small tmpfs, a read-only file) is
    // seen by this run only.
    CliRun run_with_mounts(
        const QString& setup, const QStringList& arguments, int timeout_ms = 60000) const;
    // Starts qferrow after `setup`, run by sh inside the namespaces that
    // `unshare` makes with these options.
    std::unique_ptr<QProcess> start_in_namespace(const QStringList& unshare_options,
        const QString& setup, const QStringList& arguments) const;

    // For the later runs: `value` for `name`, or, when none, `name` left out.
    void set_environment(const QString& name, const std::optional<QString>& value);
    // The later runs as that user (support/unprivileged.h), or as the tests' own.
    void set_user(std::optional<uid_t> user) { m_user = user; }

    QString log_text() const;
    // Waits (with the event loop running) until the log holds `part`.
    bool wait_for_log(const QString& part, int timeout_ms = 30000) const;

    // A seed file for qmfake-server in the home folder, holding `json`.
    QString write_seed(const QByteArray& json) const;

    // A config.ini whose [DEFAULT] env names [features], holding `body`.
    QString write_config(const QString& folder, const QString& body,
        QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner) const;

private:
    std::unique_ptr<QProcess> start_program(
        const QString& program, const QStringList& arguments, const QByteArray& input = {}) const;
    CliRun finish(
        std::unique_ptr<QProcess> process, const QStringList& arguments, int timeout_ms) const;

    TempHome m_home;
    QByteArray m_saved_runtime;
    std::map<QString, std::optional<QString>> m_environment;
    std::optional<uid_t> m_user;
};

struct HttpAnswer
{
    int status = 0;
    QByteArray body;
};

// A request with a JSON body, for the fake server's routes.
HttpAnswer http_send(const QString& url, const QByteArray& verb, const QJsonObject& body = {});
// The body of a GET, for the fake server's inspection routes.
QByteArray http_get(const QString& url);

// qmfake-server as its own process, with one user Administrator:Administrator
// and the `more_users` ("name:password").
class FakeServerProcess
{
public:
    explicit FakeServerProcess(const QString& seed_file = {}, const QStringList& more_users = {});
    ~FakeServerProcess();
    const QString& url() const { return m_url; }

private:
    QProcess m_process;
    QString m_url;
};

} // namespace qferrow::testing
