/* Kernel call results, with the numeric values of the Mach kernel. */
#ifndef ZOR_MACH_KERN_RETURN_H
#define ZOR_MACH_KERN_RETURN_H

/* One integer type carries the outcome of the Mach calls, and zero is the success value. A caller
   therefore compares with KERN_SUCCESS; testing the result as a truth value would turn success
   into false. The other codes each name a different reason for failure, and mach_error_string
   turns a code into text. The numbers are shared with programs built against Mach, so a code keeps
   its value and none may be renumbered. */
typedef int kern_return_t;

#define KERN_SUCCESS                    0
/* Nothing is mapped at the address. On Mach the region calls also return this when no region lies
   at or above the given address, which is how a walk over a task's memory ends. */
#define KERN_INVALID_ADDRESS            1
/* The address is mapped, but its protection forbids the access; this separates it from
   KERN_INVALID_ADDRESS. */
#define KERN_PROTECTION_FAILURE         2
#define KERN_NO_SPACE                   3
#define KERN_INVALID_ARGUMENT           4
#define KERN_FAILURE                    5
#define KERN_RESOURCE_SHORTAGE          6
#define KERN_NOT_RECEIVER               7
#define KERN_NO_ACCESS                  8
#define KERN_MEMORY_FAILURE             9
#define KERN_MEMORY_ERROR               10
#define KERN_ALREADY_IN_SET             11
#define KERN_NOT_IN_SET                 12
#define KERN_NAME_EXISTS                13
#define KERN_ABORTED                    14
#define KERN_INVALID_NAME               15
#define KERN_INVALID_TASK               16
#define KERN_INVALID_RIGHT              17
#define KERN_INVALID_VALUE              18
#define KERN_UREFS_OVERFLOW             19
#define KERN_INVALID_CAPABILITY         20
#define KERN_RIGHT_EXISTS               21
#define KERN_INVALID_HOST               22
#define KERN_MEMORY_PRESENT             23
#define KERN_MEMORY_DATA_MOVED          24
#define KERN_MEMORY_RESTART_COPY        25
#define KERN_INVALID_PROCESSOR_SET      26
#define KERN_POLICY_LIMIT               27
#define KERN_INVALID_POLICY             28
#define KERN_INVALID_OBJECT             29
#define KERN_ALREADY_WAITING            30
#define KERN_DEFAULT_SET                31
#define KERN_EXCEPTION_PROTECTED        32
#define KERN_INVALID_LEDGER             33
#define KERN_INVALID_MEMORY_CONTROL     34
#define KERN_INVALID_SECURITY           35
#define KERN_NOT_DEPRESSED              36
#define KERN_TERMINATED                 37
#define KERN_LOCK_SET_DESTROYED         38
#define KERN_LOCK_UNSTABLE              39
#define KERN_LOCK_OWNED                 40
#define KERN_LOCK_OWNED_SELF            41
#define KERN_SEMAPHORE_DESTROYED        42
#define KERN_RPC_SERVER_TERMINATED      43
#define KERN_RPC_TERMINATE_ORPHAN       44
#define KERN_RPC_CONTINUE_ORPHAN        45
#define KERN_NOT_SUPPORTED              46
#define KERN_NODE_DOWN                  47
#define KERN_NOT_WAITING                48
#define KERN_OPERATION_TIMED_OUT        49
#define KERN_CODESIGN_ERROR             50
#define KERN_POLICY_STATIC              51
#define KERN_INSUFFICIENT_BUFFER_SIZE   52
#define KERN_DENIED                     53
#define KERN_MISSING_KC                 54
#define KERN_INVALID_KC                 55
#define KERN_NOT_FOUND                  56
/* An upper bound for the codes, not a result. It is 256 while the last code above is 56, so the
   numbers between are unassigned. */
#define KERN_RETURN_MAX                 0x100

#endif
