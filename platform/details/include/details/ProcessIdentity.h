// Who a process is, as a core file's NT_PRPSINFO note tells it.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace Zor::Corpse {

struct ProcessIdentity {
    pid_t pid { 0 };
    pid_t parentPid { 0 };
    pid_t processGroup { 0 };
    pid_t session { 0 };
    uid_t uid { 0 };           // real
    gid_t gid { 0 };           // real
    int nice { 0 };
    uint32_t kernelFlags { 0 }; // the kernel's PF_* word
    char state { 0 };          // the /proc state letter: R, S, D, T, t, Z, X, I
    std::string command;       // the kernel's comm, at most 15 bytes
    std::string arguments;     // the command line, arguments joined by spaces, cut to 79 bytes
};

} // namespace Zor::Corpse
