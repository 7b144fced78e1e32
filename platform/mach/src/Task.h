// A task port: one process, held through a pidfd so that the right never names a later process
// that happens to get the same pid.
#pragma once

#include "PortObject.h"

#include <UniqueFd.h>
#include <mach/kern_return.h>

#include <memory>
#include <string>
#include <sys/types.h>

namespace Zor::Mach {

using Linux::UniqueFd;

class Task final : public PortObject {
public:
    // The task of pid if the kernel would let this process ptrace it, else nothing and the reason in result.
    static std::shared_ptr<Task> open(pid_t pid, kern_return_t& result);
    // This process's own task.
    static std::shared_ptr<Task> own();

    pid_t pid() const { return m_pid; }
    int pidfd() const { return m_pidfd.get(); }
    bool isOwn() const { return m_isOwn; }
    // False once the process has exited; a zombie has exited.
    bool isAlive() const;

    // Why the last corpse of this task could not be made, as the tracer found it; empty after a success.
    const std::string& corpseFailure() const { return m_corpseFailure; }
    void setCorpseFailure(std::string reason) { m_corpseFailure = std::move(reason); }

    Task(pid_t pid, UniqueFd pidfd, bool isOwn);

private:
    pid_t m_pid;
    UniqueFd m_pidfd;
    bool m_isOwn;
    std::string m_corpseFailure;
};

} // namespace Zor::Mach
