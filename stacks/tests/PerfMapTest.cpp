// Perf maps as runtimes write them, and lines no runtime should write: each hostile line is skipped on its own.
#include "stacks/PerfMap.h"

#include <gtest/gtest.h>

#include <string>

using Zor::Stacks::PerfMap;

namespace {

// Builds one map from good and bad lines together, so a bad line that upset parsing would also
// lose the good lines after it. The lookups then probe both sides of the accepted ranges.
TEST(PerfMapTest, OnlyWellFormedWholeLinesNameCodeAndTheLaterLineWins)
{
    // Starts and sizes are hexadecimal, with or without 0x. The line of b's has a valid start and
    // size but runs 8 characters past longestLine, and the last line lacks only its newline.
    std::string text = "3ef8c2a0 5c LazyCompile:~main /srv/app.js:1\n" // node
                       "0x00007f0c1d0a1a80 0x120 java.lang.String::hashCode\n" // the JVM
                       "not a line of a perf map\n"
                       "1000 10\n" // no name
                       "2000 0 empty\n"
                       "ffffffffffffffff 10 wraps-around\n"
                       "3000 4g0 bad-size\n"
                       "x4000 10 bad-start\n"
                       "12345678901234567 10 seventeen-digits\n"
                       "5000 100 older\n"
                       "5000 100 newer with spaces\n"
                       + std::string(5000, 'a') + "\n"
                       + "6000 10 " + std::string(PerfMap::longestLine, 'b') + "\n"
                       + "7000 10 cut-short";
    PerfMap map = PerfMap::parse(text, "/tmp/perf-42.map");
    EXPECT_EQ(map.path(), "/tmp/perf-42.map");
    // The two lines for 5000 both count, beside the node and JVM ones; the later wins only in
    // find().
    EXPECT_EQ(map.size(), 4u);

    // A range excludes its end: 3ef8c2a0 + 5c = 3ef8c2fc, so ...2fb is the last address with a
    // name.
    const struct {
        uint64_t address;
        const char* name; // nullptr: nothing there
        uint64_t start;
    } lookups[] = {
        { 0x3ef8c2a0, "LazyCompile:~main /srv/app.js:1", 0x3ef8c2a0 },
        { 0x3ef8c2fb, "LazyCompile:~main /srv/app.js:1", 0x3ef8c2a0 },
        { 0x3ef8c2fc, nullptr, 0 },
        { 0x7f0c1d0a1b9f, "java.lang.String::hashCode", 0x7f0c1d0a1a80 },
        { 0x1000, nullptr, 0 },
        { 0x2000, nullptr, 0 },
        { 0xfffffffffffffff0, nullptr, 0 },
        { 0x3000, nullptr, 0 },
        { 0x4000, nullptr, 0 },
        { 0x5080, "newer with spaces", 0x5000 },
        { 0x6000, nullptr, 0 },
        { 0x7000, nullptr, 0 },
    };
    for (const auto& lookup : lookups) {
        auto symbol = map.find(lookup.address);
        if (!lookup.name) {
            // The message is evaluated only on failure, when symbol holds a value to dereference.
            EXPECT_FALSE(symbol) << std::hex << lookup.address << ": " << symbol->name;
            continue;
        }
        ASSERT_TRUE(symbol) << std::hex << lookup.address;
        EXPECT_EQ(symbol->name, lookup.name);
        EXPECT_EQ(symbol->start, lookup.start);
    }
}

TEST(PerfMapTest, ATailReadFromTheMiddleOfAFileDropsItsFirstLine)
{
    // The first line is well formed, so only the false argument can cause its loss.
    PerfMap map = PerfMap::parse("1000 10 half a line\n2000 10 whole\n", "/tmp/perf-1.map", false);
    EXPECT_FALSE(map.find(0x1000));
    EXPECT_EQ(map.find(0x2000)->name, "whole");
    // Text without entries gives an empty map.
    EXPECT_EQ(PerfMap::parse("", "").size(), 0u);
    EXPECT_EQ(PerfMap::parse("\n\n\n", "").size(), 0u);
}

} // namespace
