// A thread's XSAVE area as NT_X86_XSTATE gives it to debuggers. The kernel gives the area in the processor's own
// layout, to the last component the processor has; gdb reads a core's area in Intel's layout, whatever the
// processor, and knows the components up to PKRU. So the components debuggers know move to where they look for
// them (AMD puts AVX-512's where Intel keeps MPX's), the area ends after the last of those the thread's XCR0
// enables, as gcore writes it, and the XCR0 it records names only what it holds. Components past PKRU (AMX's
// tiles) stay, where the processor puts them, only while the thread uses them: they are all they could show,
// and gdb warns of an area longer than it expects.
#pragma once

#include "XsaveLayout.h"

#include <cstdint>
#include <span>
#include <vector>

namespace Zor::Inspector::DebuggerXsaveArea {

// The kernel's area for a thread, laid out as `processor` lays it out, as debuggers read it; an area too short
// to have a header is given back as it is.
std::vector<uint8_t> of(std::span<const uint8_t> kernelArea, const X86::XsaveLayout& processor);

} // namespace Zor::Inspector::DebuggerXsaveArea
