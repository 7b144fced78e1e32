/* The dynamic linker's list of loaded images, in the 64-bit layout. */
#ifndef ZOR_MACH_O_DYLD_IMAGES_H
#define ZOR_MACH_O_DYLD_IMAGES_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <mach/port.h>
#include <mach/vm_types.h>

/* Lays out the record in which the dynamic linker lists its loaded images, so that a tool can read
   it from another process's memory. A reader starts at dyld_all_image_infos, takes infoArrayCount
   and infoArray, and steps through that many dyld_image_info entries for each image's header
   address and path. The pointers are addresses in the process that owns the record, so a copy's
   pointers must be read through that process. The assertions stop the build if a size or a checked
   offset changes. */
struct mach_header;

struct dyld_image_info {
    const struct mach_header* imageLoadAddress;
    const char* imageFilePath;
    uintptr_t imageFileModDate;
};
ZOR_MACH_ASSERT_SIZE(struct dyld_image_info, 24);

enum dyld_image_mode { dyld_image_adding = 0, dyld_image_removing = 1, dyld_image_info_change = 2 };

typedef void (*dyld_image_notifier)(enum dyld_image_mode mode, uint32_t infoCount,
    const struct dyld_image_info info[]);

struct dyld_uuid_info;
struct dyld_aot_image_info;

#define DYLD_MAX_PROCESS_INFO_NOTIFY_COUNT 8

struct dyld_all_image_infos {
    uint32_t version;
    uint32_t infoArrayCount;
    const struct dyld_image_info* infoArray;
    dyld_image_notifier notification;
    /* The two flags fill bytes 24 and 25; six bytes of padding follow, which put
       dyldImageLoadAddress at 32. */
    bool processDetachedFromSharedRegion;
    bool libSystemInitialized;
    const struct mach_header* dyldImageLoadAddress;
    void* jitInfo;
    const char* dyldVersion;
    const char* errorMessage;
    uintptr_t terminationFlags;
    void* coreSymbolicationShmPage;
    uintptr_t systemOrderFlag;
    uintptr_t uuidArrayCount;
    const struct dyld_uuid_info* uuidArray;
    struct dyld_all_image_infos* dyldAllImageInfosAddress;
    uintptr_t initialImageCount;
    uintptr_t errorKind;
    const char* errorClientOfDylibPath;
    const char* errorTargetDylibPath;
    const char* errorSymbol;
    uintptr_t sharedCacheSlide;
    uint8_t sharedCacheUUID[16];
    uintptr_t sharedCacheBaseAddress;
    uint64_t infoArrayChangeTimestamp;
    const char* dyldPath;
    mach_port_t notifyPorts[DYLD_MAX_PROCESS_INFO_NOTIFY_COUNT];
    /* The ports take 4 bytes each, so 8 of them use the room of 8 / 2 = 4 words and 11 - 4 = 7
       stay reserved. An even port count keeps sharedCacheFSID at offset 288. */
    uintptr_t reserved[11 - DYLD_MAX_PROCESS_INFO_NOTIFY_COUNT / 2];
    uint64_t sharedCacheFSID;
    uint64_t sharedCacheFSObjID;
    uintptr_t compact_dyld_image_info_addr;
    size_t compact_dyld_image_info_size;
    uint32_t platform;
    uint32_t aotInfoCount;
    const struct dyld_aot_image_info* aotInfoArray;
    uint64_t aotInfoArrayChangeTimestamp;
    uintptr_t aotSharedCacheBaseAddress;
    uint8_t aotSharedCacheUUID[16];
};
ZOR_MACH_ASSERT_SIZE(struct dyld_all_image_infos, 368);

#ifdef __cplusplus
static_assert(offsetof(struct dyld_all_image_infos, infoArrayCount) == 4, "infoArrayCount at 4");
static_assert(offsetof(struct dyld_all_image_infos, infoArray) == 8, "infoArray at 8");
#else
_Static_assert(offsetof(struct dyld_all_image_infos, infoArrayCount) == 4, "infoArrayCount at 4");
_Static_assert(offsetof(struct dyld_all_image_infos, infoArray) == 8, "infoArray at 8");
#endif

#endif
