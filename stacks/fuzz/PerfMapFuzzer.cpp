// Feeds the perf map reader any text as a map a runtime wrote: the seeds are lines as node and the JVM write them,
// with the JIT test target's hostile ones.
//
// Whatever the input, every symbol found holds the address it was asked for and a name from a single line.

#include "stacks/PerfMap.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

using Zor::Stacks::PerfMap;

namespace {

void require(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    for (bool fromStart : { true, false }) {
        PerfMap map = PerfMap::parse(text, "/tmp/perf-1.map", fromStart);
        require(map.size() <= size / 6 + 1);
        // Addresses taken from the input itself, so that some land in its ranges.
        for (size_t at = 0; at + sizeof(uint64_t) <= size && at < 64 * sizeof(uint64_t); at += sizeof(uint64_t)) {
            uint64_t address = 0;
            std::memcpy(&address, data + at, sizeof address);
            for (uint64_t probe : { address, address & 0xffffffff, address & 0xffff }) {
                if (auto symbol = map.find(probe)) {
                    require(symbol->start <= probe);
                    require(!symbol->name.empty() && symbol->name.size() <= PerfMap::longestLine);
                    require(symbol->name.find('\n') == std::string::npos);
                }
            }
        }
    }
    return 0;
}
