#pragma once

#include "CommandLine.h"

namespace Zor::Inspector {

// zorcorpse symbol PID NAME...: the address of each exported name.
namespace SymbolCommand {
ExitStatus run(const Options&);
} // namespace SymbolCommand

} // namespace Zor::Inspector
