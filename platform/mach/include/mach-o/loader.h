/* The Mach-O header and the load commands that locate an image's segments and exports trie. */
#ifndef ZOR_MACH_O_LOADER_H
#define ZOR_MACH_O_LOADER_H

#include <stdint.h>
#include <mach/machine.h>
#include <mach/vm_prot.h>
#include <mach/vm_types.h>

/* Describes the start of a 64-bit Mach-O image: a 32-byte header, then ncmds load commands that
   take sizeofcmds bytes together. A reader checks magic, then steps from command to command by
   cmdsize, and cmd tells which structure to read each one as. Segment commands map file ranges to
   memory, which turns the file offsets in the other commands into addresses. */
struct mach_header_64 {
    uint32_t magic;
    cpu_type_t cputype;
    cpu_subtype_t cpusubtype;
    uint32_t filetype;
    uint32_t ncmds;
    uint32_t sizeofcmds;
    uint32_t flags;
    uint32_t reserved;
};
ZOR_MACH_ASSERT_SIZE(struct mach_header_64, 32);

#define MH_MAGIC        0xfeedface
/* MH_MAGIC as read on a machine of the opposite byte order: fe ed fa ce becomes ce fa ed fe. */
#define MH_CIGAM        0xcefaedfe
#define MH_MAGIC_64     0xfeedfacf
#define MH_CIGAM_64     0xcffaedfe

#define MH_OBJECT       0x1
#define MH_EXECUTE      0x2
#define MH_DYLIB        0x6
#define MH_DYLINKER     0x7
#define MH_BUNDLE       0x8

struct load_command {
    uint32_t cmd;
    uint32_t cmdsize;
};
ZOR_MACH_ASSERT_SIZE(struct load_command, 8);

/* This bit is part of the command's value: LC_MAIN compares as 0x80000028, not 0x28. */
#define LC_REQ_DYLD             0x80000000
#define LC_SEGMENT              0x1
#define LC_SYMTAB               0x2
#define LC_DYSYMTAB             0xb
#define LC_LOAD_DYLIB           0xc
#define LC_ID_DYLIB             0xd
#define LC_SEGMENT_64           0x19
#define LC_UUID                 0x1b
#define LC_DYLD_INFO            0x22
#define LC_DYLD_INFO_ONLY       (0x22 | LC_REQ_DYLD)
#define LC_MAIN                 (0x28 | LC_REQ_DYLD)
#define LC_DYLD_EXPORTS_TRIE    (0x33 | LC_REQ_DYLD)
#define LC_DYLD_CHAINED_FIXUPS  (0x34 | LC_REQ_DYLD)

struct segment_command_64 {
    uint32_t cmd;
    uint32_t cmdsize;
    /* A name of 16 characters fills the field and has no terminating NUL, so comparisons must be
       bounded. */
    char segname[16];
    uint64_t vmaddr;
    uint64_t vmsize;
    uint64_t fileoff;
    uint64_t filesize;
    vm_prot_t maxprot;
    vm_prot_t initprot;
    uint32_t nsects;
    uint32_t flags;
};
ZOR_MACH_ASSERT_SIZE(struct segment_command_64, 72);

#define SEG_TEXT        "__TEXT"
#define SEG_DATA        "__DATA"
#define SEG_LINKEDIT    "__LINKEDIT"

struct dyld_info_command {
    uint32_t cmd;
    uint32_t cmdsize;
    uint32_t rebase_off;
    uint32_t rebase_size;
    uint32_t bind_off;
    uint32_t bind_size;
    uint32_t weak_bind_off;
    uint32_t weak_bind_size;
    uint32_t lazy_bind_off;
    uint32_t lazy_bind_size;
    uint32_t export_off;
    uint32_t export_size;
};
ZOR_MACH_ASSERT_SIZE(struct dyld_info_command, 48);

struct linkedit_data_command {
    uint32_t cmd;
    uint32_t cmdsize;
    /* A file offset, not an address: with __LINKEDIT at fileoff 0x8000 and vmaddr 0x10000, dataoff
       0x8100 lies at 0x10100 plus the image's slide. */
    uint32_t dataoff;
    uint32_t datasize;
};
ZOR_MACH_ASSERT_SIZE(struct linkedit_data_command, 16);

/* Flags of a terminal node of the exports trie. */
#define EXPORT_SYMBOL_FLAGS_KIND_MASK           0x03
/* Kinds are values under the mask, the later flags single bits: 0x05 is a thread-local symbol with
   a weak definition. */
#define EXPORT_SYMBOL_FLAGS_KIND_REGULAR        0x00
#define EXPORT_SYMBOL_FLAGS_KIND_THREAD_LOCAL   0x01
#define EXPORT_SYMBOL_FLAGS_KIND_ABSOLUTE       0x02
#define EXPORT_SYMBOL_FLAGS_WEAK_DEFINITION     0x04
#define EXPORT_SYMBOL_FLAGS_REEXPORT            0x08
#define EXPORT_SYMBOL_FLAGS_STUB_AND_RESOLVER   0x10
#define EXPORT_SYMBOL_FLAGS_STATIC_RESOLVER     0x20

#endif
