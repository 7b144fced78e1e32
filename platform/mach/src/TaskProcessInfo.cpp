// zor_linux_task_process_info: who the process behind a task port is, for a core file's NT_PRPSINFO.
#include "PortNameSpace.h"
#include "Task.h"

#include <ProcFiles.h>
#include <ProcessStat.h>
#include <ProcessStatus.h>

#include <mach/corpse_linux.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/resource.h>
#include <unistd.h>

using Zor::Linux::ProcessStat;
using Zor::Linux::ProcessStatus;
using Zor::Mach::PortNameSpace;
using Zor::Mach::Task;
namespace ProcFiles = Zor::Linux::ProcFiles;

namespace {

// The command line as ps shows it: arguments joined by spaces, cut to the record's room.
void copyArguments(pid_t pid, char (&arguments)[ZOR_LINUX_ARGUMENTS_CAPACITY])
{
    auto text = ProcFiles::read(ProcFiles::processPath(pid, "cmdline"), 1 << 20);
    if (!text)
        return;
    while (!text->empty() && text->back() == '\0')
        text->pop_back();
    std::replace(text->begin(), text->end(), '\0', ' ');
    size_t kept = std::min(text->size(), sizeof arguments - 1);
    std::memcpy(arguments, text->data(), kept);
    arguments[kept] = '\0';
}

} // namespace

// Read from the live process, as a core dumper reads it at the time it writes: the identity of a process
// rarely changes, and the pidfd behind the task tells whether these files still described it afterwards.
extern "C" kern_return_t zor_linux_task_process_info(task_t task, zor_linux_process_info_t* info)
{
    if (!info)
        return KERN_INVALID_ARGUMENT;
    auto target = PortNameSpace::shared().lookUpAs<Task>(task);
    if (!target)
        return KERN_INVALID_ARGUMENT;
    const pid_t pid = target->pid();
    auto stat = ProcessStat::read(pid);
    auto status = ProcessStatus::read(pid);
    if (!stat || !status)
        return KERN_FAILURE;

    zor_linux_process_info_t result {};
    result.pid = pid;
    result.parent_pid = stat->parentPid;
    result.process_group = stat->processGroup;
    result.session = std::max<pid_t>(::getsid(pid), 0);
    errno = 0;
    int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
    result.nice = errno ? 0 : nice;
    result.kernel_flags = stat->flags;
    result.state = stat->state;
    result.uid = status->uids.empty() ? 0 : static_cast<uid_t>(status->uids[0]);
    result.gid = status->gids.empty() ? 0 : static_cast<gid_t>(status->gids[0]);
    size_t kept = std::min(stat->name.size(), sizeof result.command - 1);
    std::memcpy(result.command, stat->name.data(), kept);
    copyArguments(pid, result.arguments);

    if (!target->isAlive())
        return KERN_FAILURE;
    *info = result;
    return KERN_SUCCESS;
}
