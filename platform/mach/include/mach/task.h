/* Calls on a task. */
#ifndef ZOR_MACH_TASK_H
#define ZOR_MACH_TASK_H

#include <mach/kern_return.h>
#include <mach/mach_types.h>
#include <mach/task_info.h>

ZOR_MACH_BEGIN_DECLS

ZOR_MACH_API kern_return_t task_generate_corpse(task_read_t task, mach_port_t* corpse_task_port);
/* act_list is a page mapping of this task; give it back with mach_vm_deallocate after the rights. */
ZOR_MACH_API kern_return_t task_threads(task_inspect_t target_task, thread_act_array_t* act_list,
    mach_msg_type_number_t* act_listCnt);
ZOR_MACH_API kern_return_t task_info(task_name_t target_task, task_flavor_t flavor, task_info_t task_info_out,
    mach_msg_type_number_t* task_info_outCnt);

ZOR_MACH_END_DECLS

#endif
