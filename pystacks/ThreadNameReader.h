// The name a threading.Thread was given, read from the thread's outermost frame (threading's _bootstrap, whose
// first local is the Thread) through the object's attributes: its dictionary, or the values its type's shared
// keys index. Every count is capped and every object's type checked where the interpreter exports it.
#pragma once

#include "pystacks/InterpreterLayout.h"
#include "pystacks/ObjectLayout.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Zor::PythonStacks {

class ObjectReader;
class TargetMemory;

class ThreadNameReader {
public:
    // All are borrowed and must outlive this.
    ThreadNameReader(TargetMemory&, const InterpreterLayout&, const ObjectLayout&, ObjectReader&);

    // The name of the Thread whose _bootstrap frame is at frame; nothing when it cannot be read.
    std::optional<std::string> nameFromBootstrap(uint64_t frame);

    // More entries than this are not a Thread's attributes.
    static constexpr int64_t maximumEntries = 1 << 12;

private:
    std::optional<uint64_t> attribute(uint64_t object, std::string_view name);
    std::optional<uint64_t> inDictionary(uint64_t dictionary, std::string_view name);
    // The index of name among the entries of keys.
    std::optional<int64_t> entryOf(uint64_t keys, std::string_view name, uint64_t& entries, int64_t& entrySize);
    std::optional<uint64_t> inValues(uint64_t values, uint64_t type, std::string_view name);

    TargetMemory& m_memory;
    const InterpreterLayout& m_interpreter;
    const ObjectLayout& m_layout;
    ObjectReader& m_objects;
};

} // namespace Zor::PythonStacks
