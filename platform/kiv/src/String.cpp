#include <kiv/String.h>

namespace Kiv {

unsigned String::hash() const
{
    // FNV-1a: cheap, and good enough for the short names that key our tables.
    uint32_t hash = 2166136261u;
    for (unsigned char character : m_characters) {
        hash ^= character;
        hash *= 16777619u;
    }
    return hash;
}

} // namespace Kiv
