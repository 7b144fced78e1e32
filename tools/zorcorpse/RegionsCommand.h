#pragma once

#include "CommandLine.h"

namespace Zor::Inspector {

// zorcorpse regions PID [ADDRESS]: the regions, or the one that holds the address.
namespace RegionsCommand {
ExitStatus run(const Options&);
} // namespace RegionsCommand

} // namespace Zor::Inspector
