#pragma once

#include "CommandLine.h"

namespace Zor::Inspector {

// zorcorpse symbol PID NAME...: the address of each exported name.
class SymbolCommand {
public:
    static ExitStatus run(const Options&);
};

} // namespace Zor::Inspector
