#pragma once

#include <kiv/Expected.h>

#include <cstdint>
#include <span>
#include <string_view>

namespace Zor::Corpse {

// Looks a name up in the exports trie of a Mach-O image. The bytes may come damaged or hostile from another
// process: the look-up reads nothing outside them, always finishes, and reports each defect as a result.
namespace ExportsTrie {
enum class Kind : uint8_t {
    Regular = 0, // an offset from the image's Mach header
    Absolute = 1, // the address itself
};

enum class Failure : uint8_t {
    Absent = 0,
    Malformed = 1,
    ReExport = 2, // the address lives in another image
    UnsupportedKind = 3, // thread-local, or the unassigned kind
};

struct Export {
    Kind kind;
    uint64_t value;
};

using Result = Kiv::Expected<Export, Failure>;

Result lookUp(std::span<const uint8_t> trie, std::string_view name);
} // namespace ExportsTrie

} // namespace Zor::Corpse
