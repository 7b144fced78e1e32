#pragma once

#include "corpse/Address.h"

#include <dlfcn.h>
#include <sys/auxv.h>

// What a look-up of the name in this process should give, by this process's own dlsym. dlsym never searches the
// vDSO, so an answer that lies there came from the resolver of an indirect function (the C library's time and
// gettimeofday pick the vDSO's); a look-up cannot run a resolver, and gives no address for such a name.
inline Zor::Corpse::Address dlsymAnswer(const char* name)
{
    void* address = dlsym(RTLD_DEFAULT, name);
    Dl_info info {};
    if (address && dladdr(address, &info) && reinterpret_cast<unsigned long>(info.dli_fbase) == getauxval(AT_SYSINFO_EHDR))
        return Zor::Corpse::Address();
    return Zor::Corpse::Address(reinterpret_cast<uintptr_t>(address));
}
