// Arrays that a call hands out as Mach does out-of-line data: fresh pages of this task, which the
// caller gives back with mach_vm_deallocate.
#pragma once

#include <mach/kern_return.h>

#include <cstring>
#include <span>

namespace Zor::Mach::KernelArray {

// Fresh zeroed pages for bytes (none for 0), and their return.
kern_return_t allocate(size_t bytes, void*& pages);
void release(void* pages, size_t bytes);

// Copies the elements into new pages; an empty array is handed out as a null pointer.
template<typename T> kern_return_t handOut(std::span<const T> elements, T*& array)
{
    void* pages = nullptr;
    kern_return_t result = allocate(elements.size_bytes(), pages);
    if (result == KERN_SUCCESS && !elements.empty())
        std::memcpy(pages, elements.data(), elements.size_bytes());
    array = static_cast<T*>(pages);
    return result;
}

// Unmaps an array that handOut made and that was not handed on.
template<typename T> void giveBack(T* array, size_t count)
{
    release(array, count * sizeof(T));
}

} // namespace Zor::Mach::KernelArray
