// Names as the demangler gives them, against what gdb and Rust's own backtraces print for the same symbols.
#include "stacks/DemangledName.h"

#include <gtest/gtest.h>

#include <string>

using Zor::Stacks::demangledName;

namespace {

TEST(DemangledNameTest, CxxAndBothRustManglingsAreDemangledAndOtherNamesKept)
{
    const struct {
        const char* name;
        const char* shown;
    } cases[] = {
        // Rust v0, as the standard library is built: crate disambiguators dropped.
        { "_RNvNtNtCsjrHSEGnQ3l9_3std6thread9functions5sleep", "std::thread::functions::sleep" },
        { "_RNCNvCsjMaewn57Afh_1t4mains_0", "t::main::{closure#1}" },
        { "_RNvMCsjMaewn57Afh_1tINtB2_6HolderyE4waitB2_", "<t::Holder<u64>>::wait" },
        // Rust legacy: the hash dropped, the escapes decoded, and LLVM's suffix for a local copy dropped.
        { "_ZN3std6thread9lifecycle15spawn_unchecked28_$u7b$$u7b$closure$u7d$$u7d$17h63cd66c1415d3dd3E",
            "std::thread::lifecycle::spawn_unchecked::{{closure}}" },
        { "_ZN3std4sync4mpmc4list16Channel$LT$T$GT$4recv17h1604096f9b04f8a2E", "std::sync::mpmc::list::Channel<T>::recv" },
        { "_ZN3std2rt10lang_start28_$u7b$$u7b$closure$u7d$$u7d$17ha4cd5f503635a93eE.llvm.656591817756255272",
            "std::rt::lang_start::{{closure}}" },
        // C++, with its parameters, as before.
        { "_ZN12_GLOBAL__N_111waitForeverEv", "(anonymous namespace)::waitForever()" },
        { "_ZNSt6vectorIiSaIiEE9push_backERKi", "std::vector<int, std::allocator<int> >::push_back(int const&)" },
        // Without the symbol's version, the default one ("@@") or another.
        { "clock_nanosleep@GLIBC_2.2.5", "clock_nanosleep" },
        { "__libc_start_main@@GLIBC_2.34", "__libc_start_main" },
        { "_ZNSt13runtime_errorC1EPKc@@GLIBCXX_3.4", "std::runtime_error::runtime_error(char const*)" },
        { "@GLIBC_2.2.5", "@GLIBC_2.2.5" },
        // Kept as they are: C, names that only look mangled.
        { "__GI___libc_read", "__GI___libc_read" },
        { "_ZN3std", "_ZN3std" },
        { "_RNvNtNtCs", "_RNvNtNtCs" },
        { "_Z", "_Z" },
        { "", "" },
    };
    for (const auto& test : cases)
        EXPECT_EQ(demangledName(test.name), test.shown) << test.name;
    EXPECT_EQ(demangledName(nullptr), "");
}

TEST(DemangledNameTest, ANameTooLongToDemangleSafelyIsKept)
{
    // A valid name, nested deep enough to pass the bound.
    std::string name = "_ZN";
    while (name.size() < 10000)
        name += "3abc";
    name += "E";
    EXPECT_EQ(demangledName(name.c_str()), name);
}

} // namespace
