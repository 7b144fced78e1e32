#include <mach/vm_page_size.h>

#include <sys/auxv.h>

extern "C" vm_size_t zor_vm_kernel_page_size(void)
{
    // The kernel tells every process its page size at exec; it never changes.
    static const vm_size_t pageSize = getauxval(AT_PAGESZ);
    return pageSize;
}
