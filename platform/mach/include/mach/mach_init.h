/* The task's own port. */
#ifndef ZOR_MACH_MACH_INIT_H
#define ZOR_MACH_MACH_INIT_H

#include <mach/mach_types.h>
#include <mach/vm_page_size.h>

ZOR_MACH_BEGIN_DECLS

/* The name of this task's own port. The call itself takes no reference, as on Mach. */
ZOR_MACH_API mach_port_t mach_task_self(void);

ZOR_MACH_END_DECLS

#endif
