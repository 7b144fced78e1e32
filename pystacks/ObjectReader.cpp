/*
 * Turns addresses in the target into strings, byte vectors and code objects of our own. The main
 * path is code(): it answers from the cache if it can, else checks the type, reads the pointers to
 * name, file and line table, and follows them through string() and bytes(). Those two check the
 * type, then the length, and only then copy. A failure sets why and is not cached, so the same bad
 * address is read again when next asked for.
 */
#include "pystacks/ObjectReader.h"

#include "pystacks/HexText.h"
#include "pystacks/TargetMemory.h"

namespace Zor::PythonStacks {

namespace {

void appendUtf8(std::string& text, uint32_t character)
{
    // A lone surrogate or a number past Unicode's range is no character: shown as U+FFFD.
    if ((character >= 0xD800 && character < 0xE000) || character > 0x10FFFF)
        character = 0xFFFD;
    // The value decides how many bytes are written. U+00E9 is past 0x7F and below 0x800, so it
    // takes two: 0xC0 | 3 and 0x80 | 41, which are C3 A9.
    if (character < 0x80) {
        text += static_cast<char>(character);
    } else if (character < 0x800) {
        text += static_cast<char>(0xC0 | (character >> 6));
        text += static_cast<char>(0x80 | (character & 63));
    } else if (character < 0x10000) {
        text += static_cast<char>(0xE0 | (character >> 12));
        text += static_cast<char>(0x80 | ((character >> 6) & 63));
        text += static_cast<char>(0x80 | (character & 63));
    } else {
        text += static_cast<char>(0xF0 | (character >> 18));
        text += static_cast<char>(0x80 | ((character >> 12) & 63));
        text += static_cast<char>(0x80 | ((character >> 6) & 63));
        text += static_cast<char>(0x80 | (character & 63));
    }
}

} // namespace

ObjectReader::ObjectReader(TargetMemory& memory, const InterpreterLayout& layout, const TypeObjects& types)
    : m_memory(memory)
    , m_layout(layout)
    , m_types(types)
{
}

bool ObjectReader::hasType(uint64_t address, uint64_t type)
{
    // A null address is refused whatever this read gives, and so is a failed read. Only the exact
    // type matches, so an instance of a subtype is refused too.
    auto actual = m_memory.word(address + m_layout.objectType);
    return address && actual && *actual == type;
}

bool ObjectReader::isCode(uint64_t address)
{
    return hasType(address, m_types.code);
}

std::optional<std::string> ObjectReader::string(uint64_t address, std::string& why)
{
    if (!hasType(address, m_types.unicode)) {
        why = "the object at " + hexText(address) + " is not a string";
        return std::nullopt;
    }
    auto length = m_memory.value<int64_t>(address + m_layout.unicodeLength);
    auto state = m_memory.value<uint32_t>(address + m_layout.unicodeState);
    if (!length || !state) {
        why = "the string at " + hexText(address) + " cannot be read";
        return std::nullopt;
    }
    // The kind is also the number of bytes each character takes. The mask is three bits wide
    // because a kind of 4 needs the third.
    unsigned kind = (*state >> m_layout.unicodeKindBit) & 7;
    bool compact = (*state >> m_layout.unicodeCompactBit) & 1;
    bool ascii = (*state >> m_layout.unicodeAsciiBit) & 1;
    // Names and file names are interned, and interned strings are compact: their characters follow the header.
    if (!compact || (kind != 1 && kind != 2 && kind != 4) || (ascii && kind != 1) || *length < 0
        || static_cast<uint64_t>(*length) > maximumStringLength) {
        why = "the string at " + hexText(address) + " has a state or length no name has";
        return std::nullopt;
    }
    // The checks above bound this at 65,536 characters of 4 bytes, 256 KiB, before memory is taken
    // on the target's word.
    std::vector<uint8_t> characters(static_cast<size_t>(*length) * kind);
    // An ASCII string has a shorter header than other compact strings, so its characters start at
    // another offset.
    uint64_t data = address + (ascii ? m_layout.asciiObjectSize : m_layout.compactObjectSize);
    if (!m_memory.read(data, characters.data(), characters.size())) {
        why = "the characters of the string at " + hexText(address) + " cannot be read";
        return std::nullopt;
    }
    std::string text;
    text.reserve(characters.size());
    // The size is a multiple of kind, so the inner loop never passes the end. Bytes are joined
    // lowest first: with kind 2, AC 20 becomes 0x20AC.
    for (size_t i = 0; i < characters.size(); i += kind) {
        uint32_t character = 0;
        for (unsigned byte = 0; byte < kind; ++byte)
            character |= static_cast<uint32_t>(characters[i + byte]) << (8 * byte);
        appendUtf8(text, character);
    }
    return text;
}

std::optional<std::vector<uint8_t>> ObjectReader::bytes(uint64_t address, std::string& why)
{
    if (!hasType(address, m_types.bytes)) {
        why = "the object at " + hexText(address) + " is not a bytes object";
        return std::nullopt;
    }
    auto size = m_memory.value<int64_t>(address + m_layout.bytesSize);
    if (!size || *size < 0 || static_cast<uint64_t>(*size) > maximumBytesLength) {
        why = "the bytes object at " + hexText(address) + " has no size a line table has";
        return std::nullopt;
    }
    std::vector<uint8_t> contents(static_cast<size_t>(*size));
    if (!m_memory.read(address + m_layout.bytesData, contents.data(), contents.size())) {
        why = "the bytes of the object at " + hexText(address) + " cannot be read";
        return std::nullopt;
    }
    return contents;
}

const CodeObject* ObjectReader::code(uint64_t address, std::string& why)
{
    // The address alone can be the key because the target's memory is frozen: what was read there
    // once still holds.
    auto known = m_codeObjects.find(address);
    if (known != m_codeObjects.end())
        return &known->second;
    if (!isCode(address)) {
        why = "the frame's code at " + hexText(address) + " is not a code object";
        return nullptr;
    }
    auto name = m_memory.word(address + m_layout.codeName);
    auto file = m_memory.word(address + m_layout.codeFilename);
    auto table = m_memory.word(address + m_layout.codeLineTable);
    auto firstLine = m_memory.value<int32_t>(address + m_layout.codeFirstLine);
    if (!name || !file || !table || !firstLine) {
        why = "the code object at " + hexText(address) + " cannot be read";
        return nullptr;
    }
    CodeObject code;
    code.firstLine = *firstLine;
    // Each read runs only if the one before it succeeded, so why keeps the first failure and an
    // empty lineTable stands for any of the three.
    auto functionName = string(*name, why);
    auto fileName = functionName ? string(*file, why) : std::nullopt;
    auto lineTable = fileName ? bytes(*table, why) : std::nullopt;
    if (!lineTable) {
        why = "the code object at " + hexText(address) + ": " + why;
        return nullptr;
    }
    code.function = std::move(*functionName);
    code.file = std::move(*fileName);
    code.lineTable = std::move(*lineTable);
    size_t size = code.function.size() + code.file.size() + code.lineTable.size();
    // The check comes before the insertion, so the totals stay within both caps. One entry always
    // fits an emptied cache: two strings of at most 256 KiB and a table of at most 1 MiB are far
    // below 64 MiB.
    if (m_codeObjects.size() >= maximumCachedCodeObjects || m_cachedBytes + size > maximumCachedBytes) {
        m_codeObjects.clear();
        m_cachedBytes = 0;
    }
    m_cachedBytes += size;
    // The map does not move its elements as it grows, so this pointer stays good until a later
    // call clears the cache. A caller must not keep it across another call to code().
    return &m_codeObjects.emplace(address, std::move(code)).first->second;
}

} // namespace Zor::PythonStacks
