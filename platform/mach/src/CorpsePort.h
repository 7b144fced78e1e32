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
    explicit CorpsePort(std::shared_ptr<Linux::FrozenClone> corpse);
    ~CorpsePort() override;

    const Linux::FrozenClone& corpse() const { return *m_corpse; }
    std::shared_ptr<const Linux::FrozenClone> sharedCorpse() const { return m_corpse; }

    // A VMA, or the part of it that was not given back.
    struct KeptVma {
        const Linux::Vma* vma { nullptr };
        uint64_t start { 0 };
        uint64_t end { 0 };
    };
    // The first VMA with a part not given back that ends above address, with that part; vma null when none is.
    KeptVma vmaEndingAbove(uint64_t address) const;
    // How a read went: every byte read; a byte refused (a hole, a page without read access or one the kernel
    // would not give); or the corpse gone (killed, or with its tracer), which no later read gets past.
    enum class Read { Done, Refused, CorpseEnded };
    // All length bytes from address, or why not.
    Read readAll(uint64_t address, void* buffer, size_t length) const;
    bool readExactly(uint64_t address, void* buffer, size_t length) const
    {
        return readAll(address, buffer, length) == Read::Done;
    }
    // Pages read and no longer needed: they read as a hole from now on, and the corpse lets go of them.
    void giveBack(uint64_t start, uint64_t length) { m_corpse->giveBack(start, length); }

private:
    std::shared_ptr<Linux::FrozenClone> m_corpse;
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
