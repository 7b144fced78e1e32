#pragma once

#include "CommandLine.h"

namespace Zor::Inspector {

// zorcorpse core PID -o FILE: an ELF core file of a snapshot.
class CoreCommand {
public:
    static ExitStatus run(const Options&);
};

} // namespace Zor::Inspector
