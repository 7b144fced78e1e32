// Feeds arbitrary bytes to the decoder of the location table of 3.11 on, as LineTableInput.h says.
#include "LineTableInput.h"

#include "pystacks/LineTables.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return ZorPythonStacksFuzz::decodeAround(Zor::PythonStacks::LineTables::lineFromLocations, data, size);
}
