/* Task information flavours. */
#ifndef ZOR_MACH_TASK_INFO_H
#define ZOR_MACH_TASK_INFO_H

#include <mach/message.h>
#include <mach/vm_types.h>

typedef natural_t task_flavor_t;
typedef integer_t* task_info_t;

#define TASK_INFO_MAX   (1024)
typedef integer_t task_info_data_t[TASK_INFO_MAX];

#define TASK_DYLD_INFO  17

#pragma pack(push, 4)
struct task_dyld_info {
    mach_vm_address_t all_image_info_addr;
    mach_vm_size_t all_image_info_size;
    integer_t all_image_info_format;
};
#pragma pack(pop)
typedef struct task_dyld_info task_dyld_info_data_t;
typedef struct task_dyld_info* task_dyld_info_t;
#define TASK_DYLD_INFO_COUNT \
    ((mach_msg_type_number_t)(sizeof(task_dyld_info_data_t) / sizeof(natural_t)))
ZOR_MACH_ASSERT_SIZE(task_dyld_info_data_t, 5 * sizeof(natural_t));

/* Formats of the record that all_image_info_addr points at. */
#define TASK_DYLD_ALL_IMAGE_INFO_32     0
#define TASK_DYLD_ALL_IMAGE_INFO_64     1
/* This platform's format: all_image_info_addr is the dynamic linker's struct r_debug (<link.h>), whose
 * r_map chain lists the loaded images, and the images are ELF. all_image_info_size is sizeof(struct r_debug). */
#define TASK_DYLD_ALL_IMAGE_INFO_ELF    2

#endif
