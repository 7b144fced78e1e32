#include "MirelOffsetsExtractor.h"

#include <cstdio>

// Arguments are ignored: the program's only job is to carry its table and say where it lies.
int main()
{
    std::printf("%p\n", static_cast<const void*>(Zor::MirelOffsetsExtractor::dummy()));
    return 0;
}
