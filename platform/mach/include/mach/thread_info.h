/* Thread information flavours. */
#ifndef ZOR_MACH_THREAD_INFO_H
#define ZOR_MACH_THREAD_INFO_H

#include <stdint.h>
#include <mach/message.h>
#include <mach/policy.h>
#include <mach/time_value.h>
#include <mach/vm_types.h>

/* A flavour number selects one of three records, which thread_info writes through a pointer to
   integer_t. The caller passes the record cast to thread_info_t along with the matching COUNT
   macro, so flavour, record and count must be changed together. The size assertions stop the build
   if a field change alters a record's length. */
typedef natural_t thread_flavor_t;
typedef integer_t* thread_info_t;

#define THREAD_INFO_MAX         (32)
/* A buffer of 32 words has room for the largest record here, the extended one with 28. */
typedef integer_t thread_info_data_t[THREAD_INFO_MAX];

#define THREAD_BASIC_INFO       3
#define THREAD_IDENTIFIER_INFO  4
#define THREAD_EXTENDED_INFO    5

/* Two times of two words each and six single words make the 10 words asserted below. */
struct thread_basic_info {
    time_value_t user_time;
    time_value_t system_time;
    /* Scaled by TH_USAGE_SCALE, so 250 means 25 percent of one processor. */
    integer_t cpu_usage;
    policy_t policy;
    integer_t run_state;
    integer_t flags;
    integer_t suspend_count;
    integer_t sleep_time;
};
typedef struct thread_basic_info thread_basic_info_data_t;
typedef struct thread_basic_info* thread_basic_info_t;
#define THREAD_BASIC_INFO_COUNT \
    ((mach_msg_type_number_t)(sizeof(thread_basic_info_data_t) / sizeof(natural_t)))
ZOR_MACH_ASSERT_SIZE(thread_basic_info_data_t, 10 * sizeof(natural_t));

#define TH_USAGE_SCALE          1000

/* Run states are exclusive numbers to compare for equality, whereas the TH_FLAGS values below are
   bits to test with AND. */
#define TH_STATE_RUNNING            1
#define TH_STATE_STOPPED            2
#define TH_STATE_WAITING            3
#define TH_STATE_UNINTERRUPTIBLE    4
#define TH_STATE_HALTED             5

#define TH_FLAGS_SWAPPED            0x1
#define TH_FLAGS_IDLE               0x2
#define TH_FLAGS_GLOBAL_FORCED_IDLE 0x4

/* Three 8-byte values give 24 bytes, hence a count of 6 words. */
struct thread_identifier_info {
    uint64_t thread_id;
    uint64_t thread_handle;
    uint64_t dispatch_qaddr;
};
typedef struct thread_identifier_info thread_identifier_info_data_t;
typedef struct thread_identifier_info* thread_identifier_info_t;
#define THREAD_IDENTIFIER_INFO_COUNT \
    ((mach_msg_type_number_t)(sizeof(thread_identifier_info_data_t) / sizeof(natural_t)))
ZOR_MACH_ASSERT_SIZE(thread_identifier_info_data_t, 6 * sizeof(natural_t));

#define MAXTHREADNAMESIZE 64

/* Unlike the basic record, times here are single 64-bit numbers. The size is 16 bytes of times, 32
   of integers and 64 of name: 112 bytes, or 28 words. */
struct thread_extended_info {
    uint64_t pth_user_time;     /* nanoseconds */
    uint64_t pth_system_time;   /* nanoseconds */
    int32_t pth_cpu_usage;
    int32_t pth_policy;
    int32_t pth_run_state;
    int32_t pth_flags;
    int32_t pth_sleep_time;
    int32_t pth_curpri;
    int32_t pth_priority;
    int32_t pth_maxpriority;
    char pth_name[MAXTHREADNAMESIZE];
};
typedef struct thread_extended_info thread_extended_info_data_t;
typedef struct thread_extended_info* thread_extended_info_t;
#define THREAD_EXTENDED_INFO_COUNT \
    ((mach_msg_type_number_t)(sizeof(thread_extended_info_data_t) / sizeof(natural_t)))
ZOR_MACH_ASSERT_SIZE(thread_extended_info_data_t, 28 * sizeof(natural_t));

#endif
