// What keeps a process from being traced, or one of its threads from stopping, whatever the privilege: the
// states that /proc shows and no permission overcomes. One table takes a state to its reason; the readers find
// the state of a live process or thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

namespace Zor::Linux {

enum class Obstacle {
    None,
    Terminated,           // gone, or past being a zombie
    Zombie,               // exited, waiting for its parent to reap it
    UninterruptibleSleep, // a thread in D state: no stop happens until it wakes
    VforkParent,          // a thread in vfork: it waits, unstoppable, until the child execs or exits
};

namespace ProcessObstacle {

// What a process as a whole shows: nothing read (gone), the state of its main thread, and how many of its threads
// have not exited. A main thread that ended with pthread_exit while others run leaves a live process.
Obstacle ofProcess(std::optional<char> mainThreadState, size_t liveThreads);
// What one thread shows: its state and, when known, the system call it is in with its first argument.
Obstacle ofThread(char state, std::optional<long> syscall, uint64_t firstArgument);

// The reason in words, for the process pid or the thread tid: "PID 12 has exited (zombie)".
std::string describe(Obstacle, pid_t id);

// The obstacle of a process or a thread of it, read now; nothing when none of the known ones applies.
std::optional<std::string> findInProcess(pid_t pid);
std::optional<std::string> findInThread(pid_t pid, pid_t tid);

} // namespace ProcessObstacle

} // namespace Zor::Linux
