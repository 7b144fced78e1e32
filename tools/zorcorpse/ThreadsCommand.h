#pragma once

#include "CommandLine.h"

namespace Zor::Inspector {

// zorcorpse threads PID: one row per thread of a fresh snapshot.
class ThreadsCommand {
public:
    static ExitStatus run(const Options&);
};

} // namespace Zor::Inspector
