// Access checks as a normal user sees them, also when the tests run as root
// (CI does): the check runs in a child process that first drops to the
// unprivileged user "nobody" (uid and gid 65534).
//     EXPECT_EQ(run_unprivileged([&] { return open_fails(path) ? "" : "opened"; }, { dir }), "");
#pragma once

#include <functional>
#include <string>

#include <QStringList>

namespace qferrow::testing {

// Runs `check` in a child process, as "nobody" when the tests run as root,
// after the items of `owned` (and everything below them) were given to that
// user. Returns what the check returned ("" for a pass), or why it could not
// run. The child must not use the test framework's assertions: it reports
// through its returned text.
std::string run_unprivileged(
    const std::function<std::string()>& check, const QStringList& owned = {});

} // namespace qferrow::testing
