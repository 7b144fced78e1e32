#include "DebuggerXsaveArea.h"

#include "XsaveLayout.h"

#include <cstring>

namespace Zor::Inspector::DebuggerXsaveArea {

namespace {

using X86::XsaveLayout;

// The kernel records the XCR0 it enabled in the first word of the software bytes.
constexpr size_t xcr0Offset = XsaveLayout::softwareBytesOffset;
// x87, SSE, AVX, MPX's two, AVX-512's three and PKRU (bit 8 is a supervisor state, never in this area).
constexpr uint64_t debuggerComponents = 0x2ff;

uint64_t wordAt(std::span<const uint8_t> area, size_t offset)
{
    uint64_t word = 0;
    std::memcpy(&word, area.data() + offset, sizeof word);
    return word;
}

} // namespace

std::vector<uint8_t> of(std::span<const uint8_t> kernelArea)
{
    std::vector<uint8_t> whole(kernelArea.begin(), kernelArea.end());
    if (kernelArea.size() < XsaveLayout::legacyAndHeaderSize)
        return whole;
    uint64_t xcr0 = wordAt(kernelArea, xcr0Offset);
    uint64_t kept = xcr0 & debuggerComponents;
    // Nothing past what debuggers know, or some of it in use.
    if (kept == xcr0 || (XsaveLayout::componentsInUse(kernelArea) & ~kept))
        return whole;
    size_t end = XsaveLayout::processor().endOf(kept);
    if (end > kernelArea.size())
        return whole;
    std::vector<uint8_t> area(kernelArea.begin(), kernelArea.begin() + static_cast<ptrdiff_t>(end));
    std::memcpy(area.data() + xcr0Offset, &kept, sizeof kept);
    return area;
}

} // namespace Zor::Inspector::DebuggerXsaveArea
