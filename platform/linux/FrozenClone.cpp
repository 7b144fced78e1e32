#include "FrozenClone.h"

#include "MappedFiles.h"

#include "CorpseReport.h"
#include "GivenBackRanges.h"
#include "TracerProcess.h"
#include "UniqueFd.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <unistd.h>

namespace Zor::Linux {

struct FrozenClone::State {
    pid_t target { 0 };
    UniqueFd targetPidfd;
    std::unique_ptr<TracerProcess> tracer;
    UniqueFd memory;
    CorpseReport report;
    mutable std::mutex givenBackLock;
    GivenBackRanges givenBack;

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    ~State()
    {
        memory.reset();
        // The tracer releases the corpse when we hang up. One that was killed left it to die as a zombie child of
        // the target: another helper has the target reap it.
        if (!tracer || tracer->hangUp() || !report.corpsePid)
            return;
        CorpseError ignored;
        if (std::unique_ptr<TracerProcess> reaper
            = TracerProcess::startReaping(targetPidfd.get(), target, report.corpsePid, ignored))
            reaper->hangUp();
    }
};

std::unique_ptr<FrozenClone> FrozenClone::create(int pidfd, pid_t pid, CorpseError& error)
{
    error = {};
    if (pid <= 0 || pidfd < 0) {
        error = { CorpseFailure::Internal, EINVAL, "no process to snapshot" };
        return nullptr;
    }
    auto state = std::make_unique<State>();
    state->target = pid;
    state->targetPidfd.reset(::fcntl(pidfd, F_DUPFD_CLOEXEC, 0));
    state->tracer = TracerProcess::start(pidfd, pid, error);
    if (!state->tracer)
        return nullptr;
    if (state->tracer->receive(state->report, state->memory, error)) {
        error = state->report.error;
        if (error.failure == CorpseFailure::None && !state->memory.valid())
            error = { CorpseFailure::Internal, EPROTO, "the tracer did not pass the corpse's memory" };
    }
    if (error.failure == CorpseFailure::None) {
        // The corpse maps what the target mapped at the freeze, and holds it still while we ask.
        for (Vma& vma : state->report.vmas)
            MappedFiles::takeTrueName(state->report.corpsePid, vma);
        std::unique_ptr<FrozenClone> corpse(new FrozenClone);
        corpse->m_state = std::move(state);
        return corpse;
    }
    // Whatever went wrong, a process that has ended meanwhile is what the caller needs to hear of.
    state.reset();
    pollfd ended { pidfd, POLLIN, 0 };
    if (error.failure == CorpseFailure::Internal && ::poll(&ended, 1, 0) > 0)
        error = { CorpseFailure::NoSuchProcess, ESRCH, "the process exited during the snapshot" };
    return nullptr;
}

FrozenClone::~FrozenClone() = default;

pid_t FrozenClone::targetPid() const
{
    return m_state->target;
}

pid_t FrozenClone::corpsePid() const
{
    return m_state->report.corpsePid;
}

const std::vector<CorpseThread>& FrozenClone::threads() const
{
    return m_state->report.threads;
}

const std::vector<Vma>& FrozenClone::vmas() const
{
    return m_state->report.vmas;
}

const std::vector<uint64_t>& FrozenClone::auxv() const
{
    return m_state->report.auxv;
}

uint64_t FrozenClone::pauseNanoseconds() const
{
    return m_state->report.pauseNanoseconds;
}

uint64_t FrozenClone::cloneNanoseconds() const
{
    return m_state->report.cloneNanoseconds;
}

uint64_t FrozenClone::freezeNanoseconds() const
{
    return m_state->report.freezeNanoseconds;
}

const Vma* FrozenClone::vmaContaining(uint64_t address) const
{
    const std::vector<Vma>& vmas = m_state->report.vmas;
    auto after = std::upper_bound(
        vmas.begin(), vmas.end(), address, [](uint64_t wanted, const Vma& vma) { return wanted < vma.start; });
    if (after == vmas.begin())
        return nullptr;
    const Vma& candidate = *(after - 1);
    return address < candidate.end ? &candidate : nullptr;
}

std::pair<bool, uint64_t> FrozenClone::givenBackRun(uint64_t address) const
{
    std::lock_guard lock(m_state->givenBackLock);
    return m_state->givenBack.runAt(address);
}

std::optional<std::pair<uint64_t, uint64_t>> FrozenClone::keptPart(const Vma& vma, uint64_t from) const
{
    std::lock_guard lock(m_state->givenBackLock);
    return m_state->givenBack.keptPart(vma.start, vma.end, from);
}

void FrozenClone::giveBack(uint64_t start, uint64_t length)
{
    if (!length || start + length < start)
        return;
    {
        std::lock_guard lock(m_state->givenBackLock);
        m_state->givenBack.add(start, start + length);
    }
    // Only a lost saving when the helper's queue is full: the range reads as given back all the same.
    m_state->tracer->giveBack(start, length);
}

// pread on the corpse's memory file, never process_vm_readv, though that copies once where this copies through a
// bounce page: process_vm_readv pins the pages it reads, and pinning a copy-on-write page the corpse still shares
// with the target makes the kernel give the corpse a copy of its own first. Reading 1 GiB of a corpse that way
// cost 1 GiB more memory and 0.56 s, against 0.34 s and no memory for pread.
ssize_t FrozenClone::read(uint64_t address, void* buffer, size_t length) const
{
    auto bytes = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    while (done < length) {
        uint64_t at = address + done;
        if (at < address) {
            errno = EFAULT; // past the top of the address space
            break;
        }
        const Vma* vma = vmaContaining(at);
        auto [gone, boundary] = givenBackRun(at);
        if (!vma || gone || !vma->readable) {
            // The memory file would read a page without read permission too (it forces access); we do not.
            errno = vma && !gone ? EACCES : EFAULT;
            break;
        }
        size_t chunk = size_t(std::min({ uint64_t(length - done), vma->end - at, boundary - at }));
        ssize_t got = ::pread(m_state->memory.get(), bytes + done, chunk, off_t(at));
        if (got < 0 && errno == EINTR)
            continue;
        // The memory file of a process whose memory is gone reads nothing at all; a page it cannot give is EIO.
        if (got <= 0) {
            if (got == 0)
                errno = ESRCH;
            break;
        }
        done += size_t(got);
    }
    return done > 0 || length == 0 ? ssize_t(done) : -1;
}

} // namespace Zor::Linux
