// The snapshot's memory as the interpreter reader reads it: page by page, each page mapped once while it lives.
#pragma once

#include "pystacks/TargetMemory.h"
#include "stacks/StackMemory.h"

namespace Zor::PythonStacks {

class SnapshotMemory final : public TargetMemory {
public:
    // Borrows the memory, which must outlive this.
    explicit SnapshotMemory(Corpse::Memory& memory)
        : m_pages(memory)
    {
    }

    bool read(uint64_t address, void* buffer, size_t size) override { return m_pages.read(address, buffer, size); }

private:
    Stacks::StackMemory m_pages;
};

} // namespace Zor::PythonStacks
