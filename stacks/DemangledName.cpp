#include "stacks/DemangledName.h"

#include <string>

// libiberty.h, which the demangler's header includes, declares its own basename() unless told that the C library
// has one, and C++'s <cstring> declares another.
#define HAVE_DECL_BASENAME 1
#include <libiberty/demangle.h>

namespace Zor::Stacks {

namespace {

// The demangler keeps two arrays on the stack sized by the name (about 70 bytes a character): past this a name is
// shown as it is rather than risk the stack of whichever thread describes a frame.
constexpr size_t longestDemangledName = 8192;

void append(const char* text, size_t length, void* name)
{
    static_cast<std::string*>(name)->append(text, length);
}

} // namespace

std::string demangledName(const char* name)
{
    if (!name)
        return {};
    // No mangling writes an '@': one after the name starts the version the linker gave the symbol.
    std::string symbol(name);
    if (size_t version = symbol.find('@'); version != std::string::npos && version > 0)
        symbol.resize(version);
    if (symbol.size() < 3 || symbol.size() > longestDemangledName || symbol[0] != '_')
        return symbol;
    // The callback forms allocate nothing (the others abort the process when memory runs out). Rust's legacy
    // names are C++ names too, so Rust is asked first.
    std::string plain;
    if ((symbol[1] == 'R' || symbol[1] == 'Z') && rust_demangle_callback(symbol.c_str(), 0, append, &plain))
        return plain;
    plain.clear();
    if (symbol[1] == 'Z' && cplus_demangle_v3_callback(symbol.c_str(), DMGL_PARAMS | DMGL_ANSI, append, &plain))
        return plain;
    return symbol;
}

} // namespace Zor::Stacks
