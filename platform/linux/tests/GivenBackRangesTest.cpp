// The ranges given back of a corpse: joined where they overlap or touch, kept apart where a byte lies between, and
// each address answered with whether it was given back and where that changes.
#include "GivenBackRanges.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace Zor::Linux {
namespace {

// Checks GivenBackRanges against two tables of expected answers. The first test feeds each row's
// ranges, in the order listed, to a new object through add, then compares what runAt answers for
// every probe. The second fills one object with two ranges and puts each row's question to it
// through keptPart. Ranges are half-open, so the largest 64-bit value, used here for "no further
// change", can be an end but never lies inside a range.
constexpr uint64_t none = std::numeric_limits<uint64_t>::max();

struct Probe {
    uint64_t address;
    bool givenBack;
    // The next address above where the answer flips, or none if it holds to the top.
    uint64_t changesAt;
};

struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, uint64_t>> added; // [start, end), in the order given back
    std::vector<Probe> probes;
};

TEST(GivenBackRanges, AnswersEachAddressWithWhereItsRunEnds)
{
    // In the row that joins several, 0x2800 to 0x8000 overlaps the first range, covers the second
    // and touches the third, so one run from 0x2000 to 0x9000 is left and 0x6500 falls inside it.
    // In the last row none is also a real end: none - 1 is given back, none itself is not, and
    // both answer none.
    const Case cases[] = {
        { "nothing given back", {}, { { 0, false, none }, { none, false, none } } },
        { "one range: its first byte in, its end out",
            { { 0x2000, 0x4000 } },
            { { 0x1fff, false, 0x2000 }, { 0x2000, true, 0x4000 }, { 0x3fff, true, 0x4000 }, { 0x4000, false, none } } },
        { "empty and wrapped ranges add nothing", { { 0x2000, 0x2000 }, { 0x5000, 0x4000 } }, { { 0x2000, false, none } } },
        { "touching ranges join", { { 0x2000, 0x3000 }, { 0x3000, 0x4000 } },
            { { 0x2fff, true, 0x4000 }, { 0x3000, true, 0x4000 } } },
        { "touching from below joins too", { { 0x3000, 0x4000 }, { 0x2000, 0x3000 } }, { { 0x2000, true, 0x4000 } } },
        { "a byte apart stays apart", { { 0x2000, 0x3000 }, { 0x3001, 0x4000 } },
            { { 0x2fff, true, 0x3000 }, { 0x3000, false, 0x3001 }, { 0x3001, true, 0x4000 } } },
        { "one range over several joins them all",
            { { 0x2000, 0x3000 }, { 0x5000, 0x6000 }, { 0x8000, 0x9000 }, { 0x2800, 0x8000 } },
            { { 0x1000, false, 0x2000 }, { 0x2000, true, 0x9000 }, { 0x6500, true, 0x9000 }, { 0x9000, false, none } } },
        { "a range inside another changes nothing", { { 0x2000, 0x6000 }, { 0x3000, 0x4000 } },
            { { 0x2000, true, 0x6000 }, { 0x4000, true, 0x6000 } } },
        { "the top of the address space", { { 0, 0x1000 }, { none - 0xfff, none } },
            { { 0, true, 0x1000 }, { 0x1000, false, none - 0xfff }, { none - 1, true, none }, { none, false, none } } },
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // New for each row, since ranges left from another row would join with this one's.
        GivenBackRanges ranges;
        for (auto [start, end] : test.added)
            ranges.add(start, end);
        for (const Probe& probe : test.probes) {
            auto [givenBack, changesAt] = ranges.runAt(probe.address);
            EXPECT_EQ(givenBack, probe.givenBack) << std::hex << probe.address;
            EXPECT_EQ(changesAt, probe.changesAt) << std::hex << probe.address;
        }
    }
}

TEST(GivenBackRanges, FindsTheFirstKeptPartOfARangeThatEndsAboveAnAddress)
{
    using Part = std::optional<std::pair<uint64_t, uint64_t>>;
    GivenBackRanges ranges;
    // These two holes cut 0x1000 to 0x7000 into three kept parts: 0x1000 to 0x2000, 0x3000 to
    // 0x5000 and 0x6000 to 0x7000.
    ranges.add(0x2000, 0x3000);
    ranges.add(0x5000, 0x6000);
    const struct {
        const char* name;
        // A part must end strictly above from: at 0x2000 the part ending there is passed over.
        uint64_t start, end, from;
        Part kept;
    } cases[] = {
        { "nothing given back in it", 0x7000, 0x9000, 0x7000, Part({ 0x7000, 0x9000 }) },
        { "its start given back", 0x2000, 0x4000, 0x2000, Part({ 0x3000, 0x4000 }) },
        { "its end given back", 0x1000, 0x3000, 0x1000, Part({ 0x1000, 0x2000 }) },
        { "a hole given back inside: the part below", 0x1000, 0x7000, 0x1000, Part({ 0x1000, 0x2000 }) },
        { "a hole given back inside: the part between", 0x1000, 0x7000, 0x2000, Part({ 0x3000, 0x5000 }) },
        { "a hole given back inside: the part above", 0x1000, 0x7000, 0x5000, Part({ 0x6000, 0x7000 }) },
        { "no part ends above from", 0x1000, 0x7000, 0x7000, std::nullopt },
        { "all of it given back", 0x2000, 0x3000, 0x2000, std::nullopt },
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(ranges.keptPart(test.start, test.end, test.from), test.kept);
    }
}

} // namespace
} // namespace Zor::Linux
