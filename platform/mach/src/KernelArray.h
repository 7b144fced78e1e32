// Arrays that a call hands out as Mach does out-of-line data: fresh pages of this task, which the
// caller gives back with mach_vm_deallocate.
#pragma once

#include <mach/kern_return.h>

#include <cstring>
#include <span>

namespace Zor::Mach {

class KernelArray {
public:
    // Copies the elements into new pages; an empty array is handed out as a null pointer.
    template<typename T> static kern_return_t handOut(std::span<const T> elements, T*& array)
    {
        void* pages = nullptr;
        kern_return_t result = allocate(elements.size_bytes(), pages);
        if (result == KERN_SUCCESS && !elements.empty())
            std::memcpy(pages, elements.data(), elements.size_bytes());
        array = static_cast<T*>(pages);
        return result;
    }

    // Unmaps an array that handOut made and that was not handed on.
    template<typename T> static void giveBack(T* array, size_t count) { release(array, count * sizeof(T)); }

private:
    static void release(void* pages, size_t bytes);
    static kern_return_t allocate(size_t bytes, void*& pages);
};

} // namespace Zor::Mach
