#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace ZorOffsetsTest {

// A copy of some bytes that ends exactly where an inaccessible page begins, so that a read past the end faults
// instead of passing unseen.
class GuardedBytes {
public:
    explicit GuardedBytes(const std::vector<std::byte>& bytes);
    ~GuardedBytes();
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;

    bool valid() const { return m_mapping != nullptr; }
    std::span<const std::byte> bytes() const { return m_bytes; }

private:
    void* m_mapping = nullptr;
    std::size_t m_mappingSize = 0;
    std::span<const std::byte> m_bytes;
};

} // namespace ZorOffsetsTest
