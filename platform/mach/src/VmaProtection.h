// A VMA's protection in Mach's terms.
#pragma once

#include <Vma.h>
#include <mach/vm_prot.h>

namespace Zor::Mach {

inline vm_prot_t protectionOf(const Linux::Vma& vma)
{
    return (vma.readable ? VM_PROT_READ : 0) | (vma.writable ? VM_PROT_WRITE : 0) | (vma.executable ? VM_PROT_EXECUTE : 0);
}

} // namespace Zor::Mach
