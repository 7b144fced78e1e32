#pragma once

#include "corpse/Address.h"

#include <cstdint>
#include <string>
#include <utility>

namespace Zor::Corpse {

// What the look-up of one name in a snapshot found: an address, or why there is none.
struct SymbolAnswer {
    enum class Kind : uint8_t {
        Found,
        // No image defines the name.
        Absent,
        // Defined as an indirect function whose resolver's choice no relocation slot of the process records:
        // only running the resolver would tell the address.
        IndirectFunction,
        // Defined as thread-local data, of which each thread has its own copy.
        ThreadLocal,
        // A bound on the look-up's reads stopped it before it could tell whether or where the name is defined.
        GaveUp,
    };

    static SymbolAnswer found(Address address) { return { Kind::Found, address, {}, 0 }; }
    // Absent, an indirect function or thread-local data.
    static SymbolAnswer withoutAddress(Kind kind) { return { kind, Address(), {}, 0 }; }
    static SymbolAnswer gaveUp(std::string image, uint64_t pages) { return { Kind::GaveUp, Address(), std::move(image), pages }; }

    Kind kind { Kind::Absent };
    // When found: null only for an absolute symbol whose value is 0, as the dynamic linker's own names of the
    // versions it defines are.
    Address address;
    // When it gave up: the image whose reads the bound stopped, by its path as the dynamic linker lists it (or
    // "the program", or "the list of images" when the list itself was cut short), and the pages the look-up had
    // read in it.
    std::string image;
    uint64_t pages { 0 };
};

} // namespace Zor::Corpse
