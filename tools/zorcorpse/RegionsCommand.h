#pragma once

#include "CommandLine.h"

namespace Zor::Inspector {

// zorcorpse regions PID [ADDRESS]: the regions, or the one that holds the address.
class RegionsCommand {
public:
    static ExitStatus run(const Options&);
};

} // namespace Zor::Inspector
