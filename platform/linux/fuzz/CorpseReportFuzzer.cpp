// Feeds the caller's decoder of the tracer helper's report: the bytes that cross from the helper, which a damaged or
// impostor helper may fill with anything. The seeds are reports the helper sent about live processes.
//
// Whatever the input, decoding reserves nothing the bytes do not carry, and a report it takes encodes back to
// exactly those bytes: no count, length or flag is read past or left unchecked.

#include "CorpseReport.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

using Zor::Linux::CorpseReport;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::optional<CorpseReport> report = CorpseReport::decode(data, size);
    if (!report)
        return 0;
    std::vector<uint8_t> again = report->encode();
    if (again.size() != size || std::memcmp(again.data(), data, size) != 0)
        std::abort();
    return 0;
}
