// A thread's XSAVE area as NT_X86_XSTATE gives it to debuggers. The kernel's area runs to the last component the
// processor has (AMX's 8 KiB of tiles on recent ones), and gdb, which knows the components up to PKRU, warns of
// an unexpected size on a note longer than those. When the components past PKRU hold their initial state, which
// the area's XSTATE_BV says and which is all they could show, the area ends after PKRU's (or the last one the
// thread's XCR0 enables), and the XCR0 it records leaves them out: the size gdb writes and expects. A thread that
// uses them keeps the kernel's whole area.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace Zor::Inspector::DebuggerXsaveArea {

std::vector<uint8_t> of(std::span<const uint8_t> kernelArea);

} // namespace Zor::Inspector::DebuggerXsaveArea
