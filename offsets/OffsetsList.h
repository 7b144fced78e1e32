#pragma once

// The quantities the offsets table carries, in table order: the layout of every structure read out of another
// process or out of a file, as the compiler lays it out from the declarations this build uses, and a few constants
// that show the table's range. This list is the only place that names them; the table itself carries values only.
//
// Expand ZOR_OFFSETS_LIST(X) with a macro X(name, value): `name` is a token sequence to stringize, `value` an
// integral constant expression that the table stores as a signed 64-bit integer.

#include <cstddef>
#include <cstdint>
#include <elf.h>
#include <link.h>
#include <sys/user.h>

#define ZOR_OFFSETS_SIZE(X, Type) X(sizeof(Type), sizeof(Type))
#define ZOR_OFFSETS_FIELD(X, Type, field) X(Type::field, offsetof(Type, field))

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

#define ZOR_OFFSETS_LIST(X)                                                                                            \
    ZOR_OFFSETS_ELF(X)                                                                                                 \
    ZOR_OFFSETS_LINUX(X)                                                                                               \
    ZOR_OFFSETS_RANGE(X)
