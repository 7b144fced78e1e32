#pragma once

#include "corpse/CorpseMemory.h"
#include "corpse/CorpseProcess.h"
#include "corpse/SymbolAnswer.h"
#include "corpse/Thread.h"

#include <kiv/FastMalloc.h>
#include <kiv/HashMap.h>
#include <kiv/RefPtr.h>
#include <kiv/String.h>
#include <kiv/Vector.h>
#include <mach/port.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace Zor::Corpse {

class PageCache;
class Symbol;

// A process frozen into a corpse: the target runs on while everything is read from the copy. A snapshot whose
// corpse could not be made is invalid: it reads nothing and says so.
class Snapshot {
    KIV_MAKE_FAST_ALLOCATED;

public:
    // Takes over the given reference. The process must already be attached.
    explicit Snapshot(RefPtr<Process>);
    ~Snapshot();
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;

    bool isValid() const { return MACH_PORT_VALID(m_corpsePort); }
    // Lent to kernel calls; the snapshot keeps the right.
    mach_port_t corpsePort() const { return m_corpsePort; }
    Process* process() const { return m_process.get(); }
    uint32_t id() const { return m_id; }

    // Only a valid snapshot has memory to read.
    Memory& memory();
    // Read from the corpse on the first call and kept: every call returns the same list.
    Vector<Thread>& threads();
    // The address of an exported name, 0 when the snapshot gives none for it (see symbolAnswer).
    Address symbol(const char* name);
    // The address of an exported name, or why there is none: not defined, defined without one address, or not
    // known because a bound stopped the look-up. Each name is resolved once and kept, unless the look-up gave up:
    // asked again, it is looked up again. A null or empty name is absent.
    SymbolAnswer symbolAnswer(const char* name);
    // Pages that the look-up of each name may read, however hostile the target's tables, so that each costs a
    // bounded time. Pages one look-up read are kept, and cost the names after it no new read.
    uint64_t symbolReadBudget() const { return m_symbolReadBudget; }
    void setSymbolReadBudget(uint64_t pages) { m_symbolReadBudget = pages; }

private:
    // Symbol reads through the page cache.
    friend class Symbol;

    static mach_port_t generateCorpse(Process*);

    static uint32_t s_nextId;

    RefPtr<Process> m_process;
    mach_port_t m_corpsePort;
    uint32_t m_id;
    std::optional<Vector<Thread>> m_threads;
    HashMap<String, std::unique_ptr<Symbol>> m_symbols;
    uint64_t m_symbolReadBudget;
    // Copies of the pages the symbol look-ups read; no mapping of the memory below.
    std::unique_ptr<PageCache> m_symbolPages;
    Memory m_memory;
};

} // namespace Zor::Corpse
