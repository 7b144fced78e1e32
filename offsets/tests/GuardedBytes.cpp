/*
 * Places a copy of the bytes right before an inaccessible page, so that reading even one byte past
 * their end faults.
 */
#include "GuardedBytes.h"

#include <algorithm>
#include <sys/mman.h>
#include <unistd.h>

namespace ZorOffsetsTest {

GuardedBytes::GuardedBytes(const std::vector<std::byte>& bytes)
{
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // With 4096-byte pages, 5000 bytes take two data pages and start at 8192 - 5000 = 3192.
    const std::size_t dataPages = (bytes.size() + page - 1) / page;
    const std::size_t size = (dataPages + 1) * page;
    void* mapping = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED)
        return;
    auto* guard = static_cast<std::byte*>(mapping) + dataPages * page;
    if (mprotect(guard, page, PROT_NONE) != 0) {
        munmap(mapping, size);
        return;
    }
    // Set only once the guard is in place, as the destructor unmaps what is recorded here.
    m_mapping = mapping;
    m_mappingSize = size;
    std::byte* begin = guard - bytes.size();
    std::copy(bytes.begin(), bytes.end(), begin);
    m_bytes = {begin, bytes.size()};
}

GuardedBytes::~GuardedBytes()
{
    if (m_mapping)
        munmap(m_mapping, m_mappingSize);
}

} // namespace ZorOffsetsTest
