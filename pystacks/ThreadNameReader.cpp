#include "pystacks/ThreadNameReader.h"

#include "pystacks/ObjectReader.h"
#include "pystacks/TargetMemory.h"

namespace Zor::PythonStacks {

namespace {

// A dictionary whose keys are all strings keeps entries of a key and a value; another, of a hash, a key and a value.
constexpr uint8_t generalKeys = 0;

// Room for the indices no real dictionary of attributes comes near: 2^30 bytes of them.
constexpr uint8_t maximumIndexBytesLog2 = 30;

} // namespace

ThreadNameReader::ThreadNameReader(
    TargetMemory& memory, const InterpreterLayout& interpreter, const ObjectLayout& layout, ObjectReader& objects)
    : m_memory(memory)
    , m_interpreter(interpreter)
    , m_layout(layout)
    , m_objects(objects)
{
}

std::optional<std::string> ThreadNameReader::nameFromBootstrap(uint64_t frame)
{
    auto self = m_memory.word(frame + m_layout.frameLocals);
    if (!self || !*self)
        return std::nullopt;
    auto name = attribute(*self, "_name");
    if (!name)
        return std::nullopt;
    std::string why;
    return m_objects.string(*name, why);
}

std::optional<int64_t> ThreadNameReader::entryOf(uint64_t keys, std::string_view name, uint64_t& entries, int64_t& entrySize)
{
    auto kind = m_memory.value<uint8_t>(keys + m_layout.keysKind);
    auto indexBytesLog2 = m_memory.value<uint8_t>(keys + m_layout.keysIndexBytesLog2);
    auto count = m_memory.value<int64_t>(keys + m_layout.keysEntryCount);
    if (!kind || !indexBytesLog2 || !count || *indexBytesLog2 > maximumIndexBytesLog2 || *count < 0
        || *count > maximumEntries)
        return std::nullopt;
    entries = keys + m_layout.keysIndices + (uint64_t(1) << *indexBytesLog2);
    entrySize = *kind == generalKeys ? m_layout.generalEntrySize : m_layout.unicodeEntrySize;
    int64_t keyOffset = *kind == generalKeys ? m_layout.generalEntryKey : m_layout.unicodeEntryKey;
    for (int64_t i = 0; i < *count; ++i) {
        auto key = m_memory.word(entries + i * entrySize + keyOffset);
        if (!key)
            return std::nullopt;
        std::string why;
        // A deleted entry has no key.
        if (*key && m_objects.string(*key, why) == name)
            return i;
    }
    return std::nullopt;
}

std::optional<uint64_t> ThreadNameReader::inDictionary(uint64_t dictionary, std::string_view name)
{
    auto keys = m_memory.word(dictionary + m_layout.dictKeys);
    auto values = m_memory.word(dictionary + m_layout.dictValues);
    if (!keys || !values)
        return std::nullopt;
    uint64_t entries = 0;
    int64_t entrySize = 0;
    auto index = entryOf(*keys, name, entries, entrySize);
    if (!index)
        return std::nullopt;
    // A split dictionary keeps its values apart from the keys it shares.
    if (*values)
        return m_memory.word(*values + m_layout.valuesArray + *index * 8);
    auto kind = m_memory.value<uint8_t>(*keys + m_layout.keysKind);
    int64_t valueOffset = kind && *kind == generalKeys ? m_layout.generalEntryValue : m_layout.unicodeEntryValue;
    return m_memory.word(entries + *index * entrySize + valueOffset);
}

std::optional<uint64_t> ThreadNameReader::inValues(uint64_t values, uint64_t type, std::string_view name)
{
    auto keys = m_memory.word(type + m_layout.typeCachedKeys);
    if (!keys || !*keys)
        return std::nullopt;
    uint64_t entries = 0;
    int64_t entrySize = 0;
    auto index = entryOf(*keys, name, entries, entrySize);
    if (!index)
        return std::nullopt;
    return m_memory.word(values + m_layout.valuesArray + *index * 8);
}

std::optional<uint64_t> ThreadNameReader::attribute(uint64_t object, std::string_view name)
{
    auto type = m_memory.word(object + m_interpreter.objectType);
    auto flags = type ? m_memory.word(*type + m_layout.typeFlags) : std::nullopt;
    if (!flags || !(*flags & m_layout.managedDictFlag))
        return std::nullopt;
    auto dictionary = m_memory.word(object + m_layout.managedDict);
    if (!dictionary)
        return std::nullopt;
    if (m_layout.managedValues) {
        // 3.11: a dictionary once one was made, the values until then.
        if (*dictionary)
            return inDictionary(*dictionary, name);
        auto values = m_memory.word(object + *m_layout.managedValues);
        return values && *values ? inValues(*values, *type, name) : std::nullopt;
    }
    if (m_layout.inlineValuesFlag) {
        // 3.13: a dictionary once one was made; the values past the object while they are still its attributes.
        if (*dictionary)
            return inDictionary(*dictionary, name);
        auto basicSize = m_memory.value<int64_t>(*type + m_layout.typeBasicSize);
        if (!(*flags & *m_layout.inlineValuesFlag) || !basicSize || *basicSize <= 0 || *basicSize > (1 << 20))
            return std::nullopt;
        uint64_t values = object + *basicSize;
        auto valid = m_memory.value<uint8_t>(values + m_layout.valuesValid.value_or(0));
        return valid && *valid ? inValues(values, *type, name) : std::nullopt;
    }
    // 3.12: one word holds the dictionary, or the values tagged with its lowest bit.
    if (*dictionary & 1)
        return inValues(*dictionary + 1, *type, name);
    return *dictionary ? inDictionary(*dictionary, name) : std::nullopt;
}

} // namespace Zor::PythonStacks
