// A failed subcommand as the user sees it: one line on standard error that says what failed, a second that says
// why when that is known, and with --json one object on standard output besides,
// {"error": WHAT, "reason": WHY or null, "pid": PID}, so that a script reading the output has an answer too.
#pragma once

#include "CommandLine.h"

#include <optional>
#include <string>

namespace Zor::Inspector {

namespace FailureReport {
// Writes the failure and returns Failure.
ExitStatus report(const Options&, const std::string& error, const std::optional<std::string>& reason = std::nullopt);
// The same for a command whose JSON document is already begun on standard output, as a long one is written while it
// is read: the document gets "error" and "reason" after what it holds, and is closed, so that standard output
// still holds one document. Nothing written may be left open inside it (a string, an array).
ExitStatus reportClosing(const Options&, const std::string& error, const std::optional<std::string>& reason = std::nullopt);
} // namespace FailureReport

} // namespace Zor::Inspector
