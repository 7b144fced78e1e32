// What an image's call frame information says of the caller of the code at one pc, consulted in the order libdwfl
// consults it: .eh_frame, then .debug_frame, whose debug file is opened only if need be.
#pragma once

#include <elfutils/libdwfl.h>

#include <cstdint>
#include <optional>

namespace Zor::Stacks {

class CallFrameRules {
public:
    enum class Caller : uint8_t {
        NotDescribed, // no call frame information covers the pc
        None,         // the return address is undefined: the thread's first frame (_start, a thread's start)
        Described,    // a rule says where the return address is
    };

    // The rules compilers write for nearly all code: the frame's address (CFA) is a register plus an offset, and
    // the return address is saved at an offset from it.
    struct Simple {
        unsigned cfaRegister;
        int64_t cfaOffset;
        int64_t returnAddressOffset;
    };

    Caller caller { Caller::NotDescribed };
    std::optional<Simple> simple; // only where a rule describes the caller in that form

    static CallFrameRules at(Dwfl_Module*, uint64_t pc);
};

} // namespace Zor::Stacks
