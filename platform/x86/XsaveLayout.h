// Where the processor's XSAVE area keeps each state component in the standard (uncompacted) form, the one that
// ptrace's NT_X86_XSTATE, signal frames and core files carry: the FXSAVE area of x87 and SSE first, then a 64-byte
// header whose first word (XSTATE_BV) says which components hold more than their initial state, then each further
// component where CPUID leaf 0xD puts it. The tracer that writes signal frames and the inspector that writes cores
// both lay areas out by it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace Zor::X86 {

class XsaveLayout {
public:
    static constexpr size_t legacyAreaSize = 512;
    // Bytes of the legacy area the processor leaves to software: the kernel records there what it enabled.
    static constexpr size_t softwareBytesOffset = 464;
    static constexpr size_t headerOffset = legacyAreaSize; // XSTATE_BV, its first word
    static constexpr size_t headerSize = 64;
    static constexpr size_t legacyAndHeaderSize = legacyAreaSize + headerSize;

    // This processor's layout, asked of CPUID once in a process: a virtual machine answers CPUID slowly, and the
    // tracer must not ask while it holds a process's threads.
    static const XsaveLayout& processor();

    // Where the last of these components ends, at least after the header (x87 and SSE lie in the legacy area).
    size_t endOf(uint64_t components) const;
    // Room for every component the processor has, whichever of them the kernel enabled; 0 without XSAVE.
    size_t largestSize() const { return m_largestSize; }

    // The components an area holds in other than their initial state (XSTATE_BV); none when it has no header.
    static uint64_t componentsInUse(std::span<const uint8_t> area);

private:
    XsaveLayout();

    static constexpr unsigned componentCount = 63; // bit 63 of XSTATE_BV names none

    // Where each component ends; 0 for x87 and SSE, and for one the processor lacks or keeps to the kernel.
    std::array<uint32_t, componentCount> m_ends {};
    size_t m_largestSize { 0 };
};

} // namespace Zor::X86
