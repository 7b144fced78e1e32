// What an unwind reads from: a full snapshot, or a capture of threads alone. Either gives each thread's registers
// at the instant, the regions with their files, the process whose /proc entries show those files, and the bytes it
// holds: all the memory of the instant, or only the threads' stacks and the vDSO.
#pragma once

#include "stacks/StackMemory.h"

#include <details/RegionDetails.h>

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <sys/user.h>
#include <vector>

namespace Zor::Corpse {
class Snapshot;
class ThreadCapture;
} // namespace Zor::Corpse

namespace Zor::Stacks {

class StackSource {
public:
    // Either is lent and must outlive this.
    explicit StackSource(Corpse::Snapshot&);
    explicit StackSource(const Corpse::ThreadCapture&);

    bool isCapture() const { return m_capture; }
    std::optional<user_regs_struct> registersOf(uint64_t threadId) const;
    std::vector<Corpse::RegionDetails> regions() const;
    // Whose /proc entries (map_files, root) show the files: the corpse's, or the captured process's own.
    pid_t filesPid() const;
    // The process itself.
    pid_t processPid() const;
    // A reader of its bytes, for one thread of the caller's at a time.
    StackMemory memory() const;

private:
    Corpse::Snapshot* m_snapshot { nullptr };
    const Corpse::ThreadCapture* m_capture { nullptr };
};

} // namespace Zor::Stacks
