/* Calls on a thread. */
#ifndef ZOR_MACH_THREAD_ACT_H
#define ZOR_MACH_THREAD_ACT_H

#include <mach/kern_return.h>
#include <mach/mach_types.h>
#include <mach/thread_info.h>
#include <mach/thread_status.h>

/* Both calls fill a caller's buffer with the record that flavor selects. The count is in 4-byte
   words: the buffer's room on entry, the words written on return. */
ZOR_MACH_BEGIN_DECLS

ZOR_MACH_API kern_return_t thread_info(thread_inspect_t target_act, thread_flavor_t flavor,
    thread_info_t thread_info_out, mach_msg_type_number_t* thread_info_outCnt);
ZOR_MACH_API kern_return_t thread_get_state(thread_read_t target_act, thread_state_flavor_t flavor,
    thread_state_t old_state, mach_msg_type_number_t* old_stateCnt);

ZOR_MACH_END_DECLS

#endif
