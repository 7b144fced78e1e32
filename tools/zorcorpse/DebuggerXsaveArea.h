// A thread's XSAVE area as NT_X86_XSTATE gives it to debuggers. The kernel's area runs to the last component the
// processor has (AMX's 8 KiB of tiles on recent ones), and gdb, which knows the components up to PKRU, warns of
// an unexpected size on a note longer than those. When the components past PKRU hold their initial state, which
// the area's XSTATE_BV says and which is all they could show, the area ends after PKRU's (or the last one the
// thread's XCR0 enables), and the XCR0 it records leaves them out: the size gdb writes and expects. A thread that
// uses them keeps the kernel's whole area.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace Zor::Inspector {

class DebuggerXsaveArea {
public:
    // Asks the processor where it puts each component once: CPUID is slow in a virtual machine, and a core
    // may have thousands of threads.
    DebuggerXsaveArea();

    std::vector<uint8_t> of(std::span<const uint8_t> kernelArea) const;

private:
    size_t endOfComponents(uint64_t components) const;

    // Of components 0 to 9: where each ends in this processor's standard layout, 0 when it has none.
    std::array<size_t, 10> m_componentEnds {};
};

} // namespace Zor::Inspector
