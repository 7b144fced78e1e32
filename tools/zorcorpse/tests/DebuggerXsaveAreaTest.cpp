// The XSAVE area a core gives debuggers: cut after the components they know only when nothing past them is in use.
#include "DebuggerXsaveArea.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace Zor::Inspector;

namespace {

constexpr size_t kernelAreaSize = 11008; // x87 to PKRU, then AMX's tile configuration and data
constexpr uint64_t sseAvxAvx512 = 0xe7;
constexpr uint64_t amx = 3ull << 17;

std::vector<uint8_t> kernelArea(uint64_t xcr0, uint64_t xstateBv)
{
    std::vector<uint8_t> area(kernelAreaSize);
    for (size_t i = 0; i < area.size(); ++i)
        area[i] = static_cast<uint8_t>(i * 7);
    std::memcpy(area.data() + 464, &xcr0, 8);
    std::memcpy(area.data() + 512, &xstateBv, 8);
    std::memset(area.data() + 520, 0, 8); // the standard layout
    return area;
}

uint64_t xcr0Of(const std::vector<uint8_t>& area)
{
    uint64_t xcr0 = 0;
    std::memcpy(&xcr0, area.data() + 464, 8);
    return xcr0;
}

TEST(DebuggerXsaveArea, EndsAfterWhatDebuggersKnowWhenTheRestIsUnused)
{
    std::vector<uint8_t> whole = kernelArea(sseAvxAvx512 | amx, 0xa2);
    std::vector<uint8_t> area = DebuggerXsaveArea::of(whole);
    // AVX-512's last component ends at 2688 in the standard layout of every processor that has it.
    if (__builtin_cpu_supports("avx512f")) {
        EXPECT_EQ(area.size(), 2688u);
    }
    EXPECT_LT(area.size(), whole.size());
    EXPECT_GE(area.size(), 576u);
    EXPECT_EQ(xcr0Of(area), sseAvxAvx512) << "the XCR0 recorded leaves out what the area no longer holds";
    EXPECT_TRUE(std::equal(area.begin(), area.begin() + 464, whole.begin()));
    EXPECT_TRUE(std::equal(area.begin() + 472, area.end(), whole.begin() + 472));
}

TEST(DebuggerXsaveArea, TheKernelsWholeAreaOtherwise)
{
    const struct {
        const char* name;
        std::vector<uint8_t> area;
    } cases[] = {
        { "the tiles in use", kernelArea(sseAvxAvx512 | amx, 0xa2 | amx) },
        { "nothing past what debuggers know", kernelArea(sseAvxAvx512, 0xa2) },
        { "shorter than the legacy area and header", std::vector<uint8_t>(512, 1) },
    };
    for (const auto& test : cases)
        EXPECT_EQ(DebuggerXsaveArea::of(test.area), test.area) << test.name;
}

} // namespace
