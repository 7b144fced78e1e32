/*
 * Gives the unwinder one interface over a snapshot or a thread capture. The constructor sets
 * exactly one of the two pointers, and each method picks its branch by whether m_snapshot is set.
 */
#include "stacks/StackSource.h"

#include "corpse/CorpseProcess.h"
#include "corpse/CorpseSnapshot.h"

#include <details/SnapshotDetails.h>
#include <details/ThreadCapture.h>

namespace Zor::Stacks {

StackSource::StackSource(Corpse::Snapshot& snapshot)
    : m_snapshot(&snapshot)
{
}

StackSource::StackSource(const Corpse::ThreadCapture& capture)
    : m_capture(&capture)
{
}

std::optional<user_regs_struct> StackSource::registersOf(uint64_t threadId) const
{
    if (m_snapshot)
        return Corpse::SnapshotDetails(*m_snapshot).registersOf(threadId);
    // A thread the capture does not know gives nothing, which UnwindSession::walk reports as
    // NoRegisters.
    const Corpse::ThreadCapture::CapturedThread* thread = m_capture->thread(threadId);
    return thread ? std::optional<user_regs_struct>(thread->registers) : std::nullopt;
}

std::vector<Corpse::RegionDetails> StackSource::regions() const
{
    return m_snapshot ? Corpse::SnapshotDetails(*m_snapshot).regions() : m_capture->regions();
}

pid_t StackSource::filesPid() const
{
    // Without a corpse pid this is 0, and ImageFile::open then skips the files and copies images
    // from memory.
    return m_snapshot ? Corpse::SnapshotDetails(*m_snapshot).corpsePid().value_or(0) : m_capture->pid();
}

pid_t StackSource::processPid() const
{
    return m_snapshot ? m_snapshot->process()->pid() : m_capture->pid();
}

StackMemory StackSource::memory() const
{
    // Each call builds a new reader with its own empty page cache.
    return m_snapshot ? StackMemory(m_snapshot->memory()) : StackMemory(*m_capture);
}

} // namespace Zor::Stacks
