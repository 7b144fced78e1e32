/* Register state of a thread; the x86-64 flavours. */
#ifndef ZOR_MACH_THREAD_STATUS_H
#define ZOR_MACH_THREAD_STATUS_H

#include <stdint.h>
#include <mach/message.h>
#include <mach/vm_types.h>

/* A flavour selects a register set, and thread_get_state writes it as 4-byte words through
   thread_state_t. Of the flavours listed, only x86_THREAD_STATE64 has a record declared here. */
typedef int thread_state_flavor_t;
typedef natural_t* thread_state_t;

#define x86_THREAD_STATE32      1
#define x86_FLOAT_STATE32       2
#define x86_EXCEPTION_STATE32   3
#define x86_THREAD_STATE64      4
#define x86_FLOAT_STATE64       5
#define x86_EXCEPTION_STATE64   6
#define x86_THREAD_STATE        7
#define x86_FLOAT_STATE         8
#define x86_EXCEPTION_STATE     9
#define x86_DEBUG_STATE32       10
#define x86_DEBUG_STATE64       11
#define x86_DEBUG_STATE         12
#define THREAD_STATE_NONE       13

/* Member names carry the two leading underscores of the UNIX03 compilation environment. */
struct __darwin_x86_thread_state64 {
    /* The field order is part of the interface and differs from the processor's register
       numbering, where rcx follows rax. Copy registers by name, not by index. */
    uint64_t __rax;
    uint64_t __rbx;
    uint64_t __rcx;
    uint64_t __rdx;
    uint64_t __rdi;
    uint64_t __rsi;
    uint64_t __rbp;
    uint64_t __rsp;
    uint64_t __r8;
    uint64_t __r9;
    uint64_t __r10;
    uint64_t __r11;
    uint64_t __r12;
    uint64_t __r13;
    uint64_t __r14;
    uint64_t __r15;
    uint64_t __rip;
    uint64_t __rflags;
    /* The segment selectors occupy full 64-bit slots, which keeps the fields uniform. */
    uint64_t __cs;
    uint64_t __fs;
    uint64_t __gs;
};
typedef struct __darwin_x86_thread_state64 x86_thread_state64_t;
/* The count is in ints, not registers: 21 registers of 8 bytes are 168 bytes, giving 42. */
#define x86_THREAD_STATE64_COUNT \
    ((mach_msg_type_number_t)(sizeof(x86_thread_state64_t) / sizeof(int)))
ZOR_MACH_ASSERT_SIZE(x86_thread_state64_t, 42 * sizeof(int));

#endif
