// What the updater shares with the user interface and the manager: its
// status texts, the automatic-update state, and the kinds of login that a
// server offers, as the probe of its browser login page tells them.
#pragma once

namespace qferrow {

// Initial status; the running version is the target.
constexpr char UPDATE_STATUS_UP_TO_DATE[] = "up_to_date";
// A target version other than the running one should be installed.
constexpr char UPDATE_STATUS_UPDATE_AVAILABLE[] = "update_available";
// An installer is being fetched, verified or installed.
constexpr char UPDATE_STATUS_UPDATING[] = "updating";
// The running version does not support the server; the target is the best supported one.
constexpr char UPDATE_STATUS_INCOMPATIBLE_SERVER[] = "incompatible_server";
// The running version is newer than the channel's target but supports the server.
constexpr char UPDATE_STATUS_WRONG_CHANNEL[] = "wrong_channel";
// The versions file was not fetched or not read.
constexpr char UPDATE_STATUS_UNAVAILABLE_SITE[] = "unavailable_site";

enum class AutoUpdateState : int { DISABLED = 0, ENABLED = 1, FORCED = 2 };

// Login kinds are flags: the updater combines those of every account's server.
enum class Login : unsigned {
    NONE = 0,
    // A server without the browser login page: user name and password only.
    OLD = 1u << 0,
    // A server with the browser login page.
    NEW = 1u << 1,
    // The page gave no usable answer.
    UNKNOWN = 1u << 2,
};

constexpr Login operator|(Login a, Login b)
{
    return static_cast<Login>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr Login operator&(Login a, Login b)
{
    return static_cast<Login>(static_cast<unsigned>(a) & static_cast<unsigned>(b));
}
constexpr Login& operator|=(Login& a, Login b)
{
    return a = a | b;
}
// Whether `flags` holds every flag of `flag`.
constexpr bool has_login(Login flags, Login flag)
{
    return (flags & flag) == flag && flag != Login::NONE;
}

} // namespace qferrow
