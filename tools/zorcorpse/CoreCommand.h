#pragma once

#include "CommandLine.h"

namespace Zor::Inspector {

// zorcorpse core PID -o FILE: an ELF core file of a snapshot.
namespace CoreCommand {
ExitStatus run(const Options&);
} // namespace CoreCommand

} // namespace Zor::Inspector
