#pragma once

#include "CommandLine.h"

namespace Zor::Inspector {

// zorcorpse read PID ADDRESS LENGTH: the bytes, as xxd shows them or raw.
class ReadCommand {
public:
    static ExitStatus run(const Options&);
};

} // namespace Zor::Inspector
