#pragma once

#include "CommandLine.h"

namespace Zor::Inspector {

// zorcorpse snapshot PID: what one snapshot holds and what it cost the process.
class SnapshotCommand {
public:
    static ExitStatus run(const Options&);
};

} // namespace Zor::Inspector
