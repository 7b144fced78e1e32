#pragma once

#include "corpse/Address.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

// Anonymous pages of this process in which a test lays out what a walk then reads back through a snapshot.
class ScratchPages {
public:
    explicit ScratchPages(size_t pageCount)
        : m_size(pageCount * pageSize())
    {
        void* pages = mmap(nullptr, m_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pages == MAP_FAILED)
            ADD_FAILURE() << "could not map " << pageCount << " scratch pages";
        else
            m_pages = static_cast<uint8_t*>(pages);
    }
    ~ScratchPages()
    {
        if (m_pages)
            munmap(m_pages, m_size);
    }
    ScratchPages(const ScratchPages&) = delete;
    ScratchPages& operator=(const ScratchPages&) = delete;

    static size_t pageSize() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

    uint8_t* at(size_t offset) { return m_pages + offset; }
    const uint8_t* at(size_t offset) const { return m_pages + offset; }
    Zor::Corpse::Address address(size_t offset) const { return Zor::Corpse::Address(reinterpret_cast<uintptr_t>(m_pages) + offset); }

    template<typename T> void put(size_t offset, const T& value) { std::memcpy(m_pages + offset, &value, sizeof(T)); }

    // Leaves a hole in the target's address space: reads of that page fail.
    void unmapPage(size_t page) { munmap(m_pages + page * pageSize(), pageSize()); }

private:
    size_t m_size;
    uint8_t* m_pages { nullptr };
};
