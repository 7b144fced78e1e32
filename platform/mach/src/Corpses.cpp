// task_generate_corpse: a frozen copy of a task, taken while the task runs on.
#include "CorpsePort.h"
#include "PortNameSpace.h"
#include "Task.h"

#include <ProcessObstacle.h>
#include <ProgramMark.h>
#include <mach/corpse_linux.h>
#include <mach/task.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

using Zor::Mach::CorpsePort;
using Zor::Mach::PortNameSpace;
using Zor::Mach::Task;
namespace Linux = Zor::Linux;

namespace {

// What the caller is told, by the engine's reason. The engine's detail text has no place in a kernel
// result; the code alone has to tell the caller what to do about it.
kern_return_t resultOf(const Linux::CorpseError& error)
{
    switch (error.failure) {
    case Linux::CorpseFailure::None:
        return KERN_SUCCESS;
    case Linux::CorpseFailure::NoSuchProcess:
        return KERN_FAILURE; // as task_for_pid: the caller asks whether its task is still alive
    case Linux::CorpseFailure::NotPermitted:
        return KERN_NO_ACCESS;
    case Linux::CorpseFailure::SeccompRefuses:
        return KERN_DENIED; // the target's own security policy forbids what a corpse needs
    case Linux::CorpseFailure::Timeout:
        return KERN_OPERATION_TIMED_OUT;
    case Linux::CorpseFailure::TracerMissing:
        return KERN_NOT_SUPPORTED; // this installation cannot make corpses at all
    case Linux::CorpseFailure::Internal:
        break;
    }
    switch (error.errnoValue) {
    case ENOMEM:
    case EMFILE:
    case ENFILE:
    case EAGAIN:
        return KERN_RESOURCE_SHORTAGE;
    default:
        return KERN_FAILURE;
    }
}

// The engine's detail, which for a timeout names the thread and why it would not stop; a process that has gone
// has the one reason that needs no detail.
std::string reasonOf(const Linux::CorpseError& error)
{
    if (error.failure == Linux::CorpseFailure::NoSuchProcess)
        return Linux::ProcessObstacle::describe(Linux::Obstacle::Terminated, 0);
    return error.detail.empty() ? "the snapshot failed for a reason the tracer did not give" : error.detail;
}

} // namespace

extern "C" kern_return_t task_generate_corpse(task_read_t task, mach_port_t* corpse_task_port)
{
    if (!corpse_task_port)
        return KERN_INVALID_ARGUMENT;
    *corpse_task_port = MACH_PORT_NULL;
    auto& space = PortNameSpace::shared();
    auto target = space.lookUpAs<Task>(task);
    if (!target)
        return space.lookUp(task) ? KERN_NOT_SUPPORTED : KERN_INVALID_ARGUMENT; // no corpse of a corpse
    if (!target->isAlive())
        return KERN_FAILURE;
    if (target->pidfd() < 0)
        return KERN_RESOURCE_SHORTAGE; // the own task found no descriptor for its pidfd
    Linux::CorpseError error;
    Linux::ProgramMark program = Linux::ProgramMark::of(target->pid());
    std::shared_ptr<Linux::FrozenClone> corpse = Linux::FrozenClone::create(target->pidfd(), target->pid(), error);
    // A process that runs a new program meanwhile fails the freeze in many ways: the new program is tried once.
    bool ranAnotherProgram = !corpse && program.changed();
    if (ranAnotherProgram && target->isAlive()) {
        program = Linux::ProgramMark::of(target->pid());
        error = {};
        corpse = Linux::FrozenClone::create(target->pidfd(), target->pid(), error);
        ranAnotherProgram = !corpse && program.changed();
    }
    // The code alone cannot say which thread would not stop, or why: the task keeps the words for whoever asks.
    if (corpse)
        target->setCorpseFailure({});
    else if (ranAnotherProgram)
        target->setCorpseFailure("PID " + std::to_string(target->pid()) + " ran a new program (execve) during the snapshot");
    else
        target->setCorpseFailure(reasonOf(error));
    if (!corpse)
        return error.failure == Linux::CorpseFailure::None ? KERN_FAILURE : resultOf(error);
    *corpse_task_port = space.insert(std::make_shared<CorpsePort>(std::move(corpse)));
    return KERN_SUCCESS;
}

extern "C" int zor_linux_task_corpse_failure(task_t task, char* reason, size_t size)
{
    if (reason && size)
        reason[0] = '\0';
    auto target = PortNameSpace::shared().lookUpAs<Task>(task);
    if (!target || target->corpseFailure().empty())
        return 0;
    if (reason && size) {
        const std::string& found = target->corpseFailure();
        size_t kept = std::min(found.size(), size - 1);
        std::memcpy(reason, found.data(), kept);
        reason[kept] = '\0';
    }
    return 1;
}
