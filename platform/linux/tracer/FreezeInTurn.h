// A freeze that waits its turn: should another snapshot of the same process hold a thread, what we hold is let go
// and the freeze tried again, until the turn's limit (TimeLimits::turn).
#pragma once

#include "Deadline.h"
#include "PtraceSession.h"
#include "TargetAccess.h"
#include "ThreadFreezer.h"

#include <optional>

namespace Zor::Linux::FreezeInTurn {

// Each freeze within milliseconds, and everything by by, when given; false, with error, as the last freeze failed.
bool freeze(PtraceSession&, const TargetAccess&, std::optional<ThreadFreezer>&, uint64_t milliseconds,
    const std::optional<Deadline>& by, CorpseError&);

} // namespace Zor::Linux::FreezeInTurn
