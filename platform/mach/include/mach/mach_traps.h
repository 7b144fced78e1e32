/* Taking a task port by pid, and the reverse. */
#ifndef ZOR_MACH_MACH_TRAPS_H
#define ZOR_MACH_MACH_TRAPS_H

#include <mach/kern_return.h>
#include <mach/port.h>

ZOR_MACH_BEGIN_DECLS

ZOR_MACH_API kern_return_t task_for_pid(mach_port_name_t target_tport, int pid, mach_port_name_t* t);
ZOR_MACH_API kern_return_t pid_for_task(mach_port_name_t t, int* x);

ZOR_MACH_END_DECLS

#endif
