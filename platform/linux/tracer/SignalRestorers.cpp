#include "SignalRestorers.h"

#include <algorithm>
#include <cstring>

namespace Zor::Linux::SignalRestorers {

namespace {

constexpr uint64_t codeSearchBytes = 64u << 20;

} // namespace

std::vector<uint64_t> find(const TargetMemory& memory, const std::vector<Vma>& vmas)
{
    std::vector<uint64_t> found;
    uint64_t searched = 0;
    std::vector<uint8_t> code;
    for (const Vma& vma : vmas) {
        if (!vma.executable || !vma.readable || vma.shared || vma.path.starts_with('['))
            continue;
        if ((searched += vma.end - vma.start) > codeSearchBytes)
            break;
        code.resize(vma.end - vma.start);
        if (!memory.readExactly(vma.start, code.data(), code.size()))
            continue;
        for (size_t offset = 0; offset + sizeof shortForm <= code.size(); ++offset) {
            const uint8_t* at = code.data() + offset;
            if ((offset + sizeof longForm <= code.size() && std::memcmp(at, longForm, sizeof longForm) == 0)
                || std::memcmp(at, shortForm, sizeof shortForm) == 0)
                found.push_back(vma.start + offset);
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

} // namespace Zor::Linux::SignalRestorers
