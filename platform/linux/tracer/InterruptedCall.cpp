#include "InterruptedCall.h"

#include <sys/syscall.h>

namespace Zor::Linux::InterruptedCall {

bool cutShortBySignal(long result)
{
    return result == -512 || result == -513 || result == -514 || result == -516;
}

user_regs_struct woundBack(const user_regs_struct& own)
{
    user_regs_struct registers = own;
    registers.rax = own.orig_rax;
    registers.rip -= syscallInstructionLength;
    return registers;
}

bool failsWithEintrAfterAnyStop(long call)
{
    switch (call) {
    case SYS_epoll_wait:
    case SYS_epoll_pwait:
    case SYS_epoll_pwait2:
    case SYS_rt_sigtimedwait:
    case SYS_semop:
    case SYS_semtimedop:
    case SYS_io_getevents:
    case SYS_io_pgetevents:
    // Socket calls fail so only under a receive or send timeout; without one they report ERESTARTSYS.
    case SYS_accept:
    case SYS_accept4:
    case SYS_recvfrom:
    case SYS_recvmsg:
    case SYS_recvmmsg:
    case SYS_sendto:
    case SYS_sendmsg:
    case SYS_sendmmsg:
        return true;
    default:
        return false;
    }
}

bool swapsSignalMask(long call)
{
    switch (call) {
    case SYS_rt_sigsuspend:
    case SYS_ppoll:
    case SYS_pselect6:
    case SYS_epoll_pwait:
    case SYS_epoll_pwait2:
    case SYS_io_pgetevents:
        return true;
    default:
        return false;
    }
}

} // namespace Zor::Linux::InterruptedCall
