/* Port-typed handles of the kernel objects. */
#ifndef ZOR_MACH_MACH_TYPES_H
#define ZOR_MACH_MACH_TYPES_H

#include <mach/message.h>
#include <mach/port.h>
#include <mach/vm_types.h>

/* These handles are aliases of mach_port_t, an unsigned int, so the compiler accepts a thread
   where a task is wanted. The inspect, read and name variants only document the kind of access a
   call asks for. */
typedef mach_port_t task_t;
typedef mach_port_t task_name_t;
typedef mach_port_t task_inspect_t;
typedef mach_port_t task_read_t;
typedef mach_port_t thread_t;
typedef mach_port_t thread_act_t;
typedef mach_port_t thread_inspect_t;
typedef mach_port_t thread_read_t;
typedef mach_port_t ipc_space_t;
typedef mach_port_t vm_map_t;
typedef mach_port_t vm_map_read_t;
typedef mach_port_t memory_object_name_t;

/* A bare pointer without a length; the element count travels beside it, as in task_threads. */
typedef thread_act_t* thread_act_array_t;
typedef thread_t* thread_array_t;

#define TASK_NULL       ((task_t)0)
#define THREAD_NULL     ((thread_t)0)
#define VM_MAP_NULL     ((vm_map_t)0)

#endif
