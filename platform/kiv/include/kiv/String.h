/*
 * Stores bytes of text beside a small state, so that one class can be both an ordinary value and a
 * hash table key. The state separates no text, text (perhaps of zero length) and the marker for a
 * removed slot. The HashTraits specialization builds its two reserved keys from the states other
 * than Text and recognizes them by state, while hashing looks at the characters alone.
 */
#pragma once

#include <kiv/CString.h>
#include <kiv/HashTraits.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace Kiv {

// A non-owning view of Latin-1 text.
using StringView = std::string_view;

// Latin-1 text with value semantics. A null string (no text at all) differs from an empty one;
// hash tables use the null string as their empty value.
class String {
public:
    enum HashTableDeletedValueTag { HashTableDeletedValue };

    String() = default;
    // A null pointer becomes the null string; std::string itself cannot be built from one, hence
    // the "" in its place.
    String(const char* characters)
        : m_state(characters ? State::Text : State::Null)
        , m_characters(characters ? characters : "")
    {
    }
    explicit String(StringView characters)
        : m_state(State::Text)
        , m_characters(characters)
    {
    }
    explicit String(std::span<const uint8_t> latin1)
        : m_state(State::Text)
        , m_characters(latin1.begin(), latin1.end())
    {
    }
    explicit String(HashTableDeletedValueTag)
        : m_state(State::Deleted)
    {
    }

    // Also true of the deleted marker, which is why isEmptyValue() below has to rule that one out.
    bool isNull() const { return m_state != State::Text; }
    bool isEmpty() const { return m_characters.empty(); }
    size_t length() const { return m_characters.size(); }
    bool isHashTableDeletedValue() const { return m_state == State::Deleted; }

    // The view points into this string's own storage, so it must not be used after the string
    // changes or dies.
    StringView view() const { return m_characters; }
    CString latin1() const { return CString(view()); }

    unsigned hash() const;

    friend bool operator==(const String& a, const String& b)
    {
        // The null string, the deleted marker and "" all hold zero characters; without the state
        // they would compare equal and a table would confuse its slots.
        return a.m_state == b.m_state && a.m_characters == b.m_characters;
    }

private:
    enum class State : uint8_t { Null, Text, Deleted };
    State m_state { State::Null };
    std::string m_characters;
};

template<> struct HashTraits<String> {
    static unsigned hash(const String& string) { return string.hash(); }
    static bool equal(const String& a, const String& b) { return a == b; }
    static String emptyValue() { return String(); }
    static bool isEmptyValue(const String& string) { return string.isNull() && !string.isHashTableDeletedValue(); }
    static String deletedValue() { return String(String::HashTableDeletedValue); }
    static bool isDeletedValue(const String& string) { return string.isHashTableDeletedValue(); }
};

} // namespace Kiv

using Kiv::String;
using Kiv::StringView;
