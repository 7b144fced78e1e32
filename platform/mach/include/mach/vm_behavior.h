/* Paging behaviour of a region. */
#ifndef ZOR_MACH_VM_BEHAVIOR_H
#define ZOR_MACH_VM_BEHAVIOR_H

/* Access patterns as the behavior field of the region records gives them; RSEQNTL is sequential
   access towards lower addresses. */
typedef int vm_behavior_t;

#define VM_BEHAVIOR_DEFAULT     ((vm_behavior_t)0)
#define VM_BEHAVIOR_RANDOM      ((vm_behavior_t)1)
#define VM_BEHAVIOR_SEQUENTIAL  ((vm_behavior_t)2)
#define VM_BEHAVIOR_RSEQNTL     ((vm_behavior_t)3)

#endif
