// The XSAVE area a core gives debuggers, from the kernel's areas on known processors: each component moved to where
// gdb reads it, the area ended where gdb expects it to, and XCR0 and XSTATE_BV naming what it holds.
#include "DebuggerXsaveArea.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace Zor::Inspector;
using Zor::X86::XsaveLayout;

namespace {

using Components = std::vector<XsaveLayout::Component>;

// What CPUID leaf 0xD says of the user components of these processors.
const Components intelWithAmx { { 2, 576, 256 }, { 5, 1088, 64 }, { 6, 1152, 512 }, { 7, 1664, 1024 },
    { 9, 2688, 8 }, { 17, 2752, 64 }, { 18, 2816, 8192 } }; // Sapphire Rapids
const Components intelWithMpx { { 2, 576, 256 }, { 3, 960, 64 }, { 4, 1024, 64 }, { 5, 1088, 64 },
    { 6, 1152, 512 }, { 7, 1664, 1024 }, { 9, 2688, 8 } }; // Skylake-SP
const Components amdWithAvx512 { { 2, 576, 256 }, { 5, 832, 64 }, { 6, 896, 512 }, { 7, 1408, 1024 },
    { 9, 2432, 8 } }; // Zen 4
const Components amdWithAvx2 { { 2, 576, 256 }, { 9, 2432, 8 } }; // Zen 3
const Components intelWithAvx2 { { 2, 576, 256 } }; // Haswell

// Where gdb reads each component on every processor.
const Components debuggers { { 2, 576, 256 }, { 3, 960, 64 }, { 4, 1024, 64 }, { 5, 1088, 64 }, { 6, 1152, 512 },
    { 7, 1664, 1024 }, { 9, 2688, 8 } };

constexpr uint64_t amxTiles = 3ull << 17;

uint8_t legacyByte(size_t at)
{
    return static_cast<uint8_t>(at * 7 + 3);
}

// Byte `at` of component `number`: unlike any other component's at the same place.
uint8_t componentByte(unsigned number, size_t at)
{
    return static_cast<uint8_t>(number * 37 + at * 3 + 1);
}

uint64_t wordAt(const std::vector<uint8_t>& area, size_t offset)
{
    uint64_t word = 0;
    std::memcpy(&word, area.data() + offset, sizeof word);
    return word;
}

void putWord(std::vector<uint8_t>& area, size_t offset, uint64_t word)
{
    std::memcpy(area.data() + offset, &word, sizeof word);
}

// The kernel's area for a thread: the processor's layout to its end, each component's bytes its own, and what lies
// between components marked, so that a byte taken from there shows.
std::vector<uint8_t> kernelArea(const Components& processor, uint64_t xcr0, uint64_t xstateBv)
{
    std::vector<uint8_t> area(XsaveLayout(processor).largestSize(), 0xee);
    for (size_t at = 0; at < XsaveLayout::legacyAndHeaderSize; ++at)
        area[at] = legacyByte(at);
    for (const XsaveLayout::Component& component : processor) {
        for (size_t at = 0; at < component.size; ++at)
            area[component.offset + at] = componentByte(component.number, at);
    }
    putWord(area, XsaveLayout::softwareBytesOffset, xcr0);
    putWord(area, XsaveLayout::headerOffset, xstateBv);
    putWord(area, XsaveLayout::headerOffset + 8, 0); // XCOMP_BV: the standard layout
    return area;
}

// Each component of `expectedXcr0` in the debuggers' place (or, if they know none, the processor's), whole; the
// legacy area and header as the kernel gave them but for XCR0 and XSTATE_BV; zeros everywhere else.
void expectComponentsWhereDebuggersReadThem(const std::vector<uint8_t>& area, const std::vector<uint8_t>& kernel,
    const Components& processor, uint64_t expectedXcr0)
{
    std::vector<bool> placed(area.size());
    for (unsigned number = XsaveLayout::firstExtendedComponent; number < XsaveLayout::componentCount; ++number) {
        if (!(expectedXcr0 >> number & 1))
            continue;
        const XsaveLayout::Component* where = nullptr;
        for (const Components* layout : { &debuggers, &processor }) {
            for (const XsaveLayout::Component& component : *layout)
                where = !where && component.number == number ? &component : where;
        }
        ASSERT_NE(where, nullptr) << "component " << number;
        ASSERT_LE(where->offset + where->size, area.size()) << "component " << number;
        size_t wrong = 0;
        for (size_t at = 0; at < where->size; ++at) {
            wrong += area[where->offset + at] != componentByte(number, at);
            placed[where->offset + at] = true;
        }
        EXPECT_EQ(wrong, 0u) << "bytes of component " << number << " at " << where->offset;
    }
    size_t unplacedNonZero = 0;
    for (size_t at = XsaveLayout::legacyAndHeaderSize; at < area.size(); ++at)
        unplacedNonZero += !placed[at] && area[at];
    EXPECT_EQ(unplacedNonZero, 0u) << "bytes outside every component kept";
    size_t legacyChanged = 0;
    for (size_t at = 0; at < XsaveLayout::legacyAndHeaderSize; ++at) {
        bool rewritten = (at >= XsaveLayout::softwareBytesOffset && at < XsaveLayout::softwareBytesOffset + 8)
            || (at >= XsaveLayout::headerOffset && at < XsaveLayout::headerOffset + 8);
        legacyChanged += !rewritten && area[at] != kernel[at];
    }
    EXPECT_EQ(legacyChanged, 0u) << "bytes of the legacy area and header other than XCR0 and XSTATE_BV";
}

TEST(DebuggerXsaveArea, EachComponentMovesWhereDebuggersReadIt)
{
    const struct {
        const char* processor;
        const Components& layout;
        uint64_t xcr0;
        uint64_t xstateBv;
        size_t size; // what gdb expects of the XCR0 the area records
        uint64_t recordedXcr0;
    } cases[] = {
        { "Intel with AMX, the tiles unused", intelWithAmx, 0x602e7, 0x2e7, 2696, 0x2e7 },
        { "Intel with AMX, only the masks and SSE in use", intelWithAmx, 0x602e7, 0x22, 2696, 0x2e7 },
        { "Intel with MPX and AVX-512", intelWithMpx, 0x2ff, 0x2ff, 2696, 0x2ff },
        { "Intel with MPX not enabled", intelWithMpx, 0x2e7, 0x2e7, 2696, 0x2e7 },
        { "AMD with AVX-512", amdWithAvx512, 0x2e7, 0x2e7, 2696, 0x2e7 },
        { "AMD with AVX-512, no PKRU (a virtual machine)", amdWithAvx512, 0xe7, 0xa6, 2688, 0xe7 },
        { "AMD with AVX2 and PKRU", amdWithAvx2, 0x207, 0x207, 2696, 0x207 },
        { "Intel with AVX2", intelWithAvx2, 0x7, 0x7, 832, 0x7 },
        { "AVX not enabled", intelWithAvx2, 0x3, 0x3, 576, 0x3 },
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.processor);
        std::vector<uint8_t> kernel = kernelArea(test.layout, test.xcr0, test.xstateBv);
        std::vector<uint8_t> area = DebuggerXsaveArea::of(kernel, XsaveLayout(test.layout));
        ASSERT_EQ(area.size(), test.size);
        EXPECT_EQ(wordAt(area, XsaveLayout::softwareBytesOffset), test.recordedXcr0);
        EXPECT_EQ(XsaveLayout::componentsInUse(area), test.xstateBv & test.recordedXcr0);
        expectComponentsWhereDebuggersReadThem(area, kernel, test.layout, test.recordedXcr0);
    }
}

TEST(DebuggerXsaveArea, TilesInUseStayWhereTheProcessorPutsThem)
{
    std::vector<uint8_t> whole = kernelArea(intelWithAmx, 0x602e7, 0x202e7 | amxTiles);
    std::vector<uint8_t> area = DebuggerXsaveArea::of(whole, XsaveLayout(intelWithAmx));
    EXPECT_EQ(area.size(), whole.size());
    expectComponentsWhereDebuggersReadThem(area, whole, intelWithAmx, 0x602e7);
    EXPECT_EQ(wordAt(area, XsaveLayout::softwareBytesOffset), 0x602e7u);
    EXPECT_EQ(XsaveLayout::componentsInUse(area), 0x202e7u | amxTiles);
}

TEST(DebuggerXsaveArea, AComponentTheAreaCutsShortIsLeftOut)
{
    const struct {
        const char* name;
        size_t size;
        uint64_t recordedXcr0;
    } cases[] = {
        { "inside zmm16-31", 2000, 0x67 },
        { "inside the masks", 850, 0x7 },
        { "inside AVX's upper halves", 600, 0x3 },
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        std::vector<uint8_t> whole = kernelArea(amdWithAvx512, 0xe7, 0xe7);
        whole.resize(test.size);
        std::vector<uint8_t> area = DebuggerXsaveArea::of(whole, XsaveLayout(amdWithAvx512));
        EXPECT_EQ(wordAt(area, XsaveLayout::softwareBytesOffset), test.recordedXcr0);
        EXPECT_EQ(XsaveLayout::componentsInUse(area), test.recordedXcr0);
        expectComponentsWhereDebuggersReadThem(area, whole, amdWithAvx512, test.recordedXcr0);
    }
}

TEST(DebuggerXsaveArea, AnAreaWithoutAHeaderStaysAsItIs)
{
    std::vector<uint8_t> fxsaveOnly(XsaveLayout::legacyAreaSize, 1);
    EXPECT_EQ(DebuggerXsaveArea::of(fxsaveOnly, XsaveLayout(amdWithAvx512)), fxsaveOnly);
    EXPECT_EQ(DebuggerXsaveArea::of({}, XsaveLayout(amdWithAvx512)), std::vector<uint8_t>());
}

} // namespace
