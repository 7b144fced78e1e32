/*
 * Asks CPUID leaf 0xD where each extended XSAVE component lies and keeps the end offsets in a
 * table. The constructor fills it when the shared instance is first used; after that, lookups read
 * the table without another CPUID.
 */
#include "XsaveLayout.h"

#include <algorithm>
#include <cpuid.h>
#include <cstring>

namespace Zor::X86 {

namespace {

constexpr unsigned xsaveLeaf = 0xd;
constexpr unsigned firstExtendedComponent = 2;
constexpr unsigned supervisorComponent = 0x1; // ECX of a component's subleaf: not in the standard layout

} // namespace

XsaveLayout::XsaveLayout()
{
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // Subleaf 0's ECX: the size with every user component the processor supports enabled.
    if (!__get_cpuid_count(xsaveLeaf, 0, &eax, &ebx, &ecx, &edx))
        return;
    m_largestSize = ecx;
    for (unsigned component = firstExtendedComponent; component < componentCount; ++component) {
        unsigned size = 0, offset = 0, flags = 0;
        if (__get_cpuid_count(xsaveLeaf, component, &size, &offset, &flags, &edx) && size
            && !(flags & supervisorComponent))
            m_ends[component] = offset + size;
    }
}

const XsaveLayout& XsaveLayout::processor()
{
    static const XsaveLayout layout;
    return layout;
}

size_t XsaveLayout::endOf(uint64_t components) const
{
    size_t end = legacyAndHeaderSize;
    for (unsigned component = firstExtendedComponent; component < componentCount; ++component) {
        // Takes the furthest end, not a sum: for 0x7 with AVX ending at 832, the result goes from
        // 576 to 832. A component whose end is 0 changes nothing.
        if (components >> component & 1)
            end = std::max(end, size_t(m_ends[component]));
    }
    return end;
}

uint64_t XsaveLayout::componentsInUse(std::span<const uint8_t> area)
{
    uint64_t inUse = 0;
    if (area.size() >= legacyAndHeaderSize)
        std::memcpy(&inUse, area.data() + headerOffset, sizeof inUse);
    return inUse;
}

} // namespace Zor::X86
