#include "DebuggerXsaveArea.h"

#include <algorithm>
#include <cpuid.h>
#include <cstring>

namespace Zor::Inspector {

namespace {

// Where the XSAVE area's header and the kernel's record of XCR0 lie (the latter in bytes the FXSAVE layout leaves
// to software), and the size of the legacy area with the header.
constexpr size_t xcr0Offset = 464;
constexpr size_t xstateBvOffset = 512;
constexpr size_t legacyAndHeaderSize = 576;
// x87, SSE, AVX, MPX's two, AVX-512's three and PKRU (bit 8 is a supervisor state, never in this area).
constexpr uint64_t debuggerComponents = 0x2ff;
constexpr unsigned firstExtendedComponent = 2;
constexpr unsigned lastDebuggerComponent = 9;

uint64_t wordAt(std::span<const uint8_t> area, size_t offset)
{
    uint64_t word = 0;
    std::memcpy(&word, area.data() + offset, sizeof word);
    return word;
}

} // namespace

DebuggerXsaveArea::DebuggerXsaveArea()
{
    // CPUID leaf 0xD gives each user component's size and offset in the standard layout.
    for (unsigned component = firstExtendedComponent; component <= lastDebuggerComponent; ++component) {
        unsigned size = 0, offset = 0, ecx = 0, edx = 0;
        if (__get_cpuid_count(0xd, component, &size, &offset, &ecx, &edx) && size)
            m_componentEnds[component] = size_t(offset) + size;
    }
}

// The end of the last of the components.
size_t DebuggerXsaveArea::endOfComponents(uint64_t components) const
{
    size_t end = legacyAndHeaderSize;
    for (unsigned component = firstExtendedComponent; component <= lastDebuggerComponent; ++component)
        if (components >> component & 1)
            end = std::max(end, m_componentEnds[component]);
    return end;
}

std::vector<uint8_t> DebuggerXsaveArea::of(std::span<const uint8_t> kernelArea) const
{
    std::vector<uint8_t> whole(kernelArea.begin(), kernelArea.end());
    if (kernelArea.size() < legacyAndHeaderSize)
        return whole;
    uint64_t xcr0 = wordAt(kernelArea, xcr0Offset);
    uint64_t kept = xcr0 & debuggerComponents;
    // Nothing past what debuggers know, or some of it in use.
    if (kept == xcr0 || (wordAt(kernelArea, xstateBvOffset) & ~kept))
        return whole;
    size_t end = endOfComponents(kept);
    if (end > kernelArea.size())
        return whole;
    std::vector<uint8_t> area(kernelArea.begin(), kernelArea.begin() + static_cast<ptrdiff_t>(end));
    std::memcpy(area.data() + xcr0Offset, &kept, sizeof kept);
    return area;
}

} // namespace Zor::Inspector
