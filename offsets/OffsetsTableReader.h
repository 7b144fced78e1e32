#pragma once

#include "Outcome.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace Zor {

// Finds the offsets table in the bytes of a program file by its framing alone (no symbol table, no running) and
// reads its values. Reads only inside the bytes it is given.
class OffsetsTableReader {
public:
    struct Table {
        std::size_t fileOffset; // where the header pair starts
        std::vector<std::int64_t> values;
    };

    struct Failure {
        enum class Kind {
            NoHeader,        // the header pair occurs nowhere
            DuplicateHeader, // the header pair occurs twice: which one is the table is anyone's guess
            NoEntries,       // the header pair is not followed by an entry
            TruncatedEntry,  // the file ends inside an entry
            BrokenEntry,     // an entry's first marker is not followed by its second
        };

        Kind kind;
        std::size_t fileOffset = 0; // the header, or the entry at fault
        std::size_t detail = 0;     // the second header for DuplicateHeader, the entry's index for entry faults

        std::string describe() const;
    };

    static Outcome<Table, Failure> read(std::span<const std::byte> bytes);
};

} // namespace Zor
