// sysctl: the process table entry of one pid, filled from /proc.
#include "ProcFile.h"
#include "ProcessStat.h"

#include <sys/sysctl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

using Zor::Mach::ProcessStat;
using Zor::Mach::ProcFile;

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

// The numbers after "Name:" on its line of /proc/PID/status, as many as fit.
size_t statusNumbers(std::string_view status, std::string_view name, uint32_t* numbers, size_t capacity)
{
    size_t at = status.find(name);
    if (at == std::string_view::npos || (at != 0 && status[at - 1] != '\n'))
        return 0;
    std::string line(status.substr(at + name.size(), status.find('\n', at) - at - name.size()));
    const char* cursor = line.c_str();
    size_t count = 0;
    while (count < capacity) {
        char* end = nullptr;
        unsigned long value = std::strtoul(cursor, &end, 10);
        if (end == cursor)
            break;
        numbers[count++] = static_cast<uint32_t>(value);
        cursor = end;
    }
    return count;
}

bool fill(pid_t pid, kinfo_proc& info)
{
    auto stat = ProcessStat::read(pid);
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    auto status = stat ? ProcFile::read(path, 1 << 16) : std::nullopt;
    if (!status)
        return false;

    info = {};
    extern_proc& process = info.kp_proc;
    process.p_pid = pid;
    process.p_stat = processState(stat->state);
    std::memcpy(process.p_comm, stat->command.data(), std::min(stat->command.size(), sizeof process.p_comm - 1));
    uint32_t tracer = 0;
    if (statusNumbers(*status, "TracerPid:", &tracer, 1) == 1 && tracer != 0)
        process.p_flag |= P_TRACED;
    if (stat->flags & ProcessStat::kernelThreadFlag)
        process.p_flag |= P_SYSTEM;
    // Nothing runs translated on this platform: P_TRANSLATED is never set.

    eproc& extra = info.kp_eproc;
    extra.e_ppid = stat->parentPid;
    extra.e_pgid = stat->processGroup;
    extra.e_tpgid = stat->terminalProcessGroup;
    uint32_t uids[4] {}, gids[4] {}; // real, effective, saved, filesystem
    statusNumbers(*status, "Uid:", uids, 4);
    statusNumbers(*status, "Gid:", gids, 4);
    extra.e_pcred.p_ruid = uids[0];
    extra.e_pcred.p_svuid = uids[2];
    extra.e_pcred.p_rgid = gids[0];
    extra.e_pcred.p_svgid = gids[2];
    extra.e_ucred.cr_uid = uids[1];
    extra.e_ucred.cr_groups[0] = gids[1];
    size_t groups = 1 + statusNumbers(*status, "Groups:", extra.e_ucred.cr_groups + 1, KI_NGROUPS - 1);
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
    if (!oldp) {
        *oldlenp = sizeof info;
        return 0;
    }
    if (*oldlenp < sizeof info) {
        errno = ENOMEM;
        return -1;
    }
    std::memcpy(oldp, &info, sizeof info);
    *oldlenp = sizeof info;
    return 0;
}
