#pragma once

#include "CommandLine.h"

namespace Zor::Inspector {

// zorcorpse stacks PID: every thread's call stack, as gdb and eu-stack print them, from a capture of the threads'
// stacks alone; from a fresh snapshot of all the memory when asked (--snapshot) or when the Python frames need it.
class StacksCommand {
public:
    static ExitStatus run(const Options&);
};

} // namespace Zor::Inspector
