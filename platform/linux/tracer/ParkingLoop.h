// The code a held corpse waits in between the calls injected into it, on two pages of its own: a loop that sleeps in
// poll() on a pidfd of the caller and ends the corpse once the caller has gone, and a `syscall; jmp` back into that
// loop that the injected calls run at. Should the helper die, mid-call or between calls, the corpse, whose signals
// are all blocked, goes on sleeping there: a live child of the target that no wait reaps, until the caller's reaper
// kills it while every thread of the target is stopped. The corpse is our private copy and never becomes the target
// again, so code of ours in it touches nothing of the target's.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/user.h>

namespace Zor::Linux {

class ParkingLoop {
public:
    // Both pages: the code's (read and execute, once written) and the data's (the poll's pollfd, and scratch room
    // for the calls that pass the caller's pidfd in).
    static constexpr uint64_t pages = 2;

    // The loop at base, the address of the pages mapped in the corpse.
    explicit ParkingLoop(uint64_t base);

    uint64_t base() const { return m_base; }
    uint64_t length() const;
    uint64_t dataPage() const;
    // Writes the code and a pollfd with no descriptor yet (poll ignores it and sleeps on) into the corpse's pages,
    // both still writable.
    bool lay(pid_t corpse) const;
    // Has the loop watch a descriptor the corpse holds: its end ends the corpse.
    bool watch(pid_t corpse, int descriptor) const;
    // Where injected calls run: the syscall instruction followed by a jump back into the loop.
    uint64_t callSite() const;
    // The registers of a thread asleep in the loop: from own, with its instruction pointer at the loop's start and
    // no call of its own to restart.
    user_regs_struct parked(const user_regs_struct& own) const;

    // Scratch room on the data page: for socketpair()'s two descriptors, and for a recvmsg() header (one byte, room
    // for one descriptor).
    uint64_t socketPair() const;
    // The two descriptors a socketpair() into that room made; nothing if they cannot be read.
    std::optional<std::pair<int, int>> socketPairMade(pid_t corpse) const;
    uint64_t messageHeader() const;
    bool layMessageHeader(pid_t corpse) const;
    // The descriptor a recvmsg() into that header passed the corpse; -1 if none.
    int passedDescriptor(pid_t corpse) const;

private:
    static bool write(pid_t, uint64_t address, const void*, size_t);
    static bool read(pid_t, uint64_t address, void*, size_t);

    uint64_t m_base;
};

} // namespace Zor::Linux
