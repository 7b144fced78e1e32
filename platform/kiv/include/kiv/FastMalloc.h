/*
 * Routes the single-object new and delete of a class that uses the macro to the heap functions
 * declared here.
 */
#pragma once

#include <cstddef>
#include <new>

namespace Kiv {

// Plain heap memory. Exhaustion stops the process, so callers never test for null.
void* fastMalloc(size_t);
void* fastZeroedMalloc(size_t);
void fastFree(void*);

} // namespace Kiv

using Kiv::fastFree;
using Kiv::fastMalloc;
using Kiv::fastZeroedMalloc;

// The placement forms are needed because a class's own operator new hides the global ones. The
// macro ends in a private section, so members after it need their own access label.
#define KIV_MAKE_FAST_ALLOCATED                                                   \
public:                                                                           \
    static void* operator new(size_t size) { return ::Kiv::fastMalloc(size); }    \
    static void operator delete(void* pointer) { ::Kiv::fastFree(pointer); }      \
    static void* operator new(size_t, void* place) { return place; }              \
    static void operator delete(void*, void*) { }                                 \
                                                                                  \
private:                                                                          \
    using KivFastAllocatedTypeTag = int
