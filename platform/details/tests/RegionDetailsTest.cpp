// A region's protection reads as /proc/PID/maps writes it.
#include <details/RegionDetails.h>

#include <gtest/gtest.h>

namespace Zor::Corpse {
namespace {

TEST(RegionDetails, ProtectionTextIsTheKernelsMapsColumn)
{
    struct Case {
        bool readable, writable, executable, shared;
        const char* text;
    };
    // The rows have each flag both set and clear, and shared is set in just one, so a letter
    // missing or in the wrong column shows.
    const Case cases[] = {
        { false, false, false, false, "---p" }, // a guard page
        { true, false, false, false, "r--p" },
        { true, true, false, false, "rw-p" },
        { true, false, true, false, "r-xp" },
        { true, true, true, true, "rwxs" },
        { false, false, true, false, "--xp" }, // execute-only
    };
    for (const Case& row : cases) {
        // A fresh region for each row starts with all flags clear.
        RegionDetails region;
        region.readable = row.readable;
        region.writable = row.writable;
        region.executable = row.executable;
        region.shared = row.shared;
        EXPECT_EQ(region.protectionText(), row.text);
    }
}

// The range is half-open: 0x3000 - 0x1000 gives 0x2000 bytes, the last at 0x2fff, and the end
// itself is outside. Both bounds are probed from each side.
TEST(RegionDetails, HoldsFromItsStartUpToItsEnd)
{
    RegionDetails region;
    region.start = 0x1000;
    region.end = 0x3000;
    EXPECT_EQ(region.size(), 0x2000u);
    EXPECT_FALSE(region.contains(0xfff));
    EXPECT_TRUE(region.contains(0x1000));
    EXPECT_TRUE(region.contains(0x2fff));
    EXPECT_FALSE(region.contains(0x3000));
}

} // namespace
} // namespace Zor::Corpse
