// The system call a thread is in, from /proc/PID/task/TID/syscall (readable by whoever may trace the thread).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <sys/types.h>

namespace Zor::Linux {

struct TaskSyscall {
    long number { -1 };         // -1: blocked outside any system call
    uint64_t firstArgument { 0 };

    // Nothing, with errno set, when the file cannot be read or parsed, or the thread is running ("running").
    static std::optional<TaskSyscall> read(pid_t pid, pid_t tid);
    static std::optional<TaskSyscall> parse(std::string_view text);
};

} // namespace Zor::Linux
