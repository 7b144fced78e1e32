#include "MirelOffsetsExtractor.h"

#include "OffsetsList.h"
#include "OffsetsTableFormat.h"

namespace Zor {

const std::uint64_t* MirelOffsetsExtractor::dummy()
{
    using namespace OffsetsTableFormat;

    // Values are stored in two's complement; the conversion to the unsigned word is modular, so negative values and
    // the smallest 64-bit integer keep their bit patterns.
#define ZOR_OFFSETS_ENTRY(name, value) entryMarker0, entryMarker1, static_cast<std::uint64_t>(value),
    // Constant-initialised, so it lands in read-only data and needs no guard at run time.
    alignas(tableAlignment) static constexpr std::uint64_t offsetExtractorTable[] = {
        headerMarker0,
        headerMarker1,
        ZOR_OFFSETS_LIST(ZOR_OFFSETS_ENTRY)
    };
#undef ZOR_OFFSETS_ENTRY
    return offsetExtractorTable;
}

} // namespace Zor
