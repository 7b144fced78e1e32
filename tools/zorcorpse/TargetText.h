// Text that the inspected process controls (a thread's name, a mapped file's path, anything read from it), made
// safe to show. A target may put escape sequences or newlines in a name to clear the screen, set the window
// title or forge rows of a report; and its bytes need not be UTF-8.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace Zor::Inspector {

namespace TargetText {

// For a terminal, as ls and ps show such names: valid UTF-8 passes through, except control characters (C0, DEL
// and C1), each byte of an invalid UTF-8 sequence, and the backslash, which become "\n", "\t", "\r", "\\" or
// "\xHH". Every output tells its input apart: printable text stays as it was, everything else is escaped.
std::string forTerminal(std::string_view);

// Whether the bytes are UTF-8 as the standard defines it: no overlong forms, no surrogates, nothing above
// U+10FFFF.
bool isUtf8(std::string_view);

// Puts text into a JSON object under key. JSON holds only Unicode, so text that is not UTF-8 shows there with
// U+FFFD in place of each bad byte, and key + "Hex" holds its exact bytes as hexadecimal digits; for valid
// text there is no such member and the string is exact.
void putJson(nlohmann::ordered_json& object, const std::string& key, std::string_view text);

} // namespace TargetText

} // namespace Zor::Inspector
