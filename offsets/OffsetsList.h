/*
 * Describes record layouts as an X-macro: expanding the list calls a macro given by the includer
 * once per quantity, with a name and a constant. The includer's macro travels by bare name through
 * the list and the group macros down to the size and field helpers, which build the two arguments.
 * Nothing is defined until an includer expands the list, so one source can turn it into bare
 * values and another into named entries. Both expansions run in the same order, so position alone
 * pairs a value with its name. Type names are written without `struct`, which requires C++.
 */
#pragma once

// The quantities the offsets table carries, in table order: the layout of every structure read out of another
// process or out of a file, as the compiler lays it out from the declarations this build uses, and a few constants
// that show the table's range. This list is the only place that names them; the table itself carries values only.
//
// Expand ZOR_OFFSETS_LIST(X) with a macro X(name, value): `name` is a token sequence to stringize, `value` an
// integral constant expression that the table stores as a signed 64-bit integer.
//
// The Mach-O, Mach and BSD records come from the project's own declarations of that interface (headers only).

#include <cstddef>
#include <cstdint>
#include <elf.h>
#include <link.h>
#include <sys/user.h>

#include <mach-o/dyld_images.h>
#include <mach-o/loader.h>
#include <mach/task_info.h>
#include <mach/thread_info.h>
#include <mach/thread_status.h>
#include <mach/vm_region.h>
#include <sys/sysctl.h>

// The first argument is there to be stringized, the second to be computed: for Elf64_Ehdr the
// receiver gets the text "sizeof(Elf64_Ehdr)" and the value 64. Each structure's group opens with
// this entry, ahead of its fields. The type must be complete where the list is expanded, or sizeof
// does not compile. Lookup also happens there, so inside namespace Zor a type of the same name
// declared in that namespace would be measured in place of the global one. A type name holding a
// comma outside parentheses would split into extra macro arguments.
#define ZOR_OFFSETS_SIZE(X, Type) X(sizeof(Type), sizeof(Type))
// `Type::field` serves only as a label; the number comes from offsetof, in bytes from the start of
// the structure. For Elf64_Ehdr and e_entry the label is "Elf64_Ehdr::e_entry" and the value 24:
// 16 bytes of e_ident, 2 of e_type, 2 of e_machine and 4 of e_version come before it. The comma
// inside offsetof is shielded by its parentheses, so X still sees two arguments. The field cannot
// be a bit-field, which offsetof does not accept. If a header defines the field's name as a macro,
// the expanded form reaches both label and offset.
#define ZOR_OFFSETS_FIELD(X, Type, field) X(Type::field, offsetof(Type, field))

// ELF images, as read from files and from the memory of other processes.
#define ZOR_OFFSETS_ELF(X)                                                                                             \
    ZOR_OFFSETS_SIZE(X, Elf64_Ehdr)                                                                                    \
    ZOR_OFFSETS_FIELD(X, Elf64_Ehdr, e_ident)                                                                          \
    ZOR_OFFSETS_FIELD(X, Elf64_Ehdr, e_type)                                                                           \
    ZOR_OFFSETS_FIELD(X, Elf64_Ehdr, e_machine)                                                                        \
    ZOR_OFFSETS_FIELD(X, Elf64_Ehdr, e_version)                                                                        \
    ZOR_OFFSETS_FIELD(X, Elf64_Ehdr, e_entry)                                                                          \
    ZOR_OFFSETS_FIELD(X, Elf64_Ehdr, e_phoff)                                                                          \
    ZOR_OFFSETS_FIELD(X, Elf64_Ehdr, e_shoff)                                                                          \
    ZOR_OFFSETS_FIELD(X, Elf64_Ehdr, e_flags)                                                                          \
    ZOR_OFFSETS_FIELD(X, Elf64_Ehdr, e_ehsize)                                                                         \
    ZOR_OFFSETS_FIELD(X, Elf64_Ehdr, e_phentsize)                                                                      \
    ZOR_OFFSETS_FIELD(X, Elf64_Ehdr, e_phnum)                                                                          \
    ZOR_OFFSETS_FIELD(X, Elf64_Ehdr, e_shentsize)                                                                      \
    ZOR_OFFSETS_FIELD(X, Elf64_Ehdr, e_shnum)                                                                          \
    ZOR_OFFSETS_FIELD(X, Elf64_Ehdr, e_shstrndx)                                                                       \
    ZOR_OFFSETS_SIZE(X, Elf64_Phdr)                                                                                    \
    ZOR_OFFSETS_FIELD(X, Elf64_Phdr, p_type)                                                                           \
    ZOR_OFFSETS_FIELD(X, Elf64_Phdr, p_flags)                                                                          \
    ZOR_OFFSETS_FIELD(X, Elf64_Phdr, p_offset)                                                                         \
    ZOR_OFFSETS_FIELD(X, Elf64_Phdr, p_vaddr)                                                                          \
    ZOR_OFFSETS_FIELD(X, Elf64_Phdr, p_paddr)                                                                          \
    ZOR_OFFSETS_FIELD(X, Elf64_Phdr, p_filesz)                                                                         \
    ZOR_OFFSETS_FIELD(X, Elf64_Phdr, p_memsz)                                                                          \
    ZOR_OFFSETS_FIELD(X, Elf64_Phdr, p_align)                                                                          \
    ZOR_OFFSETS_SIZE(X, Elf64_Shdr)                                                                                    \
    ZOR_OFFSETS_FIELD(X, Elf64_Shdr, sh_name)                                                                          \
    ZOR_OFFSETS_FIELD(X, Elf64_Shdr, sh_type)                                                                          \
    ZOR_OFFSETS_FIELD(X, Elf64_Shdr, sh_flags)                                                                         \
    ZOR_OFFSETS_FIELD(X, Elf64_Shdr, sh_addr)                                                                          \
    ZOR_OFFSETS_FIELD(X, Elf64_Shdr, sh_offset)                                                                        \
    ZOR_OFFSETS_FIELD(X, Elf64_Shdr, sh_size)                                                                          \
    ZOR_OFFSETS_FIELD(X, Elf64_Shdr, sh_link)                                                                          \
    ZOR_OFFSETS_FIELD(X, Elf64_Shdr, sh_info)                                                                          \
    ZOR_OFFSETS_FIELD(X, Elf64_Shdr, sh_addralign)                                                                     \
    ZOR_OFFSETS_FIELD(X, Elf64_Shdr, sh_entsize)                                                                       \
    ZOR_OFFSETS_SIZE(X, Elf64_Dyn)                                                                                     \
    ZOR_OFFSETS_FIELD(X, Elf64_Dyn, d_tag)                                                                             \
    ZOR_OFFSETS_FIELD(X, Elf64_Dyn, d_un)                                                                              \
    ZOR_OFFSETS_SIZE(X, Elf64_Sym)                                                                                     \
    ZOR_OFFSETS_FIELD(X, Elf64_Sym, st_name)                                                                           \
    ZOR_OFFSETS_FIELD(X, Elf64_Sym, st_info)                                                                           \
    ZOR_OFFSETS_FIELD(X, Elf64_Sym, st_other)                                                                          \
    ZOR_OFFSETS_FIELD(X, Elf64_Sym, st_shndx)                                                                          \
    ZOR_OFFSETS_FIELD(X, Elf64_Sym, st_value)                                                                          \
    ZOR_OFFSETS_FIELD(X, Elf64_Sym, st_size)                                                                           \
    ZOR_OFFSETS_SIZE(X, Elf64_Versym)                                                                                  \
    ZOR_OFFSETS_SIZE(X, Elf64_Verdef)                                                                                  \
    ZOR_OFFSETS_FIELD(X, Elf64_Verdef, vd_version)                                                                     \
    ZOR_OFFSETS_FIELD(X, Elf64_Verdef, vd_flags)                                                                       \
    ZOR_OFFSETS_FIELD(X, Elf64_Verdef, vd_ndx)                                                                         \
    ZOR_OFFSETS_FIELD(X, Elf64_Verdef, vd_cnt)                                                                         \
    ZOR_OFFSETS_FIELD(X, Elf64_Verdef, vd_hash)                                                                        \
    ZOR_OFFSETS_FIELD(X, Elf64_Verdef, vd_aux)                                                                         \
    ZOR_OFFSETS_FIELD(X, Elf64_Verdef, vd_next)                                                                        \
    ZOR_OFFSETS_SIZE(X, Elf64_Verdaux)                                                                                 \
    ZOR_OFFSETS_FIELD(X, Elf64_Verdaux, vda_name)                                                                      \
    ZOR_OFFSETS_FIELD(X, Elf64_Verdaux, vda_next)

// The dynamic linker's image list, the auxiliary vector and a thread's registers on Linux x86-64.
#define ZOR_OFFSETS_LINUX(X)                                                                                           \
    ZOR_OFFSETS_SIZE(X, r_debug)                                                                                       \
    ZOR_OFFSETS_FIELD(X, r_debug, r_version)                                                                           \
    ZOR_OFFSETS_FIELD(X, r_debug, r_map)                                                                               \
    ZOR_OFFSETS_FIELD(X, r_debug, r_brk)                                                                               \
    ZOR_OFFSETS_FIELD(X, r_debug, r_state)                                                                             \
    ZOR_OFFSETS_FIELD(X, r_debug, r_ldbase)                                                                            \
    ZOR_OFFSETS_SIZE(X, link_map)                                                                                      \
    ZOR_OFFSETS_FIELD(X, link_map, l_addr)                                                                             \
    ZOR_OFFSETS_FIELD(X, link_map, l_name)                                                                             \
    ZOR_OFFSETS_FIELD(X, link_map, l_ld)                                                                               \
    ZOR_OFFSETS_FIELD(X, link_map, l_next)                                                                             \
    ZOR_OFFSETS_FIELD(X, link_map, l_prev)                                                                             \
    ZOR_OFFSETS_SIZE(X, Elf64_auxv_t)                                                                                  \
    ZOR_OFFSETS_FIELD(X, Elf64_auxv_t, a_type)                                                                         \
    ZOR_OFFSETS_FIELD(X, Elf64_auxv_t, a_un)                                                                           \
    ZOR_OFFSETS_SIZE(X, user_regs_struct)                                                                              \
    ZOR_OFFSETS_FIELD(X, user_regs_struct, r15)                                                                        \
    ZOR_OFFSETS_FIELD(X, user_regs_struct, r14)                                                                        \
    ZOR_OFFSETS_FIELD(X, user_regs_struct, r13)                                                                        \
    ZOR_OFFSETS_FIELD(X, user_regs_struct, r12)                                                                        \
    ZOR_OFFSETS_FIELD(X, user_regs_struct, rbp)                                                                        \
    ZOR_OFFSETS_FIELD(X, user_regs_struct, rbx)                                                                        \
    ZOR_OFFSETS_FIELD(X, user_regs_struct, r11)                                                                        \
    ZOR_OFFSETS_FIELD(X, user_regs_struct, r10)                                                                        \
    ZOR_OFFSETS_FIELD(X, user_regs_struct, r9)                                                                         \
    ZOR_OFFSETS_FIELD(X, user_regs_struct, r8)                                                                         \
    ZOR_OFFSETS_FIELD(X, user_regs_struct, rax)                                                                        \
    ZOR_OFFSETS_FIELD(X, user_regs_struct, rcx)                                                                        \
    ZOR_OFFSETS_FIELD(X, user_regs_struct, rdx)                                                                        \
    ZOR_OFFSETS_FIELD(X, user_regs_struct, rsi)                                                                        \
    ZOR_OFFSETS_FIELD(X, user_regs_struct, rdi)                                                                        \
    ZOR_OFFSETS_FIELD(X, user_regs_struct, orig_rax)                                                                   \
    ZOR_OFFSETS_FIELD(X, user_regs_struct, rip)                                                                        \
    ZOR_OFFSETS_FIELD(X, user_regs_struct, cs)                                                                         \
    ZOR_OFFSETS_FIELD(X, user_regs_struct, eflags)                                                                     \
    ZOR_OFFSETS_FIELD(X, user_regs_struct, rsp)                                                                        \
    ZOR_OFFSETS_FIELD(X, user_regs_struct, ss)                                                                         \
    ZOR_OFFSETS_FIELD(X, user_regs_struct, fs_base)                                                                    \
    ZOR_OFFSETS_FIELD(X, user_regs_struct, gs_base)                                                                    \
    ZOR_OFFSETS_FIELD(X, user_regs_struct, ds)                                                                         \
    ZOR_OFFSETS_FIELD(X, user_regs_struct, es)                                                                         \
    ZOR_OFFSETS_FIELD(X, user_regs_struct, fs)                                                                         \
    ZOR_OFFSETS_FIELD(X, user_regs_struct, gs)

// Mach-O images and the dynamic linker's image list, as the symbol walk reads them.
#define ZOR_OFFSETS_MACH_O(X)                                                                                          \
    ZOR_OFFSETS_SIZE(X, mach_header_64)                                                                                \
    ZOR_OFFSETS_FIELD(X, mach_header_64, magic)                                                                        \
    ZOR_OFFSETS_FIELD(X, mach_header_64, cputype)                                                                      \
    ZOR_OFFSETS_FIELD(X, mach_header_64, cpusubtype)                                                                   \
    ZOR_OFFSETS_FIELD(X, mach_header_64, filetype)                                                                     \
    ZOR_OFFSETS_FIELD(X, mach_header_64, ncmds)                                                                        \
    ZOR_OFFSETS_FIELD(X, mach_header_64, sizeofcmds)                                                                   \
    ZOR_OFFSETS_FIELD(X, mach_header_64, flags)                                                                        \
    ZOR_OFFSETS_FIELD(X, mach_header_64, reserved)                                                                     \
    ZOR_OFFSETS_SIZE(X, load_command)                                                                                  \
    ZOR_OFFSETS_FIELD(X, load_command, cmd)                                                                            \
    ZOR_OFFSETS_FIELD(X, load_command, cmdsize)                                                                        \
    ZOR_OFFSETS_SIZE(X, segment_command_64)                                                                            \
    ZOR_OFFSETS_FIELD(X, segment_command_64, cmd)                                                                      \
    ZOR_OFFSETS_FIELD(X, segment_command_64, cmdsize)                                                                  \
    ZOR_OFFSETS_FIELD(X, segment_command_64, segname)                                                                  \
    ZOR_OFFSETS_FIELD(X, segment_command_64, vmaddr)                                                                   \
    ZOR_OFFSETS_FIELD(X, segment_command_64, vmsize)                                                                   \
    ZOR_OFFSETS_FIELD(X, segment_command_64, fileoff)                                                                  \
    ZOR_OFFSETS_FIELD(X, segment_command_64, filesize)                                                                 \
    ZOR_OFFSETS_FIELD(X, segment_command_64, maxprot)                                                                  \
    ZOR_OFFSETS_FIELD(X, segment_command_64, initprot)                                                                 \
    ZOR_OFFSETS_FIELD(X, segment_command_64, nsects)                                                                   \
    ZOR_OFFSETS_FIELD(X, segment_command_64, flags)                                                                    \
    ZOR_OFFSETS_SIZE(X, dyld_info_command)                                                                             \
    ZOR_OFFSETS_FIELD(X, dyld_info_command, cmd)                                                                       \
    ZOR_OFFSETS_FIELD(X, dyld_info_command, cmdsize)                                                                   \
    ZOR_OFFSETS_FIELD(X, dyld_info_command, rebase_off)                                                                \
    ZOR_OFFSETS_FIELD(X, dyld_info_command, rebase_size)                                                               \
    ZOR_OFFSETS_FIELD(X, dyld_info_command, bind_off)                                                                  \
    ZOR_OFFSETS_FIELD(X, dyld_info_command, bind_size)                                                                 \
    ZOR_OFFSETS_FIELD(X, dyld_info_command, weak_bind_off)                                                             \
    ZOR_OFFSETS_FIELD(X, dyld_info_command, weak_bind_size)                                                            \
    ZOR_OFFSETS_FIELD(X, dyld_info_command, lazy_bind_off)                                                             \
    ZOR_OFFSETS_FIELD(X, dyld_info_command, lazy_bind_size)                                                            \
    ZOR_OFFSETS_FIELD(X, dyld_info_command, export_off)                                                                \
    ZOR_OFFSETS_FIELD(X, dyld_info_command, export_size)                                                               \
    ZOR_OFFSETS_SIZE(X, linkedit_data_command)                                                                         \
    ZOR_OFFSETS_FIELD(X, linkedit_data_command, cmd)                                                                   \
    ZOR_OFFSETS_FIELD(X, linkedit_data_command, cmdsize)                                                               \
    ZOR_OFFSETS_FIELD(X, linkedit_data_command, dataoff)                                                               \
    ZOR_OFFSETS_FIELD(X, linkedit_data_command, datasize)                                                              \
    ZOR_OFFSETS_SIZE(X, dyld_image_info)                                                                               \
    ZOR_OFFSETS_FIELD(X, dyld_image_info, imageLoadAddress)                                                            \
    ZOR_OFFSETS_FIELD(X, dyld_image_info, imageFilePath)                                                               \
    ZOR_OFFSETS_FIELD(X, dyld_image_info, imageFileModDate)                                                            \
    ZOR_OFFSETS_SIZE(X, dyld_all_image_infos)                                                                          \
    ZOR_OFFSETS_FIELD(X, dyld_all_image_infos, version)                                                                \
    ZOR_OFFSETS_FIELD(X, dyld_all_image_infos, infoArrayCount)                                                         \
    ZOR_OFFSETS_FIELD(X, dyld_all_image_infos, infoArray)                                                              \
    ZOR_OFFSETS_FIELD(X, dyld_all_image_infos, notification)                                                           \
    ZOR_OFFSETS_FIELD(X, dyld_all_image_infos, processDetachedFromSharedRegion)                                        \
    ZOR_OFFSETS_FIELD(X, dyld_all_image_infos, libSystemInitialized)                                                   \
    ZOR_OFFSETS_FIELD(X, dyld_all_image_infos, dyldImageLoadAddress)                                                   \
    ZOR_OFFSETS_FIELD(X, dyld_all_image_infos, jitInfo)                                                                \
    ZOR_OFFSETS_FIELD(X, dyld_all_image_infos, dyldVersion)                                                            \
    ZOR_OFFSETS_FIELD(X, dyld_all_image_infos, errorMessage)                                                           \
    ZOR_OFFSETS_FIELD(X, dyld_all_image_infos, terminationFlags)                                                       \
    ZOR_OFFSETS_FIELD(X, dyld_all_image_infos, coreSymbolicationShmPage)                                               \
    ZOR_OFFSETS_FIELD(X, dyld_all_image_infos, systemOrderFlag)                                                        \
    ZOR_OFFSETS_FIELD(X, dyld_all_image_infos, uuidArrayCount)                                                         \
    ZOR_OFFSETS_FIELD(X, dyld_all_image_infos, uuidArray)                                                              \
    ZOR_OFFSETS_FIELD(X, dyld_all_image_infos, dyldAllImageInfosAddress)                                               \
    ZOR_OFFSETS_FIELD(X, dyld_all_image_infos, initialImageCount)                                                      \
    ZOR_OFFSETS_FIELD(X, dyld_all_image_infos, errorKind)                                                              \
    ZOR_OFFSETS_FIELD(X, dyld_all_image_infos, errorClientOfDylibPath)                                                 \
    ZOR_OFFSETS_FIELD(X, dyld_all_image_infos, errorTargetDylibPath)                                                   \
    ZOR_OFFSETS_FIELD(X, dyld_all_image_infos, errorSymbol)                                                            \
    ZOR_OFFSETS_FIELD(X, dyld_all_image_infos, sharedCacheSlide)                                                       \
    ZOR_OFFSETS_FIELD(X, dyld_all_image_infos, sharedCacheUUID)                                                        \
    ZOR_OFFSETS_FIELD(X, dyld_all_image_infos, sharedCacheBaseAddress)                                                 \
    ZOR_OFFSETS_FIELD(X, dyld_all_image_infos, infoArrayChangeTimestamp)                                               \
    ZOR_OFFSETS_FIELD(X, dyld_all_image_infos, dyldPath)                                                               \
    ZOR_OFFSETS_FIELD(X, dyld_all_image_infos, notifyPorts)                                                            \
    ZOR_OFFSETS_FIELD(X, dyld_all_image_infos, reserved)                                                               \
    ZOR_OFFSETS_FIELD(X, dyld_all_image_infos, sharedCacheFSID)                                                        \
    ZOR_OFFSETS_FIELD(X, dyld_all_image_infos, sharedCacheFSObjID)                                                     \
    ZOR_OFFSETS_FIELD(X, dyld_all_image_infos, compact_dyld_image_info_addr)                                           \
    ZOR_OFFSETS_FIELD(X, dyld_all_image_infos, compact_dyld_image_info_size)                                           \
    ZOR_OFFSETS_FIELD(X, dyld_all_image_infos, platform)                                                               \
    ZOR_OFFSETS_FIELD(X, dyld_all_image_infos, aotInfoCount)                                                           \
    ZOR_OFFSETS_FIELD(X, dyld_all_image_infos, aotInfoArray)                                                           \
    ZOR_OFFSETS_FIELD(X, dyld_all_image_infos, aotInfoArrayChangeTimestamp)                                            \
    ZOR_OFFSETS_FIELD(X, dyld_all_image_infos, aotSharedCacheBaseAddress)                                              \
    ZOR_OFFSETS_FIELD(X, dyld_all_image_infos, aotSharedCacheUUID)

// Thread state, region and task records of the Mach interface.
#define ZOR_OFFSETS_MACH(X)                                                                                            \
    ZOR_OFFSETS_SIZE(X, x86_thread_state64_t)                                                                          \
    ZOR_OFFSETS_FIELD(X, x86_thread_state64_t, __rax)                                                                  \
    ZOR_OFFSETS_FIELD(X, x86_thread_state64_t, __rbx)                                                                  \
    ZOR_OFFSETS_FIELD(X, x86_thread_state64_t, __rcx)                                                                  \
    ZOR_OFFSETS_FIELD(X, x86_thread_state64_t, __rdx)                                                                  \
    ZOR_OFFSETS_FIELD(X, x86_thread_state64_t, __rdi)                                                                  \
    ZOR_OFFSETS_FIELD(X, x86_thread_state64_t, __rsi)                                                                  \
    ZOR_OFFSETS_FIELD(X, x86_thread_state64_t, __rbp)                                                                  \
    ZOR_OFFSETS_FIELD(X, x86_thread_state64_t, __rsp)                                                                  \
    ZOR_OFFSETS_FIELD(X, x86_thread_state64_t, __r8)                                                                   \
    ZOR_OFFSETS_FIELD(X, x86_thread_state64_t, __r9)                                                                   \
    ZOR_OFFSETS_FIELD(X, x86_thread_state64_t, __r10)                                                                  \
    ZOR_OFFSETS_FIELD(X, x86_thread_state64_t, __r11)                                                                  \
    ZOR_OFFSETS_FIELD(X, x86_thread_state64_t, __r12)                                                                  \
    ZOR_OFFSETS_FIELD(X, x86_thread_state64_t, __r13)                                                                  \
    ZOR_OFFSETS_FIELD(X, x86_thread_state64_t, __r14)                                                                  \
    ZOR_OFFSETS_FIELD(X, x86_thread_state64_t, __r15)                                                                  \
    ZOR_OFFSETS_FIELD(X, x86_thread_state64_t, __rip)                                                                  \
    ZOR_OFFSETS_FIELD(X, x86_thread_state64_t, __rflags)                                                               \
    ZOR_OFFSETS_FIELD(X, x86_thread_state64_t, __cs)                                                                   \
    ZOR_OFFSETS_FIELD(X, x86_thread_state64_t, __fs)                                                                   \
    ZOR_OFFSETS_FIELD(X, x86_thread_state64_t, __gs)                                                                   \
    ZOR_OFFSETS_SIZE(X, vm_region_submap_info_64)                                                                      \
    ZOR_OFFSETS_FIELD(X, vm_region_submap_info_64, protection)                                                         \
    ZOR_OFFSETS_FIELD(X, vm_region_submap_info_64, max_protection)                                                     \
    ZOR_OFFSETS_FIELD(X, vm_region_submap_info_64, inheritance)                                                        \
    ZOR_OFFSETS_FIELD(X, vm_region_submap_info_64, offset)                                                             \
    ZOR_OFFSETS_FIELD(X, vm_region_submap_info_64, user_tag)                                                           \
    ZOR_OFFSETS_FIELD(X, vm_region_submap_info_64, pages_resident)                                                     \
    ZOR_OFFSETS_FIELD(X, vm_region_submap_info_64, pages_shared_now_private)                                           \
    ZOR_OFFSETS_FIELD(X, vm_region_submap_info_64, pages_swapped_out)                                                  \
    ZOR_OFFSETS_FIELD(X, vm_region_submap_info_64, pages_dirtied)                                                      \
    ZOR_OFFSETS_FIELD(X, vm_region_submap_info_64, ref_count)                                                          \
    ZOR_OFFSETS_FIELD(X, vm_region_submap_info_64, shadow_depth)                                                       \
    ZOR_OFFSETS_FIELD(X, vm_region_submap_info_64, external_pager)                                                     \
    ZOR_OFFSETS_FIELD(X, vm_region_submap_info_64, share_mode)                                                         \
    ZOR_OFFSETS_FIELD(X, vm_region_submap_info_64, is_submap)                                                          \
    ZOR_OFFSETS_FIELD(X, vm_region_submap_info_64, behavior)                                                           \
    ZOR_OFFSETS_FIELD(X, vm_region_submap_info_64, object_id)                                                          \
    ZOR_OFFSETS_FIELD(X, vm_region_submap_info_64, user_wired_count)                                                   \
    ZOR_OFFSETS_FIELD(X, vm_region_submap_info_64, pages_reusable)                                                     \
    ZOR_OFFSETS_FIELD(X, vm_region_submap_info_64, object_id_full)                                                     \
    ZOR_OFFSETS_SIZE(X, time_value_t)                                                                                  \
    ZOR_OFFSETS_FIELD(X, time_value_t, seconds)                                                                        \
    ZOR_OFFSETS_FIELD(X, time_value_t, microseconds)                                                                   \
    ZOR_OFFSETS_SIZE(X, thread_basic_info)                                                                             \
    ZOR_OFFSETS_FIELD(X, thread_basic_info, user_time)                                                                 \
    ZOR_OFFSETS_FIELD(X, thread_basic_info, system_time)                                                               \
    ZOR_OFFSETS_FIELD(X, thread_basic_info, cpu_usage)                                                                 \
    ZOR_OFFSETS_FIELD(X, thread_basic_info, policy)                                                                    \
    ZOR_OFFSETS_FIELD(X, thread_basic_info, run_state)                                                                 \
    ZOR_OFFSETS_FIELD(X, thread_basic_info, flags)                                                                     \
    ZOR_OFFSETS_FIELD(X, thread_basic_info, suspend_count)                                                             \
    ZOR_OFFSETS_FIELD(X, thread_basic_info, sleep_time)                                                                \
    ZOR_OFFSETS_SIZE(X, thread_identifier_info)                                                                        \
    ZOR_OFFSETS_FIELD(X, thread_identifier_info, thread_id)                                                            \
    ZOR_OFFSETS_FIELD(X, thread_identifier_info, thread_handle)                                                        \
    ZOR_OFFSETS_FIELD(X, thread_identifier_info, dispatch_qaddr)                                                       \
    ZOR_OFFSETS_SIZE(X, thread_extended_info)                                                                          \
    ZOR_OFFSETS_FIELD(X, thread_extended_info, pth_user_time)                                                          \
    ZOR_OFFSETS_FIELD(X, thread_extended_info, pth_system_time)                                                        \
    ZOR_OFFSETS_FIELD(X, thread_extended_info, pth_cpu_usage)                                                          \
    ZOR_OFFSETS_FIELD(X, thread_extended_info, pth_policy)                                                             \
    ZOR_OFFSETS_FIELD(X, thread_extended_info, pth_run_state)                                                          \
    ZOR_OFFSETS_FIELD(X, thread_extended_info, pth_flags)                                                              \
    ZOR_OFFSETS_FIELD(X, thread_extended_info, pth_sleep_time)                                                         \
    ZOR_OFFSETS_FIELD(X, thread_extended_info, pth_curpri)                                                             \
    ZOR_OFFSETS_FIELD(X, thread_extended_info, pth_priority)                                                           \
    ZOR_OFFSETS_FIELD(X, thread_extended_info, pth_maxpriority)                                                        \
    ZOR_OFFSETS_FIELD(X, thread_extended_info, pth_name)                                                               \
    ZOR_OFFSETS_SIZE(X, task_dyld_info)                                                                                \
    ZOR_OFFSETS_FIELD(X, task_dyld_info, all_image_info_addr)                                                          \
    ZOR_OFFSETS_FIELD(X, task_dyld_info, all_image_info_size)                                                          \
    ZOR_OFFSETS_FIELD(X, task_dyld_info, all_image_info_format)

// The process record sysctl gives.
#define ZOR_OFFSETS_BSD(X)                                                                                             \
    ZOR_OFFSETS_SIZE(X, kinfo_proc)                                                                                    \
    ZOR_OFFSETS_FIELD(X, kinfo_proc, kp_proc)                                                                          \
    ZOR_OFFSETS_FIELD(X, kinfo_proc, kp_eproc)                                                                         \
    ZOR_OFFSETS_SIZE(X, extern_proc)                                                                                   \
    ZOR_OFFSETS_FIELD(X, extern_proc, p_un)                                                                            \
    ZOR_OFFSETS_FIELD(X, extern_proc, p_vmspace)                                                                       \
    ZOR_OFFSETS_FIELD(X, extern_proc, p_sigacts)                                                                       \
    ZOR_OFFSETS_FIELD(X, extern_proc, p_flag)                                                                          \
    ZOR_OFFSETS_FIELD(X, extern_proc, p_stat)                                                                          \
    ZOR_OFFSETS_FIELD(X, extern_proc, p_pid)                                                                           \
    ZOR_OFFSETS_FIELD(X, extern_proc, p_oppid)                                                                         \
    ZOR_OFFSETS_FIELD(X, extern_proc, p_dupfd)                                                                         \
    ZOR_OFFSETS_FIELD(X, extern_proc, user_stack)                                                                      \
    ZOR_OFFSETS_FIELD(X, extern_proc, exit_thread)                                                                     \
    ZOR_OFFSETS_FIELD(X, extern_proc, p_debugger)                                                                      \
    ZOR_OFFSETS_FIELD(X, extern_proc, sigwait)                                                                         \
    ZOR_OFFSETS_FIELD(X, extern_proc, p_estcpu)                                                                        \
    ZOR_OFFSETS_FIELD(X, extern_proc, p_cpticks)                                                                       \
    ZOR_OFFSETS_FIELD(X, extern_proc, p_pctcpu)                                                                        \
    ZOR_OFFSETS_FIELD(X, extern_proc, p_wchan)                                                                         \
    ZOR_OFFSETS_FIELD(X, extern_proc, p_wmesg)                                                                         \
    ZOR_OFFSETS_FIELD(X, extern_proc, p_swtime)                                                                        \
    ZOR_OFFSETS_FIELD(X, extern_proc, p_slptime)                                                                       \
    ZOR_OFFSETS_FIELD(X, extern_proc, p_realtimer)                                                                     \
    ZOR_OFFSETS_FIELD(X, extern_proc, p_rtime)                                                                         \
    ZOR_OFFSETS_FIELD(X, extern_proc, p_uticks)                                                                        \
    ZOR_OFFSETS_FIELD(X, extern_proc, p_sticks)                                                                        \
    ZOR_OFFSETS_FIELD(X, extern_proc, p_iticks)                                                                        \
    ZOR_OFFSETS_FIELD(X, extern_proc, p_traceflag)                                                                     \
    ZOR_OFFSETS_FIELD(X, extern_proc, p_tracep)                                                                        \
    ZOR_OFFSETS_FIELD(X, extern_proc, p_siglist)                                                                       \
    ZOR_OFFSETS_FIELD(X, extern_proc, p_textvp)                                                                        \
    ZOR_OFFSETS_FIELD(X, extern_proc, p_holdcnt)                                                                       \
    ZOR_OFFSETS_FIELD(X, extern_proc, p_sigmask)                                                                       \
    ZOR_OFFSETS_FIELD(X, extern_proc, p_sigignore)                                                                     \
    ZOR_OFFSETS_FIELD(X, extern_proc, p_sigcatch)                                                                      \
    ZOR_OFFSETS_FIELD(X, extern_proc, p_priority)                                                                      \
    ZOR_OFFSETS_FIELD(X, extern_proc, p_usrpri)                                                                        \
    ZOR_OFFSETS_FIELD(X, extern_proc, p_nice)                                                                          \
    ZOR_OFFSETS_FIELD(X, extern_proc, p_comm)                                                                          \
    ZOR_OFFSETS_FIELD(X, extern_proc, p_pgrp)                                                                          \
    ZOR_OFFSETS_FIELD(X, extern_proc, p_addr)                                                                          \
    ZOR_OFFSETS_FIELD(X, extern_proc, p_xstat)                                                                         \
    ZOR_OFFSETS_FIELD(X, extern_proc, p_acflag)                                                                        \
    ZOR_OFFSETS_FIELD(X, extern_proc, p_ru)                                                                            \
    ZOR_OFFSETS_SIZE(X, eproc)                                                                                         \
    ZOR_OFFSETS_FIELD(X, eproc, e_paddr)                                                                               \
    ZOR_OFFSETS_FIELD(X, eproc, e_sess)                                                                                \
    ZOR_OFFSETS_FIELD(X, eproc, e_pcred)                                                                               \
    ZOR_OFFSETS_FIELD(X, eproc, e_ucred)                                                                               \
    ZOR_OFFSETS_FIELD(X, eproc, e_vm)                                                                                  \
    ZOR_OFFSETS_FIELD(X, eproc, e_ppid)                                                                                \
    ZOR_OFFSETS_FIELD(X, eproc, e_pgid)                                                                                \
    ZOR_OFFSETS_FIELD(X, eproc, e_jobc)                                                                                \
    ZOR_OFFSETS_FIELD(X, eproc, e_tdev)                                                                                \
    ZOR_OFFSETS_FIELD(X, eproc, e_tpgid)                                                                               \
    ZOR_OFFSETS_FIELD(X, eproc, e_tsess)                                                                               \
    ZOR_OFFSETS_FIELD(X, eproc, e_wmesg)                                                                               \
    ZOR_OFFSETS_FIELD(X, eproc, e_xsize)                                                                               \
    ZOR_OFFSETS_FIELD(X, eproc, e_xrssize)                                                                             \
    ZOR_OFFSETS_FIELD(X, eproc, e_xccount)                                                                             \
    ZOR_OFFSETS_FIELD(X, eproc, e_xswrss)                                                                              \
    ZOR_OFFSETS_FIELD(X, eproc, e_flag)                                                                                \
    ZOR_OFFSETS_FIELD(X, eproc, e_login)                                                                               \
    ZOR_OFFSETS_FIELD(X, eproc, e_spare)

// The range a value can take: negative, and the extremes of 32 and 64 bits.
#define ZOR_OFFSETS_RANGE(X)                                                                                           \
    X(minusOne, -1)                                                                                                    \
    X(minusEight, -8)                                                                                                  \
    X(minusSixteen, -16)                                                                                               \
    X(minusTwentyFour, -24)                                                                                            \
    X(int32Max, INT32_MAX)                                                                                             \
    X(uint32Max, UINT32_MAX)                                                                                           \
    X(int64Max, INT64_MAX)                                                                                             \
    X(int64Min, INT64_MIN)

// Order is part of the format, because the stored table has no names: inserting, removing or
// moving an entry shifts the position of those after it. With two header words and three words per
// entry, the value of entry i, counted from zero, sits at word 4 + 3i: sizeof(Elf64_Ehdr) at word
// 4, the offset of e_ident at 7, that of e_type at 10. X must supply its own separator, as the
// groups are joined by nothing. The group and helper macros expand only where this one is used, so
// they must stay defined after this header ends.
#define ZOR_OFFSETS_LIST(X)                                                                                            \
    ZOR_OFFSETS_ELF(X)                                                                                                 \
    ZOR_OFFSETS_LINUX(X)                                                                                               \
    ZOR_OFFSETS_MACH_O(X)                                                                                              \
    ZOR_OFFSETS_MACH(X)                                                                                                \
    ZOR_OFFSETS_BSD(X)                                                                                                 \
    ZOR_OFFSETS_RANGE(X)
