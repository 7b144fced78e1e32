/*
 * Checks that a pidfd still names the expected live process, then gathers what reading its memory
 * and running calls inside it require. Control runs in one direction: the identity check, the
 * status, a thread that has not exited, the memory and pagemap files opened through that thread,
 * and, for injection only, a scan of the vDSO. Each step uses members the earlier ones filled, so
 * the accessors mean something only after a successful open or openToRead. The first failure ends
 * the sequence with the error filled in.
 */
#include "TargetAccess.h"

#include "Pidfd.h"
#include "ProcFiles.h"
#include "ProcessMaps.h"
#include "ProcessStat.h"
#include "ProcessStatus.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>

namespace Zor::Linux {

// A missing file counts as a missing process, since entries under /proc go away with their process
// or thread. For example, "the process maps" with EACCES gives NotPermitted and "could not read
// the process maps: Permission denied".
CorpseError failureReading(const std::string& what, int error)
{
    CorpseFailure failure = error == ENOENT || error == ESRCH ? CorpseFailure::NoSuchProcess
        : error == EACCES || error == EPERM                     ? CorpseFailure::NotPermitted
                                                                : CorpseFailure::Internal;
    return { failure, error, "could not read " + what + ": " + std::strerror(error) };
}

// The descriptor is kept as a plain int and not closed here, so it must stay open as long as this
// object uses it.
TargetAccess::TargetAccess(pid_t pid, int pidfd)
    : m_pid(pid)
    , m_pidfd(pidfd)
{
}

bool TargetAccess::open(CorpseError& error)
{
    if (!openToRead(error))
        return false;
    // Must follow openToRead, which sets the mode; any value but 0 refuses, the initial -1
    // included.
    if (m_seccompMode != 0) {
        error = { CorpseFailure::SeccompRefuses, EPERM,
            "the process runs under seccomp (mode " + std::to_string(m_seccompMode)
                + "), which could refuse or kill the clone a snapshot needs" };
        return false;
    }
    return findSyscallInstruction(error);
}

bool TargetAccess::openToRead(CorpseError& error)
{
    // The pidfd pins the process the caller means; a pid alone could have been reused by now.
    std::optional<pid_t> namedPid = Pidfd::pidOf(m_pidfd);
    if (!namedPid) {
        error = errno == EBADF ? CorpseError { CorpseFailure::Internal, EBADF, "the descriptor given is not a pidfd" }
                               : CorpseError { CorpseFailure::Internal, errno, "the pidfd cannot be read" };
        return false;
    }
    // Signal 0 delivers nothing and only probes. ESRCH alone counts as an exit: EPERM still proves
    // that the process exists. This comes before the pid comparison, so that an ended process is
    // not reported as a different one.
    if (*namedPid <= 0 || (Pidfd::sendSignal(m_pidfd, 0) != 0 && errno == ESRCH)) {
        error = { CorpseFailure::NoSuchProcess, ESRCH, "the process has exited" };
        return false;
    }
    if (*namedPid != m_pid) {
        error = { CorpseFailure::Internal, EINVAL,
            "the pidfd names process " + std::to_string(*namedPid) + ", not " + std::to_string(m_pid) };
        return false;
    }
    std::optional<std::string> statusText = ProcFiles::read(ProcFiles::processPath(m_pid, "status"));
    if (!statusText) {
        error = failureReading("the process status", errno);
        return false;
    }
    std::optional<ProcessStatus> status = ProcessStatus::parse(*statusText);
    if (!status) {
        error = { CorpseFailure::Internal, EINVAL, "the process status is not understood" };
        return false;
    }
    m_shadowStack = status->shadowStack;
    m_seccompMode = status->seccompMode;
    // The address space is reached through a live thread: a leader that has exited before the others has none.
    std::optional<std::vector<pid_t>> tids = ProcFiles::tasks(m_pid);
    // A listing that failed is treated as an empty one, and ends in the same NoSuchProcess error
    // below.
    for (pid_t tid : tids ? *tids : std::vector<pid_t> {}) {
        std::optional<ProcessStat> parsed = ProcessStat::readTask(m_pid, tid);
        if (parsed && !parsed->hasExited()) {
            m_liveThread = tid;
            break;
        }
    }
    if (!m_liveThread) {
        error = { CorpseFailure::NoSuchProcess, ESRCH, "the process has no thread left" };
        return false;
    }
    // Both hold the address space, whichever thread goes meanwhile.
    m_memory = TargetMemory(UniqueFd(::open(ProcFiles::taskPath(m_pid, m_liveThread, "mem").c_str(), O_RDONLY | O_CLOEXEC)));
    m_pagemap.reset(::open(ProcFiles::taskPath(m_pid, m_liveThread, "pagemap").c_str(), O_RDONLY | O_CLOEXEC));
    if (!m_memory.valid() || !m_pagemap.valid()) {
        error = failureReading("the process memory", errno);
        return false;
    }
    return true;
}

bool TargetAccess::findSyscallInstruction(CorpseError& error)
{
    std::optional<std::string> maps = ProcFiles::read(ProcFiles::taskPath(m_pid, m_liveThread, "maps"));
    if (!maps) {
        error = failureReading("the process maps", errno);
        return false;
    }
    std::optional<Vma> vdso = ProcessMaps::find(*maps, "[vdso]");
    // The limit of 1 MiB bounds the scan below: a mapping of 0x2000 bytes passes, while one of
    // 0x100001 is refused as if there were none.
    if (!vdso || vdso->end - vdso->start > (1u << 20)) {
        error = { CorpseFailure::Internal, ENOENT, "the process has no vDSO to lend a syscall instruction" };
        return false;
    }
    std::optional<uint64_t> found = m_memory.findSyscallInstruction(vdso->start, vdso->end);
    if (!found) {
        // ENOENT here means that the whole range was read without a match; any other errno is a
        // failed read.
        error = errno == ENOENT ? CorpseError { CorpseFailure::Internal, ENOENT, "the vDSO holds no syscall instruction" }
                                : failureReading("the process vDSO", errno);
        return false;
    }
    m_syscallInstruction = *found;
    findReturnCode(*maps);
    return true;
}

// Cannot make open fail: an empty ReturnCode just means that calls are injected without frames.
void TargetAccess::findReturnCode(const std::string& maps)
{
    // A thread that checks its returns against a shadow stack would fault on our ret.
    m_returnCode = m_shadowStack ? ReturnCode {} : ReturnFrames::findCode(m_memory, maps);
}

bool TargetAccess::returnCodeStillHolds() const
{
    return ReturnFrames::codeStillHolds(m_memory, m_returnCode);
}

// Call this before building a SyscallInjector, which takes the code by value and would not notice
// a later drop.
void TargetAccess::dropReturnCodeIfGone()
{
    if (!returnCodeStillHolds())
        m_returnCode = {};
}

} // namespace Zor::Linux
