/* The message-size type that counts the elements of out-of-line arrays and info buffers. */
#ifndef ZOR_MACH_MESSAGE_H
#define ZOR_MACH_MESSAGE_H

#include <mach/vm_types.h>

typedef natural_t mach_msg_type_number_t;

#endif
