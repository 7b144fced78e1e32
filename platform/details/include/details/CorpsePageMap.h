// Which pages of a snapshot ever held memory: present in the frozen copy, or swapped out. An untouched page of a
// private anonymous region reads as zeros, so a reader of the whole range may leave it out without reading it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Zor::Corpse {

class Snapshot;

class CorpsePageMap {
public:
    // Opens the frozen copy's page map; an invalid map when the kernel refuses it.
    explicit CorpsePageMap(const Snapshot&);
    ~CorpsePageMap();
    CorpsePageMap(const CorpsePageMap&) = delete;
    CorpsePageMap& operator=(const CorpsePageMap&) = delete;

    bool isValid() const { return m_descriptor >= 0; }
    // One flag per page for pageCount pages from start (page-aligned): whether the page holds memory. False,
    // leaving held unspecified, when the map cannot be read.
    bool pagesHoldingMemory(uint64_t start, size_t pageCount, std::vector<bool>& held) const;

private:
    int m_descriptor { -1 };
};

} // namespace Zor::Corpse
