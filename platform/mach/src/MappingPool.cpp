/*
 * Hands out read-only views of one memory file and fills them through a single writable mapping of
 * that file. A take reuses an idle view of exactly the requested size, or else maps a free range
 * of the file, evicting idle views when none fits; giving a view back makes it idle again. The
 * file is opened by the first take that finds a corpse counted, and let go with the last corpse.
 * One mutex guards this state, and methods whose names end in Locked expect it to be held.
 */
#include "MappingPool.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

namespace Zor::Mach {

MappingPool& MappingPool::shared()
{
    // Never destroyed: corpses may die in static destructors.
    static MappingPool* const pool = new MappingPool;
    return *pool;
}

MappingPool::MappingPool()
{
    // Every mapping of the pool is kept out of children (MADV_DONTFORK), so a child starts without a pool, as it
    // starts without the corpses that the pool serves.
    pthread_atfork([] { shared().m_mutex.lock(); }, [] { shared().m_mutex.unlock(); },
        [] {
            // The first handler locked the mutex before the fork, so the child clears a consistent
            // state and then unlocks its own copy.
            shared().forgetAfterFork();
            shared().m_mutex.unlock();
        });
}

// Drops the records without unmapping anything: in a child the addresses are not mapped, and
// releaseLocked unmaps before it calls this.
void MappingPool::forgetAfterFork()
{
    m_corpseCount = 0;
    m_file.reset();
    m_readOnlyFile.reset();
    m_writable = nullptr;
    m_freeRanges.clear();
    m_slots.clear();
    m_idle.clear();
}

void MappingPool::corpseBorn()
{
    std::lock_guard lock(m_mutex);
    ++m_corpseCount;
}

void MappingPool::corpseDied()
{
    std::lock_guard lock(m_mutex);
    // A forked child restarts at 0, so a death that was not counted as a birth there must not wrap
    // the count.
    if (m_corpseCount && --m_corpseCount == 0)
        releaseLocked();
}

bool MappingPool::openFileLocked()
{
    if (m_writable)
        return true;
    // The results stay in locals until the last step has succeeded, so a failure leaves m_writable
    // null and the next take starts over.
    Linux::UniqueFd file(::memfd_create("zor-corpse-pages", MFD_CLOEXEC));
    if (!file.valid() || ::ftruncate(file.get(), capacity) != 0)
        return false;
    char path[64];
    // Opening the file again through /proc gives a separate read-only open file description; a dup
    // would share the writable one.
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", file.get());
    Linux::UniqueFd readOnly(::open(path, O_RDONLY | O_CLOEXEC));
    if (!readOnly.valid())
        return false;
    void* writable = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_SHARED, file.get(), 0);
    if (writable == MAP_FAILED)
        return false;
    if (::madvise(writable, capacity, MADV_DONTFORK) != 0) {
        ::munmap(writable, capacity);
        return false;
    }
    m_file = std::move(file);
    m_readOnlyFile = std::move(readOnly);
    m_writable = static_cast<uint8_t*>(writable);
    m_freeRanges = { { 0, capacity } };
    return true;
}

void MappingPool::releaseLocked()
{
    // Mappings still handed out stay mapped (they hold the file's pages) and are unmapped when given back.
    for (auto& [view, slot] : m_slots) {
        if (!slot.inUse)
            ::munmap(reinterpret_cast<void*>(view), slot.size);
    }
    if (m_writable)
        ::munmap(m_writable, capacity);
    // This also empties m_slots, so a view given back later is not recognised and its holder
    // unmaps it.
    forgetAfterFork();
}

// First fit by offset: with { 0: 64K } free, a request for 16K gets offset 0 and leaves { 16K: 48K
// }.
bool MappingPool::allocateLocked(size_t size, size_t& offset)
{
    for (auto range = m_freeRanges.begin(); range != m_freeRanges.end(); ++range) {
        if (range->second < size)
            continue;
        offset = range->first;
        size_t left = range->second - size;
        m_freeRanges.erase(range);
        if (left)
            m_freeRanges.emplace(offset + size, left);
        return true;
    }
    return false;
}

// Merges with both neighbours: with { 0: 16K } and { 32K: 16K } free, returning 16K at 16K first
// absorbs the later range, then grows the earlier one to 48K.
void MappingPool::freeRangeLocked(size_t offset, size_t size)
{
    auto next = m_freeRanges.lower_bound(offset);
    if (next != m_freeRanges.end() && next->first == offset + size) {
        size += next->second;
        next = m_freeRanges.erase(next);
    }
    if (next != m_freeRanges.begin()) {
        auto previous = std::prev(next);
        if (previous->first + previous->second == offset) {
            previous->second += size;
            return;
        }
    }
    m_freeRanges.emplace(offset, size);
}

// Gives up one idle view of whatever size comes first, so the freed range may still be too small
// for the caller.
bool MappingPool::evictIdleLocked()
{
    for (auto& [size, views] : m_idle) {
        if (views.empty())
            continue;
        auto slot = m_slots.find(views.back());
        views.pop_back();
        ::munmap(reinterpret_cast<void*>(slot->first), slot->second.size);
        freeRangeLocked(slot->second.offset, slot->second.size);
        m_slots.erase(slot);
        return true;
    }
    return false;
}

MappingPool::Take MappingPool::take(size_t size, const std::function<bool(void*)>& fill, void*& mapping)
{
    if (size > largestMapping)
        return Take::NotServed;
    std::unique_lock lock(m_mutex);
    // Without a counted corpse no later death would release the file, so the pool stays closed.
    if (!m_corpseCount || !openFileLocked())
        return Take::NotServed;
    Slot* slot = nullptr;
    auto& idle = m_idle[size];
    if (!idle.empty()) {
        slot = &m_slots.at(idle.back());
        idle.pop_back();
    } else {
        size_t offset = 0;
        // Each failed pass removes one idle view, so the loop ends with a fitting range or with
        // nothing left to evict.
        while (!allocateLocked(size, offset)) {
            if (!evictIdleLocked())
                return Take::NotServed;
        }
        void* view = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, m_readOnlyFile.get(), static_cast<off_t>(offset));
        if (view == MAP_FAILED || ::madvise(view, size, MADV_DONTFORK) != 0) {
            if (view != MAP_FAILED)
                ::munmap(view, size);
            // The range has no slot yet, so it would be lost to the pool unless returned here.
            freeRangeLocked(offset, size);
            return Take::NotServed;
        }
        auto address = reinterpret_cast<uintptr_t>(view);
        slot = &m_slots.emplace(address, Slot { address, offset, size, false }).first->second;
    }
    slot->inUse = true;
    uint8_t* writable = m_writable + slot->offset;
    // Read under the lock, because slot points into m_slots, which other threads may change
    // afterwards.
    const uintptr_t view = slot->view;
    // The copy runs without the lock: the slot is ours until it is given back.
    lock.unlock();
    if (fill(writable)) {
        mapping = reinterpret_cast<void*>(view);
        return Take::Taken;
    }
    // giveBack takes the mutex itself, so it must run unlocked. Partly written contents do not
    // matter, as the next take fills the view again.
    giveBack(view, size);
    return Take::FillFailed;
}

std::vector<std::pair<uintptr_t, uintptr_t>> MappingPool::ownRanges()
{
    std::lock_guard lock(m_mutex);
    std::vector<std::pair<uintptr_t, uintptr_t>> ranges;
    for (const auto& [view, slot] : m_slots) {
        // Views in use belong to the callers and stay visible as their memory.
        if (!slot.inUse)
            ranges.emplace_back(view, view + slot.size);
    }
    if (m_writable) {
        auto writable = reinterpret_cast<uintptr_t>(m_writable);
        ranges.emplace_back(writable, writable + capacity);
        std::sort(ranges.begin(), ranges.end());
    }
    return ranges;
}

bool MappingPool::giveBack(uintptr_t address, size_t size)
{
    std::lock_guard lock(m_mutex);
    if (m_slots.empty())
        return false;
    auto exact = m_slots.find(address);
    if (exact != m_slots.end() && exact->second.size == size) {
        // Idle already: given back twice, as deallocating a hole succeeds; it stays the pool's.
        if (exact->second.inUse) {
            exact->second.inUse = false;
            m_idle[size].push_back(address);
        }
        return true;
    }
    // The range is about to be unmapped: whatever of ours it touches is no longer the pool's. Their pages in the
    // file are not reused while part of a view may still show them.
    auto slot = m_slots.upper_bound(address);
    // upper_bound skips a slot that starts at or below address: a view at 0x10000 of size 0x4000
    // still overlaps a range starting at 0x12000, so step back to it.
    if (slot != m_slots.begin() && std::prev(slot)->first + std::prev(slot)->second.size > address)
        --slot;
    while (slot != m_slots.end() && slot->first < address + size) {
        if (!slot->second.inUse) {
            // An address left in the idle list would make a later take look up a slot that no
            // longer exists.
            auto& views = m_idle[slot->second.size];
            std::erase(views, slot->first);
        }
        slot = m_slots.erase(slot);
    }
    return false;
}

} // namespace Zor::Mach
