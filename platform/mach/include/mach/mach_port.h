/* Calls on a task's port name space. */
#ifndef ZOR_MACH_MACH_PORT_H
#define ZOR_MACH_MACH_PORT_H

#include <mach/kern_return.h>
#include <mach/mach_types.h>

ZOR_MACH_BEGIN_DECLS

/* Both arrays are page mappings of this task; give them back with mach_vm_deallocate. */
ZOR_MACH_API kern_return_t mach_port_names(ipc_space_t task, mach_port_name_array_t* names,
    mach_msg_type_number_t* namesCnt, mach_port_type_array_t* types, mach_msg_type_number_t* typesCnt);
ZOR_MACH_API kern_return_t mach_port_get_refs(ipc_space_t task, mach_port_name_t name, mach_port_right_t right,
    mach_port_urefs_t* refs);
ZOR_MACH_API kern_return_t mach_port_deallocate(ipc_space_t task, mach_port_name_t name);

ZOR_MACH_END_DECLS

#endif
