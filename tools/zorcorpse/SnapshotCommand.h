#pragma once

#include "CommandLine.h"

namespace Zor::Inspector {

// zorcorpse snapshot PID: what one snapshot holds and what it cost the process.
namespace SnapshotCommand {
ExitStatus run(const Options&);
} // namespace SnapshotCommand

} // namespace Zor::Inspector
