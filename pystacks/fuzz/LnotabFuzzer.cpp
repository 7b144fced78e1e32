// Feeds arbitrary bytes to the decoder of co_lnotab, the line table of 3.9, as LineTableInput.h says.
#include "LineTableInput.h"

#include "pystacks/LineTables.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return ZorPythonStacksFuzz::decodeAround(Zor::PythonStacks::LineTables::lineFromLnotab, data, size);
}
