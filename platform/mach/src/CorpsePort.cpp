/*
 * Finds the kept parts of a frozen clone's VMAs and reads its bytes in full, telling the shared
 * mapping pool when each corpse port begins and ends.
 */
#include "CorpsePort.h"

#include "MappingPool.h"

#include <algorithm>
#include <cerrno>

namespace Zor::Mach {

CorpsePort::CorpsePort(std::shared_ptr<Linux::FrozenClone> corpse)
    : m_corpse(std::move(corpse))
{
    MappingPool::shared().corpseBorn();
}

CorpsePort::~CorpsePort()
{
    MappingPool::shared().corpseDied();
}

CorpsePort::KeptVma CorpsePort::vmaEndingAbove(uint64_t address) const
{
    const auto& vmas = m_corpse->vmas();
    // Needs the VMAs sorted by end, which is exclusive: address 0x2000 skips a VMA ending at
    // 0x2000. The loop then passes those with no kept part.
    for (auto found = std::upper_bound(vmas.begin(), vmas.end(), address,
             [](uint64_t value, const Linux::Vma& vma) { return value < vma.end; });
        found != vmas.end(); ++found) {
        if (auto part = m_corpse->keptPart(*found, address))
            return { &*found, part->first, part->second };
    }
    return {};
}

CorpsePort::Read CorpsePort::readAll(uint64_t address, void* buffer, size_t length) const
{
    auto* bytes = static_cast<uint8_t*>(buffer);
    while (length > 0) {
        ssize_t got = m_corpse->read(address, bytes, length);
        if (got < 0 && errno == EINTR)
            continue;
        // Zero bytes count as refused, or the loop would never end; bytes from earlier rounds stay
        // in buffer.
        if (got <= 0)
            return got < 0 && errno == ESRCH ? Read::CorpseEnded : Read::Refused;
        address += static_cast<uint64_t>(got);
        bytes += got;
        length -= static_cast<size_t>(got);
    }
    return Read::Done;
}

} // namespace Zor::Mach
