/*
 * Builds a table of where each extended state component sits in a standard-form XSAVE area, from
 * CPUID or from a given list, and answers questions of offset, size and extent from it. Both
 * sources go through place(), which turns away entries that cannot lie past the header and sets
 * the component's bit together with its entry. A component that was not placed therefore reads as
 * offset 0 and size 0, and endOf() gains nothing from it.
 */
#include "XsaveLayout.h"

#include <algorithm>
#include <cpuid.h>
#include <cstring>

namespace Zor::X86 {

namespace {

constexpr unsigned xsaveLeaf = 0xd;
constexpr unsigned supervisorComponent = 0x1; // ECX of a component's subleaf: not in the standard layout

} // namespace

XsaveLayout::XsaveLayout(std::span<const Component> components)
{
    for (const Component& component : components)
        place(component);
    // This has to follow the loop, since endOf() sees just what has been placed by then.
    m_largestSize = endOf(m_components);
}

void XsaveLayout::place(const Component& component)
{
    // A number above 62 would index past the array, and a size of 0 is how sizeOf() reports a
    // component that is not placed. A repeated number overwrites the earlier entry.
    if (component.number < firstExtendedComponent || component.number >= componentCount || !component.size
        || component.offset < legacyAndHeaderSize)
        return;
    m_placed[component.number] = component;
    m_components |= 1ull << component.number;
}

const XsaveLayout& XsaveLayout::processor()
{
    static const XsaveLayout layout = [] {
        XsaveLayout asked;
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        // Subleaf 0's ECX: the size with every user component the processor supports enabled.
        if (!__get_cpuid_count(xsaveLeaf, 0, &eax, &ebx, &ecx, &edx))
            return asked;
        asked.m_largestSize = ecx;
        for (unsigned number = firstExtendedComponent; number < componentCount; ++number) {
            unsigned size = 0, offset = 0, flags = 0;
            if (__get_cpuid_count(xsaveLeaf, number, &size, &offset, &flags, &edx) && !(flags & supervisorComponent))
                asked.place({ number, offset, size });
        }
        return asked;
    }();
    return layout;
}

uint32_t XsaveLayout::offsetOf(unsigned component) const
{
    return component < componentCount ? m_placed[component].offset : 0;
}

uint32_t XsaveLayout::sizeOf(unsigned component) const
{
    return component < componentCount ? m_placed[component].size : 0;
}

size_t XsaveLayout::endOf(uint64_t components) const
{
    size_t end = legacyAndHeaderSize;
    for (unsigned number = firstExtendedComponent; number < componentCount; ++number) {
        if (components >> number & 1)
            end = std::max(end, size_t(m_placed[number].offset) + m_placed[number].size);
    }
    return end;
}

uint64_t XsaveLayout::componentsInUse(std::span<const uint8_t> area)
{
    uint64_t inUse = 0;
    // Below 576 bytes there is no whole header, and the result stays 0. The copy works at any
    // alignment of the area.
    if (area.size() >= legacyAndHeaderSize)
        std::memcpy(&inUse, area.data() + headerOffset, sizeof inUse);
    return inUse;
}

} // namespace Zor::X86
