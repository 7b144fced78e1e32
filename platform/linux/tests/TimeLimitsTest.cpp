// Each limit holds the waits that may be spent inside it, so that no outer wait gives up while an inner one may
// still end well: the caller's wait for the report holds the helper's whole snapshot.
#include "TimeLimits.h"

#include <gtest/gtest.h>

#include <string>

namespace Zor::Linux {
namespace {

TEST(TimeLimits, EachLimitHoldsEveryWaitInsideIt)
{
    for (const TimeLimits::Limit& limit : TimeLimits::table) {
        uint64_t inside = 0;
        std::string parts;
        for (const TimeLimits::Part& part : limit.inside) {
            EXPECT_LT(part.milliseconds, limit.milliseconds) << part.name << " inside " << limit.name;
            inside += part.times * part.milliseconds;
            parts += std::string(parts.empty() ? "" : " + ") + std::to_string(part.times) + " x " + part.name;
        }
        EXPECT_LE(inside, limit.milliseconds) << limit.name << " does not hold " << parts;
    }
}

TEST(TimeLimits, TheTableRunsFromTheOutermostLimitInward)
{
    // A limit is listed before every limit it holds that has a row of its own.
    for (size_t row = 0; row < std::size(TimeLimits::table); ++row) {
        for (const TimeLimits::Part& part : TimeLimits::table[row].inside) {
            for (size_t earlier = 0; earlier < row; ++earlier)
                EXPECT_NE(std::string(TimeLimits::table[earlier].name), part.name)
                    << TimeLimits::table[row].name << " holds " << part.name << ", listed above it";
        }
    }
}

} // namespace
} // namespace Zor::Linux
