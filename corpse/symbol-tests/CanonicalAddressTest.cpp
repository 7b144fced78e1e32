// Symbols of a program that is not position-independent, against its own dlsym. Such a program refers to a
// library function by an absolute address, so when it takes the function's address the linker gives the function
// a canonical address in the program's procedure linkage table, carried on the program's undefined symbol; dlsym
// and every pointer to the function in the process then give that address, not the library's.

#include "DlsymAnswer.h"
#include "OwnSnapshot.h"

#include "corpse/Address.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using Zor::Corpse::Address;

Address addressOf(const void* pointer)
{
    return Address(reinterpret_cast<uintptr_t>(pointer));
}

// Taken in code, as an immediate the linker must fill in: a reference from writable data would get a dynamic
// relocation instead.
__attribute__((noinline)) void* qsortAddress()
{
    return reinterpret_cast<void*>(&qsort);
}

TEST(CanonicalAddress, FunctionWhoseAddressTheProgramTakesResolvesToItsCanonicalAddress)
{
    void* library = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
    ASSERT_NE(library, nullptr);
    void* definition = dlsym(library, "qsort");
    dlclose(library);
    void* qsortAsTaken = qsortAddress();
    ASSERT_EQ(dlsym(RTLD_DEFAULT, "qsort"), qsortAsTaken) << "this program must be linked without PIE";
    ASSERT_NE(qsortAsTaken, definition) << "the canonical address lies in this program, not in the C library";

    OwnSnapshot own;
    ASSERT_TRUE(own.isValid());
    EXPECT_EQ(own.snapshot().symbol("qsort"), addressOf(qsortAsTaken));
}

TEST(CanonicalAddress, NamesResolveAsDlsymGivesThem)
{
    // atoi is only called here, so the program's undefined symbol for it carries no address.
    ASSERT_EQ(atoi("7"), 7);
    OwnSnapshot own;
    ASSERT_TRUE(own.isValid());
    for (const char* name : { "qsort", "atoi", "tolower", "environ", "clock_gettime", "gettimeofday", "time", "getcpu", "getrandom" }) {
        SCOPED_TRACE(name);
        ASSERT_NE(dlsym(RTLD_DEFAULT, name), nullptr);
        EXPECT_EQ(own.snapshot().symbol(name), dlsymAnswer(name));
    }
}

} // namespace
