// What a corpse is made of, as the tracer helper reports it and the library side keeps it: its threads, its
// VMAs (Vma.h), and why one could not be made.
#pragma once

#include "Vma.h"

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <sys/user.h>
#include <vector>

namespace Zor::Linux {

struct CorpseThread {
    pid_t tid { 0 };
    std::string name;       // the kernel's comm, at most 15 bytes
    char state { '?' };     // the /proc state letter the thread had at the instant of the freeze
    uint64_t userTimeMicroseconds { 0 };
    uint64_t systemTimeMicroseconds { 0 };
    user_regs_struct registers {};
    // The floating-point and vector registers as the kernel's XSAVE area (NT_X86_XSTATE), its size the kernel's;
    // the first 512 bytes are the FXSAVE area (user_fpregs_struct). Empty when the kernel would not give it.
    std::vector<uint8_t> extendedState;
};

enum class CorpseFailure {
    None,
    NoSuchProcess,   // gone before or during the freeze
    NotPermitted,    // the kernel refuses to let us trace it
    SeccompRefuses,  // a seccomp filter could refuse or kill on clone
    Timeout,         // some thread could not be stopped in time (uninterruptible sleep)
    TracerMissing,   // the helper program could not be found or started
    Internal,        // anything else; detail says what
};

struct CorpseError {
    CorpseFailure failure { CorpseFailure::None };
    int errnoValue { 0 };
    std::string detail;
};

} // namespace Zor::Linux
