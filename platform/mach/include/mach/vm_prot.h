/* Virtual memory protection. */
#ifndef ZOR_MACH_VM_PROT_H
#define ZOR_MACH_VM_PROT_H

/* Protections are bit sets: read with write is 0x03, and adding execute gives 0x07. Test one right
   with AND, not equality. */
typedef int vm_prot_t;

#define VM_PROT_NONE        ((vm_prot_t)0x00)
#define VM_PROT_READ        ((vm_prot_t)0x01)
#define VM_PROT_WRITE       ((vm_prot_t)0x02)
#define VM_PROT_EXECUTE     ((vm_prot_t)0x04)
#define VM_PROT_DEFAULT     (VM_PROT_READ | VM_PROT_WRITE)
#define VM_PROT_ALL         (VM_PROT_READ | VM_PROT_WRITE | VM_PROT_EXECUTE)

#endif
