/*
 * Works out in words why one process may not be traced by this one. TraceRefusal::reason() reads
 * the status of both processes from /proc and tries one cause after another, returning at the
 * first that applies, so the order of the tests decides which message the user sees. The C
 * function at the end wraps it for callers with a fixed buffer. The answer rests on several
 * separate reads, so it describes the processes only as they were around the time of the call.
 */
#include "TraceRefusal.h"

#include <ProcFiles.h>
#include <ProcessObstacle.h>
#include <ProcessStat.h>
#include <ProcessStatus.h>

#include <mach/corpse_linux.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Zor::Mach {

namespace {

using Linux::ProcessStat;
using Linux::ProcessStatus;

constexpr unsigned capSysPtrace = 19; // CAP_SYS_PTRACE

std::string formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string formatted(const char* format, ...)
{
    // Longer text is cut to 511 characters, as vsnprintf always leaves room for the terminator.
    char line[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    return line;
}

std::string userName(uid_t uid)
{
    passwd entry {};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // getpwuid_r returns 0 also when there is no such user, and then leaves found null, so both
    // are tested. The name lies in buffer, and returning a std::string copies it out before the
    // buffer goes.
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return found->pw_name;
    return "uid " + std::to_string(uid);
}

// The kernel lets a caller trace a process of its own credentials only when the real, effective and saved
// ids of the target all equal the caller's filesystem id.
bool sameCredentials(const std::vector<uint64_t>& target, uint64_t callerFilesystemId)
{
    // A list with fewer than three ids counts as different. The callers check the sizes
    // beforehand, so that an unreadable list is not reported as another user's process.
    if (target.size() < 3)
        return false;
    for (size_t index = 0; index < 3; ++index) {
        if (target[index] != callerFilesystemId)
            return false;
    }
    return true;
}

} // namespace

std::optional<std::string> TraceRefusal::reason(pid_t pid)
{
    // No privilege traces a process that has exited: that is the reason whatever else holds.
    if (auto obstacle = Linux::ProcessObstacle::findInProcess(pid))
        return obstacle;
    auto stat = ProcessStat::read(pid);
    auto status = ProcessStatus::read(pid);
    auto own = ProcessStatus::readOwn();
    // Without all three readings no cause can be told, which looks to the caller the same as
    // finding none.
    if (!stat || !status || !own)
        return std::nullopt;
    const int id = static_cast<int>(pid);

    if (stat->flags & ProcessStat::kernelThreadFlag)
        return formatted("PID %d is a kernel thread, which has no user address space to inspect", id);

    if (status->tracerPid != 0) {
        // The tracer may have ended since the status was read, in which case its name is given as
        // "gone".
        auto tracerStat = ProcessStat::read(status->tracerPid);
        return formatted("PID %d is already traced by PID %llu (%s), and a process has only one tracer: "
                         "detach that debugger or tracer first",
            id, static_cast<unsigned long long>(status->tracerPid), tracerStat ? tracerStat->name.c_str() : "gone");
    }

    const std::optional<uint64_t>& capabilities = own->effectiveCapabilities;
    // The shift binds tighter than the &, so this moves bit 19 down to bit 0 and tests it. When
    // the own capabilities could not be read, the caller counts as unprivileged.
    const bool mayTraceAnyone = capabilities && (*capabilities >> capSysPtrace & 1);
    const std::vector<uint64_t>& uids = status->uids;
    const std::vector<uint64_t>& gids = status->gids;
    const std::vector<uint64_t>& ownUids = own->uids;
    const std::vector<uint64_t>& ownGids = own->gids;
    // Index 3 is the caller's filesystem id. For a caller with 1000, a target with the ids 1000,
    // 0, 0 is refused at the second one and reported as uid 0, its effective id.
    if (!mayTraceAnyone && uids.size() >= 3 && ownUids.size() >= 4 && !sameCredentials(uids, ownUids[3])) {
        // The effective id is the one that says whose process it is; a set-user-ID program differs in the others.
        return formatted("PID %d runs as user %s (uid %llu), not as you (uid %llu): inspecting another user's "
                         "process needs root or the CAP_SYS_PTRACE capability",
            id, userName(static_cast<uid_t>(uids[1])).c_str(), static_cast<unsigned long long>(uids[1]),
            static_cast<unsigned long long>(ownUids[3]));
    }
    if (!mayTraceAnyone && gids.size() >= 3 && ownGids.size() >= 4 && !sameCredentials(gids, ownGids[3])) {
        return formatted("PID %d runs with group id %llu, not with yours (%llu), as a set-group-ID program does: "
                         "inspecting it needs root or the CAP_SYS_PTRACE capability",
            id, static_cast<unsigned long long>(gids[1]), static_cast<unsigned long long>(ownGids[3]));
    }
    // A process that is not dumpable has its /proc files handed to root, whoever it runs as.
    struct stat fileStatus {};
    // The owner is compared with the effective uid, index 1. A process of root itself cannot show
    // the difference, because its files belong to root either way.
    if (!mayTraceAnyone && uids.size() >= 2 && ::stat(Linux::ProcFiles::processPath(pid, "status").c_str(), &fileStatus) == 0 && fileStatus.st_uid != uids[1]) {
        return formatted("PID %d is not dumpable (it was started from a set-user-ID or file-capability program, "
                         "or cleared PR_SET_DUMPABLE): inspecting it needs root or the CAP_SYS_PTRACE capability",
            id);
    }

    // Without CAP_SYS_PTRACE a process may trace only one whose permitted capabilities it holds all of.
    const std::optional<uint64_t>& targetCapabilities = status->permittedCapabilities;
    // The mask keeps the target's bits that the caller lacks: 0b110 against 0b010 leaves 0b100,
    // which is not zero and is printed in the message.
    if (!mayTraceAnyone && capabilities && targetCapabilities && (*targetCapabilities & ~*capabilities)) {
        return formatted("PID %d holds capabilities that you lack (mask 0x%llx): inspecting it needs those "
                         "capabilities or CAP_SYS_PTRACE",
            id, static_cast<unsigned long long>(*targetCapabilities & ~*capabilities));
    }

    // An absent value skips the Yama tests. Scope 3 is tested without regard to privilege, as
    // CAP_SYS_PTRACE does not help there, while 1 and 2 apply only to callers without it.
    if (auto scope = Linux::ProcFiles::yamaPtraceScope()) {
        if (*scope >= 3)
            return formatted("the Yama ptrace scope (/proc/sys/kernel/yama/ptrace_scope) is %d: no process may "
                             "trace another until the next reboot",
                *scope);
        if (*scope == 2 && !mayTraceAnyone)
            return std::string("the Yama ptrace scope (/proc/sys/kernel/yama/ptrace_scope) is 2: only a process "
                               "with the CAP_SYS_PTRACE capability may trace another; run as root");
        if (*scope == 1 && !mayTraceAnyone)
            return formatted("the Yama ptrace scope (/proc/sys/kernel/yama/ptrace_scope) is 1: a process may trace "
                             "only its own descendants, and PID %d is not one; run as root, grant CAP_SYS_PTRACE, "
                             "or set the scope to 0",
                id);
    }

    // The seccomp modes come last: they concern what a snapshot does inside the process, not the
    // permission to trace it.
    if (status->seccompMode == 1)
        return formatted("PID %d runs in strict seccomp mode, which kills it on the system calls a snapshot "
                         "injects: it cannot be snapshotted",
            id);
    if (status->seccompMode == 2)
        return formatted("PID %d runs under a seccomp filter, which could refuse or kill it on the clone a "
                         "snapshot injects: it cannot be snapshotted",
            id);
    return std::nullopt;
}

} // namespace Zor::Mach

// Returns 1 when a reason was found and 0 otherwise. The buffer is optional: with a null reason or
// a size of 0 the return value alone answers.
extern "C" int zor_linux_trace_refusal_reason(pid_t pid, char* reason, size_t size)
{
    if (reason && size)
        reason[0] = '\0';
    if (pid <= 0)
        return 0;
    auto found = Zor::Mach::TraceRefusal::reason(pid);
    if (!found)
        return 0;
    if (reason && size) {
        // Keeps one byte for the terminator, so a buffer of 10 gets at most 9 characters.
        size_t kept = std::min(found->size(), size - 1);
        std::memcpy(reason, found->data(), kept);
        reason[kept] = '\0';
    }
    return 1;
}
