// A symbol's name as a reader knows the function: C++ (Itanium ABI) and Rust (legacy and v0) names demangled by
// the toolchains' own demangler, libiberty's, Rust's hash suffixes and crate disambiguators dropped, as gdb and
// Rust's backtraces write them; an ELF symbol version ("clock_nanosleep@GLIBC_2.2.5", "@@" for the default one)
// dropped. Any other name, or one the demangler refuses, is kept as it is.
#pragma once

#include <string>

namespace Zor::Stacks {

std::string demangledName(const char* name);

} // namespace Zor::Stacks
