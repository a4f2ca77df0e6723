// What the updater and the account binding share: the kinds of login that a
// server offers, as the probe of its browser login page tells them. Values
// are flags: the updater combines those of every account's server.
#pragma once

namespace qferrow {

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
