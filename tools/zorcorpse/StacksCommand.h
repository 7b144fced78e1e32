#pragma once

#include "CommandLine.h"

namespace Zor::Inspector {

// zorcorpse stacks PID: every thread's call stack in a fresh snapshot, as gdb and eu-stack print them.
class StacksCommand {
public:
    static ExitStatus run(const Options&);
};

} // namespace Zor::Inspector
