#include "corpse/CorpseSnapshot.h"

#include "corpse/Error.h"
#include "corpse/PageCache.h"
#include "corpse/Symbol.h"
#include "corpse/SymbolLimits.h"

#include <mach/mach.h>

#include <utility>

namespace Zor::Corpse {

uint32_t Snapshot::s_nextId = 1;

Snapshot::Snapshot(RefPtr<Process> process)
    : m_process(std::move(process))
    , m_corpsePort(generateCorpse(m_process.get()))
    , m_id(s_nextId++)
    , m_symbolReadBudget(SymbolLimits::readBudgetPages)
    , m_symbolPages(std::make_unique<PageCache>(Memory::pageSize(), SymbolLimits::keptPages))
    , m_memory(m_corpsePort)
{
}

Snapshot::~Snapshot()
{
    // The port can go before the memory, whose destructor unmaps pages from this process alone.
    if (isValid())
        mach_port_deallocate(mach_task_self(), m_corpsePort);
    // The members go in reverse order: the memory first, the reference to the process last.
}

mach_port_t Snapshot::generateCorpse(Process* process)
{
    if (!process || !process->isAttached()) {
        Error::report("Could not snapshot: No process attached");
        return MACH_PORT_NULL;
    }
    mach_port_t corpse = MACH_PORT_NULL;
    kern_return_t result = task_generate_corpse(process->taskPort(), &corpse);
    if (result == KERN_SUCCESS)
        return corpse;
    // Asked only after the failure, so that a target that has exited is reported as such and not
    // as a bare Mach error.
    if (process->holdsLiveTask())
        Error::report("Could not snapshot PID %d: %s (0x%x)", process->pid(), mach_error_string(result), static_cast<unsigned>(result));
    else
        Error::report("Could not snapshot PID %d: the process has terminated", process->pid());
    return MACH_PORT_NULL;
}

Memory& Snapshot::memory()
{
    RELEASE_ASSERT(isValid());
    return m_memory;
}

Vector<Thread>& Snapshot::threads()
{
    if (!m_threads)
        m_threads = Thread::collect(*this);
    return *m_threads;
}

Address Snapshot::symbol(const char* name)
{
    return symbolAnswer(name).address;
}

SymbolAnswer Snapshot::symbolAnswer(const char* name)
{
    if (!name || !*name)
        return SymbolAnswer();
    String key(name);
    auto cached = m_symbols.find(key);
    if (cached != m_symbols.end())
        return cached->value->answer();
    auto symbol = std::make_unique<Symbol>(*this, name);
    SymbolAnswer answer = symbol->answer();
    // A give-up is no answer: a caller who sets more budget may ask again.
    if (answer.kind != SymbolAnswer::Kind::GaveUp)
        m_symbols.add(key, std::move(symbol));
    return answer;
}

} // namespace Zor::Corpse
