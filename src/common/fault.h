// Fault containment for tasks: a fault is logged with a stack trace and the process goes on.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace yorbe {

using logFn = std::function<void(std::string_view line)>;

// Writes one line to standard error.
void logToStderr(std::string_view line);

// The message of the exception being handled (inside a catch block).
std::string currentFaultText();

// Current stack as text, one frame per line.
std::string stackTrace();

// Runs fn; an exception is reported through log as "<what>: <message>" followed by the
// stack trace, and false is returned.
bool runGuarded(std::string_view what, const std::function<void()>& fn, const logFn& log = logToStderr);

// Ignores SIGPIPE for the whole process so that writes report EPIPE.
void ignoreSigpipe();

}  // namespace yorbe
