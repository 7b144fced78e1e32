// A snapshot's memory with some of its words written over and some pages made unreadable: the damage a hostile or
// dying interpreter could show, without touching the target.
#pragma once

#include "pystacks/TargetMemory.h"

#include <cstring>
#include <map>
#include <vector>

namespace ZorPythonStacksTest {

class DamagedMemory final : public Zor::PythonStacks::TargetMemory {
public:
    // Borrows the memory, which must outlive this.
    explicit DamagedMemory(Zor::PythonStacks::TargetMemory& memory)
        : m_memory(memory)
    {
    }

    void write(uint64_t address, const void* bytes, size_t size)
    {
        const auto* source = static_cast<const uint8_t*>(bytes);
        for (size_t i = 0; i < size; ++i)
            m_written[address + i] = source[i];
    }
    void writeWord(uint64_t address, uint64_t value) { write(address, &value, sizeof value); }
    // No byte of the page at address can be read.
    void unmap(uint64_t address) { m_unmapped.push_back(address & ~uint64_t(4095)); }

    bool read(uint64_t address, void* buffer, size_t size) override
    {
        for (uint64_t page : m_unmapped) {
            if (address < page + 4096 && page < address + size)
                return false;
        }
        if (!m_memory.read(address, buffer, size))
            return false;
        auto* bytes = static_cast<uint8_t*>(buffer);
        for (auto written = m_written.lower_bound(address); written != m_written.end() && written->first < address + size;
             ++written)
            bytes[written->first - address] = written->second;
        return true;
    }

private:
    Zor::PythonStacks::TargetMemory& m_memory;
    std::map<uint64_t, uint8_t> m_written;
    std::vector<uint64_t> m_unmapped;
};

} // namespace ZorPythonStacksTest
