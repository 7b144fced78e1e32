/*
 * Wraps a 64-bit target address in a type that converts to and from integers only explicitly, and
 * lets it key hash tables. Moving an address by a byte count gives an address, while subtracting
 * two addresses gives a byte count. The hash traits reserve 0 and all ones as empty and deleted
 * markers, so neither can be a key.
 */
#pragma once

#include <kiv/HashTraits.h>

#include <compare>
#include <cstdint>

namespace Zor::Corpse {

// An address in the inspected process. Never dereferenced here; arithmetic wraps as uint64_t does.
class Address {
public:
    constexpr Address() = default;
    constexpr explicit Address(uint64_t value)
        : m_value(value)
    {
    }

    constexpr uint64_t value() const { return m_value; }
    constexpr explicit operator bool() const { return m_value; }

    constexpr Address operator+(uint64_t bytes) const { return Address(m_value + bytes); }
    constexpr Address operator-(uint64_t bytes) const { return Address(m_value - bytes); }
    constexpr uint64_t operator-(Address other) const { return m_value - other.m_value; }

    friend constexpr bool operator==(Address, Address) = default;
    friend constexpr auto operator<=>(Address, Address) = default;

private:
    uint64_t m_value { 0 };
};

} // namespace Zor::Corpse

template<> struct Kiv::HashTraits<Zor::Corpse::Address> {
    using Address = Zor::Corpse::Address;

    // The multiply-and-fold mixer of rapidhash, with its first two default secrets.
    static unsigned hash(Address address)
    {
        uint64_t v = address.value();
        unsigned __int128 product = static_cast<unsigned __int128>(v ^ 0x2d358dccaa6c78a5ull) * (v ^ 0x8bb84b93962eacc9ull);
        // The low bits of a product depend only on the low bits of its factors, which are alike
        // for page-aligned addresses. Folding in the high half lets upper address bits reach the
        // 32 bits kept.
        uint64_t folded = static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
        return static_cast<unsigned>(folded);
    }
    static bool equal(Address a, Address b) { return a == b; }
    static Address emptyValue() { return Address(); }
    static bool isEmptyValue(Address address) { return !address; }
    static Address deletedValue() { return Address(~0ull); }
    static bool isDeletedValue(Address address) { return address.value() == ~0ull; }
};
