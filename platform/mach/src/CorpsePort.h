// A corpse port: the frozen copy of a task that task_generate_corpse made. Its thread ports share
// the frozen copy, which lives until the last of them and the corpse port itself are gone.
#pragma once

#include "PortObject.h"

#include "FrozenClone.h"

#include <cstdint>
#include <memory>

namespace Zor::Mach {

class CorpsePort final : public PortObject {
public:
    explicit CorpsePort(std::shared_ptr<const Linux::FrozenClone> corpse);
    ~CorpsePort() override;

    const Linux::FrozenClone& corpse() const { return *m_corpse; }
    const std::shared_ptr<const Linux::FrozenClone>& sharedCorpse() const { return m_corpse; }

    // The first VMA that ends above address, or null.
    const Linux::Vma* vmaEndingAbove(uint64_t address) const;
    // All length bytes from address, or false.
    bool readExactly(uint64_t address, void* buffer, size_t length) const;

private:
    std::shared_ptr<const Linux::FrozenClone> m_corpse;
};

// A thread of a corpse, by its place in the corpse's list.
class ThreadPort final : public PortObject {
public:
    ThreadPort(std::shared_ptr<const Linux::FrozenClone> corpse, size_t index)
        : m_corpse(std::move(corpse))
        , m_index(index)
    {
    }

    const Linux::CorpseThread& thread() const { return m_corpse->threads()[m_index]; }
    bool isThreadOf(const Linux::FrozenClone& corpse, size_t index) const
    {
        return m_corpse.get() == &corpse && m_index == index;
    }

private:
    std::shared_ptr<const Linux::FrozenClone> m_corpse;
    size_t m_index;
};

} // namespace Zor::Mach
