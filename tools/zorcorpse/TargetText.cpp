/*
 * Steps through untrusted bytes one UTF-8 sequence at a time. The escaping for terminals and the
 * validity check both take their steps from one helper, which gives a sequence's length or 0, so
 * they agree on what is valid. The JSON form relies on that check to decide whether a second,
 * hexadecimal member is needed.
 */
#include "TargetText.h"

#include "HexDump.h"

#include <cstdint>

namespace Zor::Inspector {

namespace {

// The length of the valid UTF-8 sequence that starts at text[index], or 0 when the bytes there are not one.
size_t sequenceLength(std::string_view text, size_t index)
{
    const auto byte = [&](size_t at) { return static_cast<uint8_t>(text[at]); };
    const uint8_t lead = byte(index);
    if (lead < 0x80)
        return 1;
    // The bounds narrow only the second byte, which is enough to rule out overlong forms,
    // surrogates and values that are too large. For example, E0 80 80 fails because 0x80 is below
    // 0xa0.
    size_t length;
    uint8_t low = 0x80;
    uint8_t high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf)
        length = 2;
    else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0)
            low = 0xa0; // shorter forms are overlong
        else if (lead == 0xed)
            high = 0x9f; // U+D800 to U+DFFF are surrogates, not characters
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0)
            low = 0x90;
        else if (lead == 0xf4)
            high = 0x8f; // nothing above U+10FFFF
    } else
        return 0;
    // Must come before the later bytes are read, since indexing a string_view checks no bounds. A
    // sequence cut off by the end of the text counts as invalid.
    if (text.size() - index < length)
        return 0;
    if (byte(index + 1) < low || byte(index + 1) > high)
        return 0;
    for (size_t next = 2; next < length; ++next) {
        if (byte(index + next) < 0x80 || byte(index + next) > 0xbf)
            return 0;
    }
    return length;
}

void appendEscaped(std::string& out, uint8_t byte)
{
    out += "\\x";
    HexDump::appendDigits(out, std::span(&byte, 1));
}

} // namespace

std::string TargetText::forTerminal(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t index = 0; index < text.size();) {
        const auto lead = static_cast<uint8_t>(text[index]);
        const size_t length = sequenceLength(text, index);
        if (length == 1) {
            switch (lead) {
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            // Doubled so that a name holding a real backslash and the letter n does not look like
            // an escaped newline.
            case '\\':
                out += "\\\\";
                break;
            default:
                if (lead < 0x20 || lead == 0x7f)
                    appendEscaped(out, lead);
                else
                    out += static_cast<char>(lead);
            }
            ++index;
            continue;
        }
        // U+0080 to U+009F are the C1 controls, which some terminals obey as escape sequences.
        const bool control = length == 2 && lead == 0xc2 && static_cast<uint8_t>(text[index + 1]) < 0xa0;
        // A bad byte is skipped alone, so that good text right after it survives: E2 followed by
        // "A" gives one escape and then a plain A. A C1 control is valid UTF-8, so both of its
        // bytes are escaped and skipped together.
        if (!length || control) {
            for (size_t byte = 0; byte < (length ? length : 1); ++byte)
                appendEscaped(out, static_cast<uint8_t>(text[index + byte]));
            index += length ? length : 1;
            continue;
        }
        out.append(text.substr(index, length));
        index += length;
    }
    return out;
}

bool TargetText::isUtf8(std::string_view text)
{
    for (size_t index = 0; index < text.size();) {
        const size_t length = sequenceLength(text, index);
        if (!length)
            return false;
        index += length;
    }
    return true;
}

void TargetText::putJson(nlohmann::ordered_json& object, const std::string& key, std::string_view text)
{
    // Storing the string checks nothing; the JSON library looks at its encoding only when the
    // document is serialized.
    object[key] = std::string(text);
    if (isUtf8(text))
        return;
    std::string hex;
    HexDump::appendDigits(hex, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    object[key + "Hex"] = hex;
}

} // namespace Zor::Inspector
