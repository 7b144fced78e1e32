/* Texts of kernel results. */
#ifndef ZOR_MACH_MACH_ERROR_H
#define ZOR_MACH_MACH_ERROR_H

#include <mach/kern_return.h>
#include <mach/vm_types.h>

typedef kern_return_t mach_error_t;

ZOR_MACH_BEGIN_DECLS

/* The documented text of a result; "unknown error code" for a code without one. Never null. */
ZOR_MACH_API char* mach_error_string(mach_error_t error_value);

ZOR_MACH_END_DECLS

#endif
