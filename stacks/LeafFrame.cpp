#include "stacks/LeafFrame.h"

#include "stacks/CallFrameRules.h"

#include <cstring>

namespace Zor::Stacks {

// push %rbp; mov %rsp,%rbp at the function's start (after an endbr64), and the pc past the push.
bool LeafFrame::setsUpFramePointer(StackMemory& memory, uint64_t functionStart, uint64_t pc)
{
    static constexpr uint8_t endbr64[] = { 0xf3, 0x0f, 0x1e, 0xfa };
    static constexpr uint8_t pushMove[] = { 0x55, 0x48, 0x89, 0xe5 };
    uint8_t code[sizeof endbr64 + sizeof pushMove];
    if (!memory.read(functionStart, code, sizeof code))
        return true; // unknown code: leave it to the frame pointers
    size_t push = std::memcmp(code, endbr64, sizeof endbr64) == 0 ? sizeof endbr64 : 0;
    return std::memcmp(code + push, pushMove, sizeof pushMove) == 0 && pc > functionStart + push;
}

std::optional<LeafFrame::Caller> LeafFrame::callerOf(Dwfl* dwfl, StackMemory& memory, const user_regs_struct& registers)
{
    // Code outside any image (JIT code) keeps frame pointers if anything.
    Dwfl_Module* module = dwfl_addrmodule(dwfl, registers.rip);
    if (!module || CallFrameRules::at(module, registers.rip).caller != CallFrameRules::Caller::NotDescribed)
        return std::nullopt;
    GElf_Off offset = 0;
    GElf_Sym symbol;
    if (!dwfl_module_addrinfo(module, registers.rip, &offset, &symbol, nullptr, nullptr, nullptr))
        return std::nullopt;
    if (setsUpFramePointer(memory, registers.rip - offset, registers.rip))
        return std::nullopt;
    std::optional<uint64_t> returnAddress = memory.word(registers.rsp);
    if (!returnAddress)
        return std::nullopt;
    return Caller { *returnAddress, registers.rsp + 8 };
}

} // namespace Zor::Stacks
