#pragma once

#include "CommandLine.h"

namespace Zor::Inspector {

// zorcorpse threads PID: one row per thread of a fresh snapshot.
namespace ThreadsCommand {
ExitStatus run(const Options&);
} // namespace ThreadsCommand

} // namespace Zor::Inspector
