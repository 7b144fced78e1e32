#pragma once

#include "CommandLine.h"

namespace Zor::Inspector {

// zorcorpse read PID ADDRESS LENGTH: the bytes, as xxd shows them or raw.
namespace ReadCommand {
ExitStatus run(const Options&);
} // namespace ReadCommand

} // namespace Zor::Inspector
