// Local copies of corpse pages that were deallocated, kept mapped read-only for the next copy of the same size.
// Unmapping a page costs a TLB flush, tens of microseconds on the virtual machines measured, many times the copy
// itself; a pooled mapping is refilled in place instead, with no change to the page tables.
#pragma once

#include <UniqueFd.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Zor::Mach {

class MappingPool {
public:
    // The pages the pool may hold at once, handed out and idle together.
    static constexpr size_t capacity = 64 * 1024 * 1024;
    // Larger copies are rare and would crowd out the small ones that a walk makes by the thousand.
    static constexpr size_t largestMapping = 4 * 1024 * 1024;

    static MappingPool& shared();

    enum class Take { Taken, FillFailed, NotServed };
    // A read-only mapping of size bytes whose contents fill wrote through a writable view of the same pages.
    // NotServed when the pool cannot give one (too large, full, or the kernel refused its file): map another way.
    Take take(size_t size, const std::function<bool(void* writable)>& fill, void*& mapping);
    // True when [address, address + size) is exactly a mapping the pool gave out; it is idle again, still mapped.
    // Otherwise the caller unmaps the range, and the pool forgets every mapping of its own that the range touches.
    bool giveBack(uintptr_t address, size_t size);

    // What the pool keeps mapped for itself, in address order: its idle copies and its writable view. They are
    // deallocated memory as far as the task's callers know, so the task's regions leave them out.
    std::vector<std::pair<uintptr_t, uintptr_t>> ownRanges();

    // The pool lives while corpses do: the last corpse's death unmaps the idle mappings and closes the file.
    void corpseBorn();
    void corpseDied();

    MappingPool(const MappingPool&) = delete;
    MappingPool& operator=(const MappingPool&) = delete;

private:
    MappingPool();

    struct Slot {
        uintptr_t view;  // the read-only mapping handed out
        size_t offset;   // where its pages lie in the pool's file
        size_t size;
        bool inUse;
    };

    bool openFileLocked();
    void releaseLocked();
    void forgetAfterFork();
    bool allocateLocked(size_t size, size_t& offset);
    void freeRangeLocked(size_t offset, size_t size);
    bool evictIdleLocked();

    std::mutex m_mutex;
    size_t m_corpseCount { 0 };
    Linux::UniqueFd m_file;          // a memory file holding the pooled pages
    Linux::UniqueFd m_readOnlyFile;  // the same file opened for reading, so a view can never be made writable
    uint8_t* m_writable { nullptr }; // the whole file, writable, where copies are filled
    std::map<size_t, size_t> m_freeRanges;                 // offset -> size, coalesced
    std::map<uintptr_t, Slot> m_slots;                     // by view address
    std::unordered_map<size_t, std::vector<uintptr_t>> m_idle; // views by size
};

} // namespace Zor::Mach
