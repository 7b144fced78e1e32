// A byte range widened to whole kernel pages, as the VM calls take it.
#pragma once

#include <mach/vm_page_size.h>
#include <mach/vm_types.h>

#include <optional>

namespace Zor::Mach {

struct PageRange {
    mach_vm_address_t start { 0 };
    mach_vm_size_t size { 0 };

    // Nothing when the widened range would run past the end of the address space.
    static std::optional<PageRange> covering(mach_vm_address_t address, mach_vm_size_t size)
    {
        const mach_vm_size_t page = vm_kernel_page_size;
        mach_vm_address_t start = address & ~(page - 1);
        mach_vm_address_t end;
        if (__builtin_add_overflow(address, size, &end) || __builtin_add_overflow(end, page - 1, &end))
            return std::nullopt;
        end &= ~(page - 1);
        return PageRange { start, end - start };
    }

    void* pointer() const { return reinterpret_cast<void*>(start); }
};

} // namespace Zor::Mach
