/*
 * Copies 16-byte key and value pairs out of raw bytes, keeping the AT_NULL pair and dropping an
 * incomplete tail: 40 bytes without AT_NULL give four words.
 */
#include "AuxiliaryVector.h"

#include <cstring>
#include <sys/auxv.h>

namespace Zor::Linux::AuxiliaryVector {

std::vector<uint64_t> parse(std::string_view bytes)
{
    std::vector<uint64_t> words;
    for (size_t offset = 0; offset + 16 <= bytes.size(); offset += 16) {
        uint64_t pair[2];
        std::memcpy(pair, bytes.data() + offset, sizeof pair);
        words.push_back(pair[0]);
        words.push_back(pair[1]);
        if (pair[0] == AT_NULL)
            break;
    }
    return words;
}

} // namespace Zor::Linux::AuxiliaryVector
