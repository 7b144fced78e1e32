// sysctl: the process table entry of one pid, filled from /proc.
#include <ProcessStat.h>
#include <ProcessStatus.h>

#include <sys/sysctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

using Zor::Linux::ProcessStat;
using Zor::Linux::ProcessStatus;

namespace {

char processState(char letter)
{
    switch (letter) {
    case 'R':
        return SRUN;
    case 'T':
    case 't':
        return SSTOP;
    case 'Z':
    case 'X':
        return SZOMB;
    default:
        return SSLEEP;
    }
}

// A status line's numbers, as many as fit; the rest stay 0.
template<typename Number, size_t capacity>
size_t copyNumbers(const std::vector<uint64_t>& numbers, Number (&into)[capacity], size_t from = 0)
{
    // Bounded by the room left after from: with a capacity of 16 and from 1, at most 15 numbers
    // are copied.
    size_t count = std::min(numbers.size(), capacity - from);
    for (size_t index = 0; index < count; ++index)
        into[from + index] = static_cast<Number>(numbers[index]);
    return count;
}

bool fill(pid_t pid, kinfo_proc& info)
{
    auto stat = ProcessStat::read(pid);
    // Read only when stat was, so a status in hand means that stat may be dereferenced too. A
    // process that ends between the two reads gives false.
    auto status = stat ? ProcessStatus::read(pid) : std::nullopt;
    if (!status)
        return false;

    // Zeroing everything first leaves p_comm terminated, since the copy below stops one byte short
    // of its end, and lets p_flag be built up with |=.
    info = {};
    extern_proc& process = info.kp_proc;
    process.p_pid = pid;
    process.p_stat = processState(stat->state);
    std::memcpy(process.p_comm, stat->name.data(), std::min(stat->name.size(), sizeof process.p_comm - 1));
    if (status->tracerPid != 0)
        process.p_flag |= P_TRACED;
    if (stat->flags & ProcessStat::kernelThreadFlag)
        process.p_flag |= P_SYSTEM;
    // Nothing runs translated on this platform: P_TRANSLATED is never set.

    eproc& extra = info.kp_eproc;
    extra.e_ppid = stat->parentPid;
    extra.e_pgid = stat->processGroup;
    extra.e_tpgid = stat->terminalProcessGroup;
    uint32_t uids[4] {}, gids[4] {}; // real, effective, saved, filesystem
    copyNumbers(status->uids, uids);
    copyNumbers(status->gids, gids);
    extra.e_pcred.p_ruid = uids[0];
    extra.e_pcred.p_svuid = uids[2];
    extra.e_pcred.p_rgid = gids[0];
    extra.e_pcred.p_svgid = gids[2];
    extra.e_ucred.cr_uid = uids[1];
    extra.e_ucred.cr_groups[0] = gids[1];
    // Entry 0 is the effective group and the supplementary ones follow it, so three of those give
    // a cr_ngroups of 4 where there is room.
    size_t groups = 1 + copyNumbers(status->groups, extra.e_ucred.cr_groups, 1);
    extra.e_ucred.cr_ngroups = static_cast<short>(groups);
    return true;
}

} // namespace

extern "C" int sysctl(int* name, unsigned int namelen, void* oldp, size_t* oldlenp, void* newp, size_t newlen)
{
    if (!name || namelen < 2 || namelen > CTL_MAXNAME) {
        errno = EINVAL;
        return -1;
    }
    if (namelen != 4 || name[0] != CTL_KERN || name[1] != KERN_PROC || name[2] != KERN_PROC_PID) {
        errno = ENOTSUP;
        return -1;
    }
    if (newp || newlen) {
        errno = EPERM;
        return -1;
    }
    if (!oldlenp) {
        errno = EINVAL;
        return -1;
    }
    kinfo_proc info;
    if (name[3] <= 0 || !fill(name[3], info)) {
        errno = ESRCH;
        return -1;
    }
    // A null oldp only asks for the size. The process has been looked up by now, so even this
    // question gives ESRCH for a missing pid.
    if (!oldp) {
        *oldlenp = sizeof info;
        return 0;
    }
    // Too small a buffer gets nothing, not a truncated entry, and *oldlenp keeps the caller's
    // value.
    if (*oldlenp < sizeof info) {
        errno = ENOMEM;
        return -1;
    }
    std::memcpy(oldp, &info, sizeof info);
    *oldlenp = sizeof info;
    return 0;
}
