// Access checks as a normal user sees them, also when the tests run as root
// (CI does): the check runs in a child process that first drops to the
// unprivileged user "nobody" (uid and gid 65534).
//     EXPECT_EQ(run_unprivileged([&] { return open_fails(path) ? "" : "opened"; }, { dir }), "");
//
// Tests in which two users meet (a disk they share) act as two users of
// their own: ids that no account of the machine has, so nothing of the
// machine changes. Only root can become them.
#pragma once

#include <functional>
#include <string>

#include <QProcess>
#include <QStringList>

#include <sys/types.h>

namespace qferrow::testing {

constexpr uid_t NOBODY = 65534;
// Two users of the tests' own, each with a group of the same id.
constexpr uid_t USER_A = 61001;
constexpr uid_t USER_B = 61002;

// Whether the tests may act as other users (they run as root).
bool can_act_as_users();

// Gives the items (and everything below them, links as links) to `user`.
// False when that cannot be done.
bool give_to(const QStringList& paths, uid_t user);

// run_unprivileged as `user` rather than "nobody".
std::string run_as(
    uid_t user, const std::function<std::string()>& check, const QStringList& owned = {});

// A process that runs as `user` (its group the same id, no other groups).
class ProcessAs : public QProcess
{
public:
    explicit ProcessAs(uid_t user)
        : m_user(user)
    { }

protected:
    void setupChildProcess() override;

private:
    uid_t m_user;
};

// Runs `check` in a child process, as "nobody" when the tests run as root,
// after the items of `owned` (and everything below them) were given to that
// user. Returns what the check returned ("" for a pass), or why it could not
// run. The child must not use the test framework's assertions: it reports
// through its returned text.
std::string run_unprivileged(
    const std::function<std::string()>& check, const QStringList& owned = {});

} // namespace qferrow::testing
