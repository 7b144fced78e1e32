/* Virtual memory calls with 64-bit addresses. */
#ifndef ZOR_MACH_MACH_VM_H
#define ZOR_MACH_MACH_VM_H

#include <mach/kern_return.h>
#include <mach/mach_types.h>
#include <mach/vm_inherit.h>
#include <mach/vm_prot.h>
#include <mach/vm_region.h>
#include <mach/vm_statistics.h>

/* These calls act on the address space of the task whose port is the first argument, which need
   not be the caller's own. Addresses passed by pointer are read and written: a region call takes
   the address to search from and gives back the start of the region found, so a walk adds the
   returned size to the returned address before the next call. */
ZOR_MACH_BEGIN_DECLS

ZOR_MACH_API kern_return_t mach_vm_allocate(vm_map_t target, mach_vm_address_t* address, mach_vm_size_t size,
    int flags);
ZOR_MACH_API kern_return_t mach_vm_deallocate(vm_map_t target, mach_vm_address_t address, mach_vm_size_t size);
ZOR_MACH_API kern_return_t mach_vm_protect(vm_map_t target_task, mach_vm_address_t address, mach_vm_size_t size,
    boolean_t set_maximum, vm_prot_t new_protection);
/* infoCnt counts int-sized words, not bytes: the room in info on entry, the words filled on
   return. */
ZOR_MACH_API kern_return_t mach_vm_region(vm_map_read_t target_task, mach_vm_address_t* address,
    mach_vm_size_t* size, vm_region_flavor_t flavor, vm_region_info_t info, mach_msg_type_number_t* infoCnt,
    mach_port_t* object_name);
ZOR_MACH_API kern_return_t mach_vm_region_recurse(vm_map_read_t target_task, mach_vm_address_t* address,
    mach_vm_size_t* size, natural_t* nesting_depth, vm_region_recurse_info_t info, mach_msg_type_number_t* infoCnt);
/* Both protections are inputs as well as results on Mach, so set them before the call. */
ZOR_MACH_API kern_return_t mach_vm_remap_new(vm_map_t target_task, mach_vm_address_t* target_address,
    mach_vm_size_t size, mach_vm_offset_t mask, int flags, vm_map_read_t src_task, mach_vm_address_t src_address,
    boolean_t copy, vm_prot_t* cur_protection, vm_prot_t* max_protection, vm_inherit_t inheritance);

ZOR_MACH_END_DECLS

#endif
