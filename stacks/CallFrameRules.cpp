/*
 * Asks libdw for the unwind row that covers a pc and reduces it to a register and two offsets
 * where its form allows. The lookup goes from at() through rulesIn(), once for each table, to
 * simpleRules(), which gives nothing for a form it does not know, so the caller is still described
 * but has no simple rule.
 */
#include "stacks/CallFrameRules.h"

#include <dwarf.h>
#include <elfutils/libdw.h>

#include <cstdlib>
#include <memory>

namespace Zor::Stacks {

namespace {

// libdw allocates the frame with malloc and leaves it to the caller to free.
struct FrameFree {
    void operator()(Dwarf_Frame* frame) const { std::free(frame); }
};

// On x86-64, a CFA of breg7 with 16 and a return address at the CFA plus -8 give { 7, 16, -8 }.
std::optional<CallFrameRules::Simple> simpleRules(Dwarf_Frame* frame, int returnAddress)
{
    Dwarf_Op* ops = nullptr;
    size_t count = 0;
    if (dwarf_frame_cfa(frame, &ops, &count) != 0 || count != 1)
        return std::nullopt;
    CallFrameRules::Simple simple {};
    // bregx carries the register and offset as two operands; breg0 to breg31 have the register in
    // the opcode and only the offset as an operand.
    if (ops[0].atom == DW_OP_bregx)
        simple = { unsigned(ops[0].number), int64_t(ops[0].number2), 0 };
    else if (ops[0].atom >= DW_OP_breg0 && ops[0].atom <= DW_OP_breg31)
        simple = { unsigned(ops[0].atom - DW_OP_breg0), int64_t(ops[0].number), 0 };
    else
        return std::nullopt;
    Dwarf_Op scratch[3];
    if (dwarf_frame_register(frame, returnAddress, scratch, &ops, &count) != 0 || count == 0
        || ops[0].atom != DW_OP_call_frame_cfa)
        return std::nullopt;
    // The saved place: the CFA itself, or the CFA and a constant added.
    if (count == 2 && ops[1].atom == DW_OP_plus_uconst)
        simple.returnAddressOffset = int64_t(ops[1].number);
    else if (count == 3 && ops[1].atom == DW_OP_consts && ops[2].atom == DW_OP_plus)
        simple.returnAddressOffset = int64_t(ops[1].number);
    else if (count != 1)
        return std::nullopt;
    return simple;
}

// Nothing when the table does not cover the pc.
std::optional<CallFrameRules> rulesIn(Dwarf_CFI* cfi, Dwarf_Addr bias, uint64_t pc)
{
    Dwarf_Frame* found = nullptr;
    // The table is searched by the image's own addresses: with a bias of 0x7f0000000000, pc
    // 0x7f0000001234 is looked up as 0x1234.
    if (!cfi || dwarf_cfi_addrframe(cfi, pc - bias, &found) != 0)
        return std::nullopt;
    std::unique_ptr<Dwarf_Frame, FrameFree> frame(found);
    CallFrameRules rules;
    rules.caller = CallFrameRules::Caller::Described;
    Dwarf_Addr start = 0;
    Dwarf_Addr end = 0;
    bool signalFrame = false;
    int returnAddress = dwarf_frame_info(frame.get(), &start, &end, &signalFrame);
    Dwarf_Op scratch[3];
    Dwarf_Op* ops = nullptr;
    size_t count = 0;
    // If the register's rule cannot be read, the pc still counts as described, without a simple
    // form.
    if (returnAddress < 0 || dwarf_frame_register(frame.get(), returnAddress, scratch, &ops, &count) != 0)
        return rules;
    // An empty rule that points at the caller's array is "undefined"; one with no array is "same value".
    if (count == 0 && ops == scratch)
        rules.caller = CallFrameRules::Caller::None;
    else
        rules.simple = simpleRules(frame.get(), returnAddress);
    return rules;
}

} // namespace

CallFrameRules CallFrameRules::at(Dwfl_Module* module, uint64_t pc)
{
    Dwarf_Addr bias = 0;
    Dwarf_CFI* cfi = dwfl_module_eh_cfi(module, &bias);
    // A row that covers the pc ends the search even when it has no simple form; the second table
    // is opened only when the first has no row.
    if (std::optional<CallFrameRules> rules = rulesIn(cfi, bias, pc))
        return *rules;
    cfi = dwfl_module_dwarf_cfi(module, &bias);
    return rulesIn(cfi, bias, pc).value_or(CallFrameRules {});
}

} // namespace Zor::Stacks
