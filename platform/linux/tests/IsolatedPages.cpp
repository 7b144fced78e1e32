/*
 * Reserves two pages more than asked for, all without access, then opens up the inner ones in
 * place, so the outer two stay as guards until the destructor unmaps the whole range.
 */
#include "IsolatedPages.h"

#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

namespace Zor::Linux {

namespace {

uint64_t pageSize()
{
    return uint64_t(::sysconf(_SC_PAGESIZE));
}

} // namespace

IsolatedPages::IsolatedPages(uint64_t count, Start start)
    : m_count(count)
{
    void* reserved = ::mmap(nullptr, (count + 2) * pageSize(), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (reserved == MAP_FAILED)
        std::abort();
    m_reserved = static_cast<uint8_t*>(reserved);
    // MAP_FIXED lays the populated mapping over the reserved pages at the same address; mprotect
    // only changes their access and leaves them untouched.
    bool mapped = start == Start::GivenByKernel
        ? ::mmap(page(0), count * pageSize(), PROT_READ | PROT_WRITE,
              MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_POPULATE, -1, 0) == page(0)
        : ::mprotect(page(0), count * pageSize(), PROT_READ | PROT_WRITE) == 0;
    if (!mapped)
        std::abort();
}

IsolatedPages::~IsolatedPages()
{
    ::munmap(m_reserved, (m_count + 2) * pageSize());
}

uint8_t* IsolatedPages::page(uint64_t index) const
{
    // Skips the leading guard: with 4096-byte pages, page(1) is m_reserved + 8192.
    return m_reserved + (index + 1) * pageSize();
}

uint64_t IsolatedPages::address(uint64_t index) const
{
    return uint64_t(uintptr_t(page(index)));
}

} // namespace Zor::Linux
