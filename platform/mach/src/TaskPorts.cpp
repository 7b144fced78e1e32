// Task ports: this task's own, one taken by pid, and the pid a task port names.
#include "PortNameSpace.h"
#include "Task.h"

#include <ProgramMark.h>

#include <mach/mach_init.h>
#include <mach/mach_traps.h>

#include <unistd.h>

using Zor::Mach::PortNameSpace;
using Zor::Mach::PortObject;
using Zor::Mach::Task;

extern "C" mach_port_t mach_task_self(void)
{
    return PortNameSpace::shared().ownTaskName();
}

// Refusals give KERN_FAILURE, as Mach's does, whatever the kernel's reason: a missing process, one
// the caller may not trace, a kernel thread, pid 0 or below. The caller tells a missing process apart
// with kill(pid, 0). Exhausted descriptors or memory give KERN_RESOURCE_SHORTAGE.
extern "C" kern_return_t task_for_pid(mach_port_name_t target_tport, int pid, mach_port_name_t* t)
{
    if (!t)
        return KERN_INVALID_ARGUMENT;
    *t = MACH_PORT_NULL;
    auto& space = PortNameSpace::shared();
    if (space.checkOwnTask(target_tport, KERN_FAILURE) != KERN_SUCCESS || pid <= 0)
        return KERN_FAILURE;
    if (pid == ::getpid()) {
        *t = space.copyOwnTaskName();
        return KERN_SUCCESS;
    }
    kern_return_t result;
    Zor::Linux::ProgramMark program = Zor::Linux::ProgramMark::of(pid);
    auto task = Task::open(pid, result);
    // A process that runs a new program meanwhile may look gone or untraceable for that moment: tried once more.
    if (!task && program.changed())
        task = Task::open(pid, result);
    if (!task)
        return result;
    // One process, one task port: a live task of the same pid found now is this process, since the new
    // pidfd was opened while that task still held the pid.
    *t = space.insertUnlessPresent(
        [pid](const PortObject& object) {
            auto held = dynamic_cast<const Task*>(&object);
            return held && held->pid() == pid && held->isAlive();
        },
        [&task] { return task; });
    return KERN_SUCCESS;
}

extern "C" kern_return_t pid_for_task(mach_port_name_t t, int* x)
{
    if (!x)
        return KERN_INVALID_ARGUMENT;
    *x = -1;
    auto task = PortNameSpace::shared().lookUpAs<Task>(t);
    if (!task || !task->isAlive())
        return KERN_FAILURE;
    *x = task->pid();
    return KERN_SUCCESS;
}
