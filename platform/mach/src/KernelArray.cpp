/*
 * Gets and returns the memory of arrays handed to callers, each in an anonymous mapping of its
 * own.
 */
#include "KernelArray.h"

#include <sys/mman.h>

namespace Zor::Mach::KernelArray {

kern_return_t allocate(size_t bytes, void*& pages)
{
    pages = nullptr;
    // mmap refuses a length of zero, so an empty array is a success with null pages.
    if (bytes == 0)
        return KERN_SUCCESS;
    void* mapping = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED)
        return KERN_RESOURCE_SHORTAGE;
    pages = mapping;
    return KERN_SUCCESS;
}

void release(void* pages, size_t bytes)
{
    // Accepts the null and zero of an empty array. The size has to be the one allocated, as munmap
    // would leave pages beyond a smaller one mapped.
    if (pages && bytes)
        ::munmap(pages, bytes);
}

} // namespace Zor::Mach::KernelArray
