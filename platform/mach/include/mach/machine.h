/* Processor types as the Mach-O format records them. */
#ifndef ZOR_MACH_MACHINE_H
#define ZOR_MACH_MACHINE_H

/* A 64-bit processor type is the 32-bit family number with the CPU_ARCH_ABI64 bit set: x86-64 is
   0x01000007 and ARM64 is 0x0100000C. */
typedef int cpu_type_t;
typedef int cpu_subtype_t;

#define CPU_ARCH_ABI64          0x01000000
#define CPU_TYPE_X86            ((cpu_type_t)7)
#define CPU_TYPE_X86_64         (CPU_TYPE_X86 | CPU_ARCH_ABI64)
#define CPU_TYPE_ARM            ((cpu_type_t)12)
#define CPU_TYPE_ARM64          (CPU_TYPE_ARM | CPU_ARCH_ABI64)

/* A subtype has meaning only together with its processor type. */
#define CPU_SUBTYPE_X86_64_ALL  ((cpu_subtype_t)3)
#define CPU_SUBTYPE_ARM64_ALL   ((cpu_subtype_t)0)

#endif
