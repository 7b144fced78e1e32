/*
 * Wraps a std::string so that data() can lend a NUL-terminated pointer, which lasts only until the
 * object is changed or destroyed.
 */
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace Kiv {

// An owned, NUL-terminated byte string, as handed to C interfaces.
class CString {
public:
    CString() = default;
    // Null becomes the empty string, since a std::string must not be built from null.
    CString(const char* characters)
        : m_characters(characters ? characters : "")
    {
    }
    explicit CString(std::string_view characters)
        : m_characters(characters)
    {
    }

    const char* data() const { return m_characters.c_str(); }
    size_t length() const { return m_characters.size(); }
    std::string_view view() const { return m_characters; }

    friend bool operator==(const CString&, const CString&) = default;

private:
    std::string m_characters;
};

} // namespace Kiv

using Kiv::CString;
