/* Page sizes. */
#ifndef ZOR_MACH_VM_PAGE_SIZE_H
#define ZOR_MACH_VM_PAGE_SIZE_H

#include <mach/vm_types.h>

ZOR_MACH_BEGIN_DECLS

/* The kernel's page size: a function behind the documented name, so that it is right even in static initialisers. */
ZOR_MACH_API vm_size_t zor_vm_kernel_page_size(void);
#define vm_kernel_page_size (zor_vm_kernel_page_size())

ZOR_MACH_END_DECLS

#endif
