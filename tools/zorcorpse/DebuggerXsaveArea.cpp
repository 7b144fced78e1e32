#include "DebuggerXsaveArea.h"

#include <algorithm>
#include <cstring>

namespace Zor::Inspector::DebuggerXsaveArea {

namespace {

using X86::XsaveLayout;

// The kernel records the XCR0 it enabled in the first word of the software bytes.
constexpr size_t xcr0Offset = XsaveLayout::softwareBytesOffset;
constexpr uint64_t legacyComponents = 0x3;

// Where debuggers look for the components they know, on every processor: Intel's offsets. gdb 13 reads a core's
// area by no other layout, and its gcore writes this one; gdbs that tell layouts apart by a core's area size
// take these sizes for this layout. Component 8 is a supervisor state, never in this area.
constexpr XsaveLayout::Component debuggerComponents[] = {
    { 2, 576, 256 }, // AVX: the upper halves of ymm0-15
    { 3, 960, 64 }, // MPX: the bound registers
    { 4, 1024, 64 }, // MPX: its configuration and status
    { 5, 1088, 64 }, // AVX-512: the opmasks k0-7
    { 6, 1152, 512 }, // AVX-512: the upper halves of zmm0-15
    { 7, 1664, 1024 }, // AVX-512: zmm16-31
    { 9, 2688, 8 }, // PKRU
};

uint64_t wordAt(std::span<const uint8_t> area, size_t offset)
{
    uint64_t word = 0;
    std::memcpy(&word, area.data() + offset, sizeof word);
    return word;
}

bool has(uint64_t components, unsigned number)
{
    return components >> number & 1;
}

// The enabled components the area holds whole where the processor puts them.
uint64_t componentsHeld(std::span<const uint8_t> kernelArea, uint64_t enabled, const XsaveLayout& processor)
{
    uint64_t held = enabled & legacyComponents;
    for (unsigned number = XsaveLayout::firstExtendedComponent; number < XsaveLayout::componentCount; ++number) {
        uint32_t size = processor.sizeOf(number);
        if (has(enabled, number) && size && size_t(processor.offsetOf(number)) + size <= kernelArea.size())
            held |= 1ull << number;
    }
    return held;
}

// Those debuggers read at the size the processor saves them (every processor's, for all of them).
uint64_t componentsDebuggersRead(uint64_t held, const XsaveLayout& processor, const XsaveLayout& debuggers)
{
    uint64_t read = held & legacyComponents;
    for (unsigned number = XsaveLayout::firstExtendedComponent; number < XsaveLayout::componentCount; ++number) {
        if (has(held & debuggers.components(), number) && debuggers.sizeOf(number) == processor.sizeOf(number))
            read |= 1ull << number;
    }
    return read;
}

// Those debuggers do not know, kept where the processor puts them while one of them is in use, if that lies
// past every component debuggers know (as AMX's tiles do); none otherwise.
uint64_t componentsPastThem(uint64_t held, uint64_t inUse, const XsaveLayout& processor, const XsaveLayout& debuggers)
{
    uint64_t past = 0;
    for (unsigned number = XsaveLayout::firstExtendedComponent; number < XsaveLayout::componentCount; ++number) {
        if (has(held & ~debuggers.components(), number) && processor.offsetOf(number) >= debuggers.largestSize())
            past |= 1ull << number;
    }
    return inUse & past ? past : 0;
}

} // namespace

std::vector<uint8_t> of(std::span<const uint8_t> kernelArea, const XsaveLayout& processor)
{
    if (kernelArea.size() < XsaveLayout::legacyAndHeaderSize)
        return { kernelArea.begin(), kernelArea.end() };
    const XsaveLayout debuggers(debuggerComponents);
    uint64_t held = componentsHeld(kernelArea, wordAt(kernelArea, xcr0Offset), processor);
    uint64_t inUse = XsaveLayout::componentsInUse(kernelArea) & held;
    uint64_t known = componentsDebuggersRead(held, processor, debuggers);
    uint64_t past = componentsPastThem(held, inUse, processor, debuggers);

    // Zeros wherever no component is kept, as gcore leaves them.
    std::vector<uint8_t> area(std::max(debuggers.endOf(known), processor.endOf(past)));
    std::copy_n(kernelArea.begin(), XsaveLayout::legacyAndHeaderSize, area.begin());
    for (unsigned number = XsaveLayout::firstExtendedComponent; number < XsaveLayout::componentCount; ++number) {
        if (!has(known | past, number))
            continue;
        const XsaveLayout& to = has(known, number) ? debuggers : processor;
        std::copy_n(kernelArea.begin() + processor.offsetOf(number), processor.sizeOf(number),
            area.begin() + to.offsetOf(number));
    }
    uint64_t kept = known | past;
    uint64_t keptInUse = inUse & kept;
    std::memcpy(area.data() + xcr0Offset, &kept, sizeof kept);
    std::memcpy(area.data() + XsaveLayout::headerOffset, &keptInUse, sizeof keptInUse);
    return area;
}

} // namespace Zor::Inspector::DebuggerXsaveArea
