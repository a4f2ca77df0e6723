// Where an error was raised. Every throw of the program records its stack on
// the throwing thread, so that the fatal-error screen can say where the error
// it handles arose rather than only where it was caught.
#pragma once

#include <exception>
#include <vector>

#include <QString>

namespace qferrow {

// The return addresses of the throw of `error`, innermost first, when it was
// the last throw of the calling thread; empty otherwise (an error thrown on
// another thread and handed over, or thrown again by value).
std::vector<void*> throw_site_of(const std::exception& error);

// The calling thread's stack, innermost first.
std::vector<void*> current_stack();

// One line per frame: "  at <function> (<file>:<line>)", or the binary and
// address when there is no debugging information.
QString describe_stack(const std::vector<void*>& addresses);

} // namespace qferrow
