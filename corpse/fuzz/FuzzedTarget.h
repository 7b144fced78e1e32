#pragma once

#include "FakeAddressSpace.h"

#include "corpse/Address.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace Zor::Corpse::Fuzz {

// What a fuzzer input describes: the address a walk starts from, the name it looks up, the auxiliary vector,
// and the target's memory. The input is, in order and little-endian:
//   start (8 bytes); the name's length (1) and bytes; the count of auxiliary vector pairs (1) and the pairs
//   (16 each); then to the end, records of memory: a kind (1) and an address (8), then for kind 0 a length (2)
//   and the bytes, for any other kind a length (4), a pattern's length (1) and the pattern, repeated to fill.
// A record cut short ends the input; a record the space refuses is skipped.
struct FuzzedTarget {
    Address start;
    std::string name;
    std::vector<uint64_t> auxv;

    // Nothing but the head of the input needs to be whole.
    static bool decode(std::span<const uint8_t> input, FuzzedTarget&, FakeAddressSpace&);
};

// Writes inputs of that form, for seeds.
class FuzzedTargetWriter {
public:
    FuzzedTargetWriter(Address start, const std::string& name, const std::vector<uint64_t>& auxv = {});

    void bytes(uint64_t address, std::span<const uint8_t>);
    void fill(uint64_t address, uint32_t length, std::span<const uint8_t> pattern);
    template<typename T> void put(uint64_t address, const T& value)
    {
        bytes(address, { reinterpret_cast<const uint8_t*>(&value), sizeof(T) });
    }

    const std::vector<uint8_t>& input() const { return m_input; }

private:
    template<typename T> void append(T value)
    {
        const auto* raw = reinterpret_cast<const uint8_t*>(&value);
        m_input.insert(m_input.end(), raw, raw + sizeof(T));
    }

    std::vector<uint8_t> m_input;
};

} // namespace Zor::Corpse::Fuzz
