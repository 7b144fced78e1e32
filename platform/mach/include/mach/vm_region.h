/* Region descriptions returned by the region calls. */
#ifndef ZOR_MACH_VM_REGION_H
#define ZOR_MACH_VM_REGION_H

#include <mach/message.h>
#include <mach/vm_behavior.h>
#include <mach/vm_inherit.h>
#include <mach/vm_prot.h>
#include <mach/vm_types.h>

/* The region calls write their descriptions through these int pointers, and the caller states the
   room in 4-byte words. mach_vm_region takes a flavour that selects the record, while
   mach_vm_region_recurse takes no flavour and uses the submap record, whose length is told by the
   count alone. Field order and packing fix where each word lands, so both are part of the
   interface. */
typedef int* vm_region_info_t;
typedef int* vm_region_info_64_t;
typedef int* vm_region_recurse_info_t;
typedef int* vm_region_recurse_info_64_t;
typedef int vm_region_flavor_t;

#define VM_REGION_BASIC_INFO_64     9
#define VM_REGION_BASIC_INFO        10
#define VM_REGION_TOP_INFO          12
#define VM_REGION_EXTENDED_INFO     13

/* Mach packs these records to 4 bytes, so that their counts are whole natural_t words. */
#pragma pack(push, 4)

struct vm_region_basic_info_64 {
    vm_prot_t protection;
    vm_prot_t max_protection;
    vm_inherit_t inheritance;
    boolean_t shared;
    boolean_t reserved;
    /* Packing puts this 8-byte field at byte 20, straight after five 4-byte fields; natural
       alignment would move it to 24 and enlarge the record from 36 to 40 bytes. */
    memory_object_offset_t offset;
    vm_behavior_t behavior;
    unsigned short user_wired_count;
};
typedef struct vm_region_basic_info_64* vm_region_basic_info_64_t;
typedef struct vm_region_basic_info_64 vm_region_basic_info_data_64_t;

#define VM_REGION_BASIC_INFO_COUNT_64 \
    ((mach_msg_type_number_t)(sizeof(vm_region_basic_info_data_64_t) / sizeof(int)))

/* Share modes of vm_region_submap_info_64. */
#define SM_COW              1
#define SM_PRIVATE          2
#define SM_EMPTY            3
#define SM_SHARED           4
#define SM_TRUESHARED       5
#define SM_PRIVATE_ALIASED  6
#define SM_SHARED_ALIASED   7
#define SM_LARGE_PAGE       8

struct vm_region_submap_info_64 {
    vm_prot_t protection;
    vm_prot_t max_protection;
    vm_inherit_t inheritance;
    memory_object_offset_t offset;
    unsigned int user_tag;
    unsigned int pages_resident;
    unsigned int pages_shared_now_private;
    unsigned int pages_swapped_out;
    unsigned int pages_dirtied;
    unsigned int ref_count;
    unsigned short shadow_depth;
    unsigned char external_pager;
    /* Holds one of the SM_ values above, which are exclusive numbers rather than bits. */
    unsigned char share_mode;
    /* Nonzero when the entry is itself a nested map; on Mach, a larger nesting_depth in the next
       call descends into it. */
    boolean_t is_submap;
    vm_behavior_t behavior;
    /* A 32-bit identifier; object_id_full at the end has the 64-bit form. */
    vm32_object_id_t object_id;
    unsigned short user_wired_count;
    unsigned int pages_reusable;
    vm_object_id_t object_id_full;
};
typedef struct vm_region_submap_info_64* vm_region_submap_info_64_t;
typedef struct vm_region_submap_info_64 vm_region_submap_info_data_64_t;

#pragma pack(pop)

/* The record grew at its end, and the count tells how much of it is meant. 16 words (64 bytes)
   stop after user_wired_count and its padding, 17 add pages_reusable, and 19 add the 8-byte
   object_id_full. A new field may therefore only be appended. */
#define VM_REGION_SUBMAP_INFO_V0_COUNT_64 ((mach_msg_type_number_t)16)
#define VM_REGION_SUBMAP_INFO_V1_COUNT_64 ((mach_msg_type_number_t)17)
#define VM_REGION_SUBMAP_INFO_V2_COUNT_64 ((mach_msg_type_number_t)19)
#define VM_REGION_SUBMAP_INFO_COUNT_64 VM_REGION_SUBMAP_INFO_V2_COUNT_64

/* Guards the packing: 34 bytes of fields are padded to 36, which is 9 words. */
ZOR_MACH_ASSERT_SIZE(vm_region_basic_info_data_64_t, 9 * sizeof(natural_t));
ZOR_MACH_ASSERT_SIZE(vm_region_submap_info_data_64_t, 19 * sizeof(natural_t));

#endif
