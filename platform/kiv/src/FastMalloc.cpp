/*
 * Wraps the C allocator so that a returned block is never null: size 0 asks for one byte, and a
 * failed allocation fails the assertion.
 */
#include <kiv/FastMalloc.h>

#include <kiv/Assertions.h>

#include <cstdlib>

namespace Kiv {

void* fastMalloc(size_t size)
{
    void* result = std::malloc(size ? size : 1);
    RELEASE_ASSERT(result);
    return result;
}

void* fastZeroedMalloc(size_t size)
{
    void* result = std::calloc(1, size ? size : 1);
    RELEASE_ASSERT(result);
    return result;
}

void fastFree(void* pointer)
{
    std::free(pointer);
}

} // namespace Kiv
