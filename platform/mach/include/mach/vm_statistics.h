/* Flags of the allocation and mapping calls. */
#ifndef ZOR_MACH_VM_STATISTICS_H
#define ZOR_MACH_VM_STATISTICS_H

/* Being zero, this cannot be tested with AND; a fixed address is requested by leaving
   VM_FLAGS_ANYWHERE out. */
#define VM_FLAGS_FIXED              0x00000000
#define VM_FLAGS_ANYWHERE           0x00000001
#define VM_FLAGS_PURGABLE           0x00000002
#define VM_FLAGS_RANDOM_ADDR        0x00000008
#define VM_FLAGS_NO_CACHE           0x00000010
#define VM_FLAGS_OVERWRITE          0x00004000
#define VM_FLAGS_RETURN_DATA_ADDR   0x00100000
#define VM_FLAGS_ALIAS_MASK         0xFF000000

/* The tag sits in the top byte, covered by VM_FLAGS_ALIAS_MASK: tag 2 becomes 0x02000000. */
#define VM_MAKE_TAG(tag)            ((tag) << 24)
/* Assigns the tag to alias, so that argument must be a variable. */
#define VM_GET_FLAGS_ALIAS(flags, alias) ((alias) = (((flags) >> 24) & 0xFF))

#endif
