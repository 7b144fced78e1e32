// Which frozen thread of the target an injected call runs in, and whether it may have every signal blocked for it.
#pragma once

#include "TargetMemory.h"
#include "ThreadFreezer.h"

#include <vector>

namespace Zor::Linux::InjectionThread {

// Best a thread stopped in its own code, then one in a call that keeps its signal mask as it is, then one in a call
// that swaps it (blockSignals false: ptrace cannot put back the mask such a call keeps aside); never one held at an
// event or inside a restartable sequence. Nothing when no thread would do.
FrozenTask* choose(std::vector<FrozenTask>&, const TargetMemory&, bool& blockSignals);

} // namespace Zor::Linux::InjectionThread
