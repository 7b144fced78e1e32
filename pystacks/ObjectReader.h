// The interpreter's objects that a frame names: code objects, their strings and line tables. Each object's type
// is checked against the interpreter's own type object before a byte of it is trusted, every length is capped,
// and a code object is read once however many frames run it.
#pragma once

#include "pystacks/InterpreterLayout.h"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace Zor::PythonStacks {

class TargetMemory;

// The addresses of the interpreter's type objects, from its exported symbols.
struct TypeObjects {
    uint64_t code { 0 };
    uint64_t unicode { 0 };
    uint64_t bytes { 0 };
};

struct CodeObject {
    std::string function;
    std::string file;
    int64_t firstLine { 0 };
    std::vector<uint8_t> lineTable;
};

class ObjectReader {
public:
    // Borrows all three, which must outlive this.
    ObjectReader(TargetMemory&, const InterpreterLayout&, const TypeObjects&);

    // The code object at address; null, with why set, when it is not one or cannot be read.
    const CodeObject* code(uint64_t address, std::string& why);
    bool isCode(uint64_t address);
    std::optional<std::string> string(uint64_t address, std::string& why);
    std::optional<std::vector<uint8_t>> bytes(uint64_t address, std::string& why);

    // Longer names and tables than these are not a real interpreter's.
    static constexpr uint64_t maximumStringLength = 1 << 16;
    static constexpr uint64_t maximumBytesLength = 1 << 20;
    // Past this many code objects, or bytes of their names and tables, the cache starts over, so that a hostile
    // interpreter whose code objects share one huge table cannot fill our memory with copies of it.
    static constexpr size_t maximumCachedCodeObjects = 1 << 16;
    static constexpr size_t maximumCachedBytes = 64 << 20;

private:
    bool hasType(uint64_t address, uint64_t type);

    TargetMemory& m_memory;
    const InterpreterLayout& m_layout;
    const TypeObjects& m_types;
    std::unordered_map<uint64_t, CodeObject> m_codeObjects;
    size_t m_cachedBytes { 0 };
};

} // namespace Zor::PythonStacks
