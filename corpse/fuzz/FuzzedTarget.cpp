/*
 * Turns a flat fuzzer input into a walk's starting values and the contents of a fake address
 * space, and builds such inputs for seeds. Decoding pulls fields through one bounds-checked cursor
 * in the order the writer appends them, so a change to a field's width or place on one side needs
 * the same change on the other. A short head makes decoding fail, while a short record only ends
 * the memory.
 */
#include "FuzzedTarget.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace Zor::Corpse::Fuzz {

namespace {

class InputReader {
public:
    explicit InputReader(std::span<const uint8_t> input)
        : m_input(input)
    {
    }

    template<typename T> std::optional<T> read()
    {
        // m_offset never exceeds the size, so the subtraction cannot wrap, and a failed read
        // leaves the cursor in place.
        if (m_input.size() - m_offset < sizeof(T))
            return std::nullopt;
        T value;
        // Copied because a field may start at an offset that is not aligned for T.
        std::memcpy(&value, m_input.data() + m_offset, sizeof(T));
        m_offset += sizeof(T);
        return value;
    }

    std::optional<std::span<const uint8_t>> bytes(size_t length)
    {
        if (m_input.size() - m_offset < length)
            return std::nullopt;
        auto bytes = m_input.subspan(m_offset, length);
        m_offset += length;
        return bytes;
    }

    bool atEnd() const { return m_offset == m_input.size(); }

private:
    std::span<const uint8_t> m_input;
    size_t m_offset { 0 };
};

} // namespace

bool FuzzedTarget::decode(std::span<const uint8_t> input, FuzzedTarget& target, FakeAddressSpace& space)
{
    InputReader reader(input);
    auto start = reader.read<uint64_t>();
    auto nameLength = reader.read<uint8_t>();
    if (!start || !nameLength)
        return false;
    auto name = reader.bytes(*nameLength);
    auto pairs = reader.read<uint8_t>();
    if (!name || !pairs)
        return false;
    target.start = Address(*start);
    target.name.assign(name->begin(), name->end());
    // At most 255 pairs, so the counter reaches its bound without wrapping. A missing word fails
    // the decode with earlier pairs already stored.
    for (uint8_t pair = 0; pair < *pairs; ++pair) {
        auto key = reader.read<uint64_t>();
        auto value = reader.read<uint64_t>();
        if (!key || !value)
            return false;
        target.auxv.push_back(*key);
        target.auxv.push_back(*value);
    }

    // Each pass consumes at least the nine bytes of kind and address or breaks, so the loop ends.
    while (!reader.atEnd()) {
        auto kind = reader.read<uint8_t>();
        auto address = reader.read<uint64_t>();
        if (!kind || !address)
            break;
        if (!*kind) {
            auto length = reader.read<uint16_t>();
            auto bytes = length ? reader.bytes(*length) : std::nullopt;
            if (!bytes)
                break;
            space.write(*address, *bytes);
        } else {
            auto length = reader.read<uint32_t>();
            auto patternLength = reader.read<uint8_t>();
            auto pattern = patternLength ? reader.bytes(*patternLength) : std::nullopt;
            if (!length || !pattern)
                break;
            space.fill(*address, *length, *pattern);
        }
    }
    return true;
}

FuzzedTargetWriter::FuzzedTargetWriter(Address start, const std::string& name, const std::vector<uint64_t>& auxv)
{
    append(start.value());
    append(static_cast<uint8_t>(name.size()));
    m_input.insert(m_input.end(), name.begin(), name.end());
    append(static_cast<uint8_t>(auxv.size() / 2));
    for (uint64_t word : auxv)
        append(word);
}

void FuzzedTargetWriter::bytes(uint64_t address, std::span<const uint8_t> bytes)
{
    // A record holds at most 64 KiB - 1.
    for (size_t done = 0; done < bytes.size();) {
        // 70000 bytes become records of 65535 and 4465 bytes, the second at address + 65535.
        size_t length = std::min<size_t>(bytes.size() - done, 0xffff);
        // The argument's type sets how many bytes are appended; a plain 0 would add an int's
        // worth.
        append(uint8_t { 0 });
        append(address + done);
        append(static_cast<uint16_t>(length));
        m_input.insert(m_input.end(), bytes.begin() + done, bytes.begin() + done + length);
        done += length;
    }
}

void FuzzedTargetWriter::fill(uint64_t address, uint32_t length, std::span<const uint8_t> pattern)
{
    append(uint8_t { 1 });
    append(address);
    append(length);
    append(static_cast<uint8_t>(pattern.size()));
    m_input.insert(m_input.end(), pattern.begin(), pattern.end());
}

} // namespace Zor::Corpse::Fuzz
