/* Scalar types of the Mach interface on x86-64. */
#ifndef ZOR_MACH_VM_TYPES_H
#define ZOR_MACH_VM_TYPES_H

#include <stdint.h>

typedef unsigned int natural_t;
typedef int integer_t;
typedef unsigned int boolean_t; /* unsigned on x86-64 user space, as Mach declares it there */

typedef uintptr_t vm_offset_t;
typedef uintptr_t vm_address_t;
typedef uintptr_t vm_size_t;

typedef uint64_t mach_vm_address_t;
typedef uint64_t mach_vm_offset_t;
typedef uint64_t mach_vm_size_t;

typedef unsigned long long memory_object_offset_t;
typedef uint32_t vm32_object_id_t;
typedef unsigned long long vm_object_id_t;

/* The documented sizes of the records below are part of the interface: check them where they are declared. */
#ifdef __cplusplus
#define ZOR_MACH_ASSERT_SIZE(type, bytes) static_assert(sizeof(type) == (bytes), #type " has its documented size")
#else
#define ZOR_MACH_ASSERT_SIZE(type, bytes) _Static_assert(sizeof(type) == (bytes), #type " has its documented size")
#endif

/* Marks the calls that the shared library exports. */
#define ZOR_MACH_API __attribute__((visibility("default")))

#ifdef __cplusplus
#define ZOR_MACH_BEGIN_DECLS extern "C" {
#define ZOR_MACH_END_DECLS }
#else
#define ZOR_MACH_BEGIN_DECLS
#define ZOR_MACH_END_DECLS
#endif

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#endif
