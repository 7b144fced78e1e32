// Where an XSAVE area keeps each state component in the standard (uncompacted) form, the one that ptrace's
// NT_X86_XSTATE, signal frames and core files carry: the FXSAVE area of x87 and SSE first, then a 64-byte header
// whose first word (XSTATE_BV) says which components hold more than their initial state, then each further
// component at an offset of its own. Processors differ there (AMD's AVX-512 components lie where Intel's MPX
// ones do), so a layout is either this processor's, from CPUID leaf 0xD, or one held as a table. The tracer that
// writes signal frames lays them out by the processor's; the inspector moves the components of a core's area to
// where debuggers look for them.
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
    static constexpr unsigned firstExtendedComponent = 2; // x87 and SSE, 0 and 1, lie in the legacy area
    static constexpr unsigned componentCount = 63; // bit 63 of XSTATE_BV names none

    // One component past the legacy area and header: its number (its bit in XCR0 and XSTATE_BV), offset, size.
    struct Component {
        unsigned number;
        uint32_t offset;
        uint32_t size;
    };

    // A layout held as data; a component numbered outside 2 to 62, or placed before the header's end, is left out.
    explicit XsaveLayout(std::span<const Component> components);

    // This processor's layout, asked of CPUID once in a process: a virtual machine answers CPUID slowly, and the
    // tracer must not ask while it holds a process's threads.
    static const XsaveLayout& processor();

    // The components the layout places, x87 and SSE always among them.
    uint64_t components() const { return m_components; }
    // Where a component begins and how long it is; a size of 0 for one the layout does not place.
    uint32_t offsetOf(unsigned component) const;
    uint32_t sizeOf(unsigned component) const;
    // Where the last of these components ends, at least after the header.
    size_t endOf(uint64_t components) const;
    // Room for every component the layout places; 0 for a processor without XSAVE.
    size_t largestSize() const { return m_largestSize; }

    // The components an area holds in other than their initial state (XSTATE_BV); none when it has no header.
    static uint64_t componentsInUse(std::span<const uint8_t> area);

private:
    XsaveLayout() = default;
    void place(const Component& component);

    std::array<Component, componentCount> m_placed {};
    uint64_t m_components { 0x3 };
    size_t m_largestSize { 0 };
};

} // namespace Zor::X86
