/*
 * Starts from the text of a private region without access and overwrites one fixed column per set
 * flag.
 */
#include <details/RegionDetails.h>

namespace Zor::Corpse {

std::string RegionDetails::protectionText() const
{
    std::string text = "---p";
    if (readable)
        text[0] = 'r';
    if (writable)
        text[1] = 'w';
    if (executable)
        text[2] = 'x';
    if (shared)
        text[3] = 's';
    return text;
}

} // namespace Zor::Corpse
