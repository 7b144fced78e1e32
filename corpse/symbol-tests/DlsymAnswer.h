#pragma once

#include "corpse/Address.h"

#include <cstdint>
#include <dlfcn.h>

// What a look-up of the name in this process should give: what this process's own dlsym gives. (For the C
// library's time and gettimeofday that is the vDSO's function, which their resolvers choose.)
inline Zor::Corpse::Address dlsymAnswer(const char* name)
{
    return Zor::Corpse::Address(reinterpret_cast<uintptr_t>(dlsym(RTLD_DEFAULT, name)));
}
