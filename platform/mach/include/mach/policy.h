/* Scheduling policies. */
#ifndef ZOR_MACH_POLICY_H
#define ZOR_MACH_POLICY_H

/* Policy values for the thread records; the non-null ones are separate bits. */
typedef int policy_t;

#define POLICY_NULL         0
#define POLICY_TIMESHARE    1
#define POLICY_RR           2
#define POLICY_FIFO         4

#endif
