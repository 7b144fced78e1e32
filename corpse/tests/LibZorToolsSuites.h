#pragma once

#include <cstdint>

namespace ZorToolsTest {

// The suites, in the order the runner calls them.
void testByteParser();
void testExportsTrie();
void fuzzExportsTrie(uint64_t seed, uint32_t iterations);
void testAddress();
void testProcess();
void testSnapshot();
void testRegion();
void testMemory();
void testThreads();
void testSymbol();

} // namespace ZorToolsTest
